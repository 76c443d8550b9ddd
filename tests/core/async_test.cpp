/*
 * Exercises the cancellation contexts, spawned coroutine tasks, timers and task groups of the
 * async layer, each test driving a Runtime whose executor runs the coroutines while the test
 * thread blocks in wait_blocking calls. Contexts form a tree: a cancel or deadline ends a context
 * and its descendants but not its ancestors, and the background context cannot be ended. A task
 * body learns its context ended either by checking done() before blocking or by having a pending
 * read, sleep or tick aborted. Exceptions thrown in a body become the task's error, and a
 * TaskGroup waits for every task added to it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/async.hpp"
#include "core/stream.hpp"

namespace orb {
namespace {

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto root = Context::background().with_cancel();
  auto child = root.with_cancel();
  // The grandchild's own one-hour deadline does not matter: cancelling its parent ends it with
  // canceled.
  auto grandchild = child.with_timeout(std::chrono::hours(1));
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), errs::canceled()));
  EXPECT_FALSE(root.done());
  // Cancelling the background context has no effect.
  Context::background().cancel();
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineReportsDeadlineExceeded) {
  auto ctx = Context::background().with_timeout(20ms);
  EXPECT_TRUE(ctx.wait_blocking(5s));
  EXPECT_TRUE(is(ctx.err(), errs::deadline_exceeded()));
  // A child made after its parent's deadline passed starts already done and inherits
  // deadline_exceeded.
  auto child = ctx.with_cancel();
  EXPECT_TRUE(is(child.err(), errs::deadline_exceeded()));
  auto past = Context::background().with_deadline(SteadyClock::now() - 1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, ChildDeadlineNotLaterThanParent) {
  auto parent = Context::background().with_timeout(1s);
  auto child = parent.with_timeout(std::chrono::hours(1));
  // The child's one-hour timeout is clamped to the parent's one-second deadline.
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(Context, CancellingContextAbortsPendingReadInSpawnedTask) {
  Runtime rt(1);
  // Nothing writes to the other end, so the read stays pending until the context is cancelled.
  auto [a, b] = make_pipe(rt.executor());
  auto ctx = Context::background().with_cancel();
  IoResult got;
  auto task = spawn(rt.executor(), ctx, [](StreamPtr s, IoResult* out) -> asio::awaitable<void> {
    char buf[16];
    *out = co_await s->read_some(asio::buffer(buf));
  }(a, &got));
  // Not finishing within 50ms shows the read was really blocked before the cancel.
  EXPECT_FALSE(task.wait_blocking_for(50ms));
  ctx.cancel();
  ASSERT_TRUE(task.wait_blocking_for(5s));
  EXPECT_TRUE(is_canceled(got.err));
}

TEST(Context, CancellingContextAbortsPendingTcpRead) {
  Runtime rt(1);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(lis.ok());
  auto ctx = Context::background().with_cancel();
  IoResult got;
  StreamPtr server;
  // The accept runs under the background context so cancelling ctx cannot end it.
  auto acc = spawn(rt.executor(), Context::background(), [](ListenerPtr l, StreamPtr* out) -> asio::awaitable<void> {
    auto r = co_await l->accept();
    if (r) *out = *r;
  }(*lis, &server));
  auto task = spawn(rt.executor(), ctx, [](std::uint16_t port, Context c, IoResult* out) -> asio::awaitable<void> {
    auto s = co_await dial_tcp(c, "127.0.0.1", port);
    if (!s) {
      out->err = s.error();
      co_return;
    }
    // As every loop must: a cancel that came between the dial and the read
    // reached no pending operation.
    if (c.done()) {
      out->err = c.err();
      co_return;
    }
    char buf[16];
    *out = co_await (*s)->read_some(asio::buffer(buf));
  }((*lis)->port(), ctx, &got));
  // Connected first: a cancel that beat the dial would leave the accept
  // waiting for ever (and test the dial, not the read).
  ASSERT_TRUE(acc.wait_blocking_for(20s));
  ASSERT_TRUE(server);
  EXPECT_FALSE(task.wait_blocking_for(100ms));
  ctx.cancel();
  ASSERT_TRUE(task.wait_blocking_for(20s));
  EXPECT_TRUE(is_canceled(got.err)) << got.err.message();
}

TEST(Task, SleepAndTickerHonourContext) {
  Runtime rt(1);
  auto ctx = Context::background().with_timeout(30ms);
  Error slept;
  auto t = spawn(rt.executor(), Context::background(), [](Context c, Error* out) -> asio::awaitable<void> {
    *out = co_await sleep_for(c, std::chrono::hours(1));
  }(ctx, &slept));
  ASSERT_TRUE(t.wait_blocking_for(5s));
  EXPECT_TRUE(is(slept, errs::deadline_exceeded()));

  // A 5ms ticker over about 60ms would tick about twelve times; requiring at least three leaves
  // room for scheduling delays. tick yields a true value once the context ends, which stops the
  // loop.
  int ticks = 0;
  auto ctx2 = Context::background().with_cancel();
  auto t2 = spawn(rt.executor(), ctx2, [](Context c, int* n) -> asio::awaitable<void> {
    Ticker tk(co_await asio::this_coro::executor, 5ms);
    while (!(co_await tk.tick(c))) ++*n;
  }(ctx2, &ticks));
  std::this_thread::sleep_for(60ms);
  ctx2.cancel();
  ASSERT_TRUE(t2.wait_blocking_for(5s));
  EXPECT_GE(ticks, 3);
}

TEST(Task, ContextEndingAroundSpawnIsSeenByTheBody) {
  // Whether the context ended before the spawn or while the task was being
  // started, the body runs (so it can clean up) and learns of it: through
  // ctx.done() when it checks before blocking, else by its operation being
  // aborted. Nothing escapes the task.
  Runtime rt(2);
  // Repeating each mode 200 times exercises the race between the cancel and the task's start.
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "ended before spawn" : "ended right after spawn");
    for (int i = 0; i < 200; ++i) {
      auto ctx = Context::background().with_cancel();
      if (before) ctx.cancel();
      auto [a, b] = make_pipe(rt.executor());
      Error got;
      auto task = spawn(rt.executor(), ctx, [](StreamPtr s, Context c, Error* out) -> asio::awaitable<void> {
        if (c.done()) {
          *out = c.err();
          co_return;
        }
        char buf[16];
        *out = (co_await s->read_some(asio::buffer(buf))).err;
      }(a, ctx, &got));
      if (!before) ctx.cancel();
      ASSERT_TRUE(task.wait_blocking_for(10s));
      // Cancellation reaches the body as the read's error; the task itself reports no error.
      EXPECT_FALSE(task.error()) << task.error().message();
      EXPECT_TRUE(is_canceled(got)) << got.message();
    }
  }
}

TEST(Task, ExceptionBecomesErrorAndGroupWaits) {
  Runtime rt(2);
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 10; ++i)
    g.add(spawn(rt.executor(), Context::background(), [](std::atomic<int>* c) -> asio::awaitable<void> {
      co_await sleep_for(Context::background(), 5ms);
      ++*c;
    }(&n)));
  g.wait_blocking();
  EXPECT_EQ(n, 10);
  auto t = spawn(rt.executor(), Context::background(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  t.wait_blocking();
  // A thrown exception is caught and its message becomes the task's error, prefixed with "task
  // failed: ".
  EXPECT_EQ(t.error().message(), "task failed: boom");
}

}  // namespace
}  // namespace orb
