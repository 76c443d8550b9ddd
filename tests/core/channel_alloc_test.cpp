// Waiting on a channel must cost no more heap allocations than waiting on
// an Asio timer of the same executor: the executor's own type erasure
// allocates per completion, but the waiter adds nothing per wait of its own
// (no shared state, callback or list node from the heap). Every heap
// allocation of this process is counted.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "core/channel.hpp"

#include "support/count_allocations.hpp"

namespace orb {
namespace {

constexpr int kWarmUp = 200, kRounds = 2000;

// Two tasks play ping-pong through two channels of capacity 1: every receive
// parks and is woken by the other task.
asio::awaitable<void> player(std::shared_ptr<Channel<int>> in, std::shared_ptr<Channel<int>> out, long* measured) {
  long before = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    if (i == kWarmUp) before = g_allocs.load();
    auto v = co_await in->receive(Context::background());
    if (!v) co_return;
    if (co_await out->send(Context::background(), *v + 1)) co_return;
  }
  if (measured) *measured = g_allocs.load() - before;
}

asio::awaitable<void> timer_waits(long* measured) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  long before = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    if (i == kWarmUp) before = g_allocs.load();
    t.expires_after(Duration::zero());
    co_await t.async_wait(asio::use_awaitable);
  }
  *measured = g_allocs.load() - before;
}

TEST(ChannelAlloc, ParkedWaitCostsNoMoreThanATimerWait) {
  Runtime rt(1);
  long timer = 0, pingpong = 0;
  ASSERT_TRUE(spawn(rt.executor(), Context::background(), timer_waits(&timer)).wait_blocking_for(60s));

  auto ping = std::make_shared<Channel<int>>(1), pong = std::make_shared<Channel<int>>(1);
  auto a = spawn(rt.executor(), Context::background(), player(ping, pong, &pingpong));
  auto b = spawn(rt.executor(), Context::background(), player(pong, ping, nullptr));
  int first = 0;
  ASSERT_EQ(ping->try_send(first), ChannelStatus::sent);
  ASSERT_TRUE(a.wait_blocking_for(60s));
  ASSERT_TRUE(b.wait_blocking_for(60s));

  // Each round parks both players once. Allow what a thread's small
  // recycling cache may miss: the wait's node and its two coroutine frames.
  double per_timer_wait = double(timer) / kRounds;
  double per_channel_wait = double(pingpong) / (2.0 * kRounds);
  RecordProperty("allocations_per_timer_wait", std::to_string(per_timer_wait));
  RecordProperty("allocations_per_channel_wait", std::to_string(per_channel_wait));
  EXPECT_LE(per_channel_wait, per_timer_wait + 3) << "timer " << per_timer_wait << ", channel " << per_channel_wait;
}

}  // namespace
}  // namespace orb
