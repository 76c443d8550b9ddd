// Runs a test's coroutine body to completion.
//
// `run(rt, [&]() -> asio::awaitable<void> { ... })` starts the body as a task
// on `rt` and blocks until it ends. The body reads the lambda object and the
// test's locals, so `run` never returns while the task still runs: when the
// limit passes it records a failure, cancels the task's context (pending Asio
// operations complete with operation_aborted) and waits for the task to end.
// A body that ignores cancellation too is reported and the process aborted,
// rather than leaving it running on freed memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/async.hpp"

namespace orb::test {

inline constexpr Duration kRunLimit = std::chrono::seconds(30);

template <class F>
void run(asio::any_io_executor ex, F&& body, Duration limit = kRunLimit) {
  auto ctx = Context::background().with_cancel();
  auto task = spawn(ex, ctx, std::forward<F>(body)());
  if (!task.wait_blocking_for(limit)) {
    ADD_FAILURE() << "test body did not finish within "
                  << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s; cancelling it";
    ctx.cancel();
    if (!task.wait_blocking_for(limit)) {
      std::fprintf(stderr, "test body ignored cancellation; aborting instead of returning under it\n");
      std::abort();
    }
  }
  EXPECT_FALSE(task.error()) << task.error().message();
}

template <class F>
void run(Runtime& rt, F&& body, Duration limit = kRunLimit) {
  run(rt.executor(), std::forward<F>(body), limit);
}

}  // namespace orb::test
