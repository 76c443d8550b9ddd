// The waiter and the channel: how every kind of wait ends (woken, context
// ended, task cancelled), close and drain, and many producers and consumers
// across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/channel.hpp"

namespace orb {
namespace {

constexpr auto kBound = 20s;

// Returns once everything queued on the single-threaded runtime before this
// call has run: a task that was started and then suspended is parked by then.
void settle(Runtime& rt) {
  Waiter w;
  asio::post(rt.executor(), [w]() mutable { w.set(); });
  ASSERT_TRUE(w.wait_blocking(kBound));
}

// ------------------------------------------------------------------ Waiter

enum class End { set, notify, cancel_ctx, deadline, cancel_task, set_before, notified_before, ctx_ended_before };

struct WaitCase {
  const char* name;
  End end;
  Error want;  // empty: woken
};

TEST(Waiter, EveryWayAWaitEnds) {
  const WaitCase cases[] = {
      {"set", End::set, {}},
      {"notify", End::notify, {}},
      {"context cancelled", End::cancel_ctx, errs::canceled()},
      {"context deadline", End::deadline, errs::deadline_exceeded()},
      {"task cancelled", End::cancel_task, errs::canceled()},
      {"set before the wait", End::set_before, {}},
      {"notified after the epoch was read", End::notified_before, {}},
      {"context ended before the wait", End::ctx_ended_before, errs::canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    Waiter w;
    auto task_ctx = Context::background().with_cancel();
    auto wait_ctx = c.end == End::deadline ? Context::background().with_timeout(50ms)
                                           : Context::background().with_cancel();
    std::uint64_t seen = w.epoch();
    if (c.end == End::set_before) w.set();
    if (c.end == End::notified_before) w.notify();
    if (c.end == End::ctx_ended_before) wait_ctx.cancel();

    Error got = make_error("not finished");
    auto task = spawn(rt.executor(), task_ctx, [](Waiter w, std::uint64_t seen, Context ctx, Error* out) -> asio::awaitable<void> {
      *out = co_await w.wait(seen, ctx);
    }(w, seen, wait_ctx, &got));
    settle(rt);

    switch (c.end) {
      case End::set: w.set(); break;
      case End::notify: w.notify(); break;
      case End::cancel_ctx: wait_ctx.cancel(); break;
      case End::cancel_task: task_ctx.cancel(); break;
      default: break;
    }
    ASSERT_TRUE(task.wait_blocking_for(kBound));
    if (c.want) {
      EXPECT_TRUE(is(got, c.want)) << got.message();
    } else {
      EXPECT_FALSE(got) << got.message();
    }
  }
}

// A waiter woken normally must not leave anything behind in its task's
// cancellation slot: cancelling that task later must not abort someone else's
// wait on the same waiter.
TEST(Waiter, CancellingOneTaskNeverAbortsAnotherTasksWait) {
  Runtime rt(1);
  Waiter w, release_a;
  auto ctx_a = Context::background().with_cancel();
  Error got_a = make_error("not finished"), got_b = make_error("not finished");

  // A waits once (woken normally), then idles in operations that install no
  // cancellation handler of their own until released.
  auto a = spawn(rt.executor(), ctx_a, [](Waiter w, Waiter release, Error* out) -> asio::awaitable<void> {
    *out = co_await w.wait(w.epoch());
    auto ex = co_await asio::this_coro::executor;
    while (!release.is_set()) co_await asio::post(ex, asio::use_awaitable);
  }(w, release_a, &got_a));
  settle(rt);
  w.notify();
  // B parks on the same waiter while A is still alive.
  auto seen_b = w.epoch();
  auto b = spawn(rt.executor(), Context::background(), [](Waiter w, std::uint64_t seen, Error* out) -> asio::awaitable<void> {
    *out = co_await w.wait(seen);
  }(w, seen_b, &got_b));
  settle(rt);
  ctx_a.cancel();
  settle(rt);
  EXPECT_FALSE(b.done()) << "B's wait ended when A was cancelled: " << got_b.message();
  w.notify();
  ASSERT_TRUE(b.wait_blocking_for(kBound));
  EXPECT_FALSE(got_b) << got_b.message();
  release_a.set();
  ASSERT_TRUE(a.wait_blocking_for(kBound));
  EXPECT_FALSE(got_a);
}

TEST(Waiter, NotifyWakesAllPendingAcrossThreadsAndLatchStays) {
  Runtime rt(4);
  Waiter w;
  constexpr int kWaiters = 64;
  std::atomic<int> woken{0};
  std::vector<Task> tasks;
  auto seen = w.epoch();
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), Context::background(), [](Waiter w, std::uint64_t seen, std::atomic<int>* n) -> asio::awaitable<void> {
      if (!co_await w.wait(seen)) ++*n;
    }(w, seen, &woken)));
  }
  std::thread notifier([w]() mutable { w.notify(); });
  notifier.join();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_blocking_for(kBound));
  EXPECT_EQ(woken.load(), kWaiters);

  // A pulse does not stay: a wait from the new epoch blocks; a latch does.
  EXPECT_FALSE(w.wait_blocking(w.epoch(), 10ms));
  std::thread setter([w]() mutable { w.set(); });
  EXPECT_TRUE(w.wait_blocking(kBound));
  setter.join();
  EXPECT_TRUE(w.is_set());
  EXPECT_TRUE(w.wait_blocking(w.epoch(), 0ms));
}

TEST(Waiter, CallbacksRunOnceOnSetAndCanBeRemoved) {
  Waiter w;
  int a = 0, b = 0, c = 0;
  w.add_callback([&] { ++a; });
  auto id = w.add_callback([&] { ++b; });
  w.remove_callback(id);
  w.notify();  // a pulse is not a set
  EXPECT_EQ(a, 0);
  w.set();
  w.set();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(w.add_callback([&] { ++c; }), 0u);  // runs at once
  EXPECT_EQ(c, 1);
}

TEST(Waiter, RemovingACallbackWaitsForItsRunOnAnotherThread) {
  // set() runs callbacks outside its lock. A removal that returned while the
  // callback still ran would let the caller free what the callback uses
  // (a runtime it posts to, typically).
  Waiter w;
  Waiter started, removing;
  std::atomic<bool> finished{false};
  auto id = w.add_callback([&] {
    started.set();
    removing.wait_blocking(kBound);
    // Leave the removal time to return early if it does not wait.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread setter([&] { w.set(); });
  ASSERT_TRUE(started.wait_blocking(kBound));
  removing.set();
  w.remove_callback(id);
  EXPECT_TRUE(finished.load()) << "remove_callback returned while its callback was still running";
  setter.join();

  // A callback that drops its own registration (on the same thread) must
  // not wait for itself.
  auto ctx = Context::background().with_cancel();
  auto reg = std::make_shared<Context::Registration>();
  bool ran = false;
  *reg = ctx.on_done([&ran, reg_ptr = reg.get()] {
    reg_ptr->reset();
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

asio::awaitable<void> wait_for_pulse(Waiter w, std::uint64_t seen) { (void)co_await w.wait(seen); }

TEST(Waiter, AWakeFromAnotherThreadLeavesNothingOfTheRuntimeBehind) {
  // Once the woken task has finished, its owner may destroy the runtime at
  // once; the waking thread must not still hold the runtime's executor (its
  // work count, the task's strand) at that point.
  for (int i = 0; i < 200; ++i) {
    Waiter w;
    std::thread waker;
    bool woken;
    {
      Runtime rt(1);
      auto task = spawn(rt.executor(), Context::background(), wait_for_pulse(w, w.epoch()));
      waker = std::thread([w]() mutable { w.notify(); });
      woken = task.wait_blocking_for(kBound);
    }
    waker.join();
    ASSERT_TRUE(woken) << "round " << i;
  }
}

// ----------------------------------------------------------------- Channel

template <class F>
Task start(Runtime& rt, Context ctx, F body) {
  return spawn(rt.executor(), std::move(ctx), std::move(body));
}

asio::awaitable<void> receive_into(std::shared_ptr<Channel<int>> ch, Context ctx, Result<int>* out) {
  *out = co_await ch->receive(ctx);
}
asio::awaitable<void> send_into(std::shared_ptr<Channel<int>> ch, Context ctx, int v, Error* out) {
  *out = co_await ch->send(ctx, v);
}

TEST(Channel, CloseDrainsBufferedValuesThenReportsTheReason) {
  Runtime rt(1);
  const Error reason = make_error("peer went away");
  auto ch = std::make_shared<Channel<int>>(3);
  int one = 1, two = 2, three = 3;
  ASSERT_EQ(ch->try_send(one), ChannelStatus::sent);
  ASSERT_EQ(ch->try_send(two), ChannelStatus::sent);
  ch->close(reason);
  ch->close(make_error("a second close changes nothing"));
  EXPECT_EQ(ch->try_send(three), ChannelStatus::closed);
  EXPECT_EQ(three, 3);

  Error sent = make_error("not finished");
  auto t = start(rt, Context::background(), send_into(ch, Context::background(), 4, &sent));
  ASSERT_TRUE(t.wait_blocking_for(kBound));
  EXPECT_TRUE(is(sent, reason)) << sent.message();

  Result<int> r = make_error("not finished");
  for (int want : {1, 2}) {
    t = start(rt, Context::background(), receive_into(ch, Context::background(), &r));
    ASSERT_TRUE(t.wait_blocking_for(kBound));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want);
  }
  t = start(rt, Context::background(), receive_into(ch, Context::background(), &r));
  ASSERT_TRUE(t.wait_blocking_for(kBound));
  EXPECT_TRUE(is(r.error(), reason));
  EXPECT_FALSE(ch->try_receive());
  EXPECT_TRUE(is(ch->send_blocking(5), reason));
}

TEST(Channel, CloseWakesWaitingSendersAndReceivers) {
  Runtime rt(1);
  auto full = std::make_shared<Channel<int>>(1);
  auto empty = std::make_shared<Channel<int>>(1);
  int v = 7;
  ASSERT_EQ(full->try_send(v), ChannelStatus::sent);
  EXPECT_EQ(full->try_send(v), ChannelStatus::full);

  Error sent = make_error("not finished");
  Result<int> got = make_error("not finished");
  auto s = start(rt, Context::background(), send_into(full, Context::background(), 8, &sent));
  auto r = start(rt, Context::background(), receive_into(empty, Context::background(), &got));
  settle(rt);
  EXPECT_FALSE(s.done());
  EXPECT_FALSE(r.done());
  full->close();
  empty->close(errs::eof());
  ASSERT_TRUE(s.wait_blocking_for(kBound));
  ASSERT_TRUE(r.wait_blocking_for(kBound));
  EXPECT_TRUE(is(sent, errs::closed())) << sent.message();
  EXPECT_TRUE(is(got.error(), errs::eof()));
  // The value buffered before the close is still there; the waiting one is not.
  EXPECT_EQ(full->try_receive(), 7);
  EXPECT_FALSE(full->try_receive());
}

// A cancelled send leaves nothing in the channel; a cancelled receive takes
// nothing out of it.
TEST(Channel, CancelledSendAndReceiveLeaveTheChannelIntact) {
  const struct {
    const char* name;
    End end;
    Error want;
  } cases[] = {
      {"context cancelled", End::cancel_ctx, errs::canceled()},
      {"context deadline", End::deadline, errs::deadline_exceeded()},
      {"task cancelled", End::cancel_task, errs::canceled()},
      {"context ended before", End::ctx_ended_before, errs::canceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto ch = std::make_shared<Channel<int>>(1);
    auto task_ctx = Context::background().with_cancel();
    auto op_ctx = c.end == End::deadline ? Context::background().with_timeout(50ms) : Context::background().with_cancel();
    if (c.end == End::ctx_ended_before) op_ctx.cancel();
    auto end_it = [&] {
      if (c.end == End::cancel_ctx) op_ctx.cancel();
      if (c.end == End::cancel_task) task_ctx.cancel();
    };

    // Receive on an empty channel.
    Result<int> got = 0;
    auto r = start(rt, task_ctx, receive_into(ch, op_ctx, &got));
    settle(rt);
    end_it();
    ASSERT_TRUE(r.wait_blocking_for(kBound));
    EXPECT_TRUE(is(got.error(), c.want)) << (got.ok() ? "a value" : got.error().message());
    int v = 1;
    ASSERT_EQ(ch->try_send(v), ChannelStatus::sent);
    EXPECT_EQ(ch->try_receive(), 1) << "the cancelled receive took the value";

    // Send on a full channel.
    task_ctx = Context::background().with_cancel();
    if (c.end == End::cancel_ctx) op_ctx = Context::background().with_cancel();
    v = 2;
    ASSERT_EQ(ch->try_send(v), ChannelStatus::sent);
    Error sent;
    auto s = start(rt, task_ctx, send_into(ch, op_ctx, 3, &sent));
    settle(rt);
    end_it();
    ASSERT_TRUE(s.wait_blocking_for(kBound));
    EXPECT_TRUE(is(sent, c.want)) << sent.message();
    EXPECT_EQ(ch->try_receive(), 2);
    EXPECT_FALSE(ch->try_receive()) << "the cancelled send delivered its value";
  }
}

TEST(Channel, RefusedTrySendKeepsTheValueAndOrderIsKept) {
  Channel<std::unique_ptr<std::string>> ch(0);  // taken as 1
  EXPECT_EQ(ch.capacity(), 1u);
  auto a = std::make_unique<std::string>("a");
  auto b = std::make_unique<std::string>("b");
  ASSERT_EQ(ch.try_send(a), ChannelStatus::sent);
  EXPECT_EQ(ch.try_send(b), ChannelStatus::full);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "b");

  // Order across the ring's growth and wrap-around.
  Channel<int> big(10);
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 5; ++round) {
    while (big.try_send(next_in) == ChannelStatus::sent) ++next_in;
    for (int i = 0; i < 7; ++i) {
      auto v = big.try_receive();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, next_out++);
    }
  }
  while (auto v = big.try_receive()) EXPECT_EQ(*v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

// Coroutine producers and plain-thread producers against coroutine consumers
// on a multi-threaded runtime, through a small buffer so everyone waits: every
// value arrives exactly once.
TEST(Channel, ManyProducersAndConsumersAcrossThreads) {
  Runtime rt(4);
  constexpr int kTaskProducers = 4, kThreadProducers = 2, kConsumers = 3, kEach = 5000;
  auto ch = std::make_shared<Channel<int>>(8);
  std::vector<std::vector<int>> got(kConsumers);

  std::vector<Task> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.push_back(spawn(rt.executor(), Context::background(), [](std::shared_ptr<Channel<int>> ch, std::vector<int>* out) -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await ch->receive(Context::background());
        if (!r) {
          EXPECT_TRUE(is(r.error(), errs::closed())) << r.error().message();
          co_return;
        }
        out->push_back(*r);
      }
    }(ch, &got[i])));
  }
  std::vector<Task> producers;
  for (int p = 0; p < kTaskProducers; ++p) {
    producers.push_back(spawn(rt.executor(), Context::background(), [](std::shared_ptr<Channel<int>> ch, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto e = co_await ch->send(Context::background(), base + i);
        EXPECT_FALSE(e) << e.message();
      }
    }(ch, p * kEach)));
  }
  std::vector<std::thread> threads;
  for (int p = kTaskProducers; p < kTaskProducers + kThreadProducers; ++p) {
    threads.emplace_back([ch, base = p * kEach] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(ch->send_blocking(base + i));
    });
  }
  for (auto& t : producers) ASSERT_TRUE(t.wait_blocking_for(60s));
  for (auto& t : threads) t.join();
  ch->close();
  for (auto& t : consumers) ASSERT_TRUE(t.wait_blocking_for(kBound));

  std::vector<int> all;
  for (auto& g : got) {
    // Each consumer sees a single producer's values in order.
    std::vector<int> last(kTaskProducers + kThreadProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want((kTaskProducers + kThreadProducers) * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace orb
