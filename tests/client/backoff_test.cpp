#include <gtest/gtest.h>

#include "client/backoff.hpp"

namespace orb::client {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct FakeEnv {
  std::chrono::steady_clock::time_point t{};
  double r = 0;
  BackoffEnv env() {
    return {[this] { return t; }, [this] { return r; }};
  }
};

TEST(FastBackoff, ExponentialWithJitterAndCap) {
  FakeEnv fe;
  FastBackoffImpl b({.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 10s}, fe.env());
  EXPECT_EQ(b.Backoff(0s, false), 1s);  // first call
  // With r at its extremes the pauses stay inside [2, 2.2), [4, 4.84), ...
  struct Step {
    double r;
    BackoffDuration lo, hi;
  } steps[] = {{0.0, 2s, 2s}, {0.99, 4s, 4840ms}, {0.5, 8s, 10s}, {0.0, 10s, 10s}};
  BackoffDuration prev = 1s;
  for (const auto& s : steps) {
    fe.r = s.r;
    auto d = b.Backoff(prev, true);
    EXPECT_GE(d, s.lo);
    EXPECT_LE(d, s.hi);
    prev = s.r == 0.0 ? d : d;  // feed the answer back as the loop does
  }
  // Upper bound of the second step with r -> 1 is below 4.84 s.
  FastBackoffImpl b2({.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 10s}, fe.env());
  fe.r = 0.999999;
  b2.Backoff(0s, false);
  auto d1 = b2.Backoff(1s, true);
  EXPECT_LT(d1, 2200ms);
  auto d2 = b2.Backoff(d1, true);
  EXPECT_LT(d2, 4840ms);
}

TEST(FastBackoff, FastRetriesThenGrowthAndWindow) {
  FakeEnv fe;
  FastBackoffOptions o{.Duration = 1s, .Factor = 2, .Jitter = 0.1, .MaxDuration = 20s,
                       .FastRetryCount = 3, .FastRetryDelay = 200ms, .FastRetryJitter = 0.5,
                       .FastRetryWindow = 1min};
  FastBackoffImpl b(o, fe.env());
  b.Backoff(0s, false);
  fe.r = 0.99;
  auto f1 = b.Backoff(1s, true);
  auto f2 = b.Backoff(f1, true);
  for (auto d : {f1, f2}) {
    EXPECT_GE(d, 200ms);
    EXPECT_LT(d, 300ms);
  }
  fe.r = 0;
  // Third failure: quick retries used up; the previous pause doubles.
  EXPECT_EQ(b.Backoff(f2, true), std::chrono::duration_cast<BackoffDuration>(f2 * 2));
  // The window allows its own quick retries (the count restarted at zero)...
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Backoff(1s, true), 200ms);
  // ...and once they are used up inside the window, pauses grow.
  EXPECT_EQ(b.Backoff(2s, true), 4s);
  EXPECT_EQ(b.Backoff(4s, true), 8s);
  // After the window has passed the next grown pause opens a new window.
  fe.t += 2min;
  EXPECT_EQ(b.Backoff(8s, true), 16s);
  EXPECT_EQ(b.Backoff(16s, true), 200ms);
}

TEST(FastBackoff, SuccessResetsAndInitDurationIfFail) {
  FakeEnv fe;
  FastBackoffImpl b({.Duration = 1s, .Factor = 2, .InitDurationIfFail = 1s}, fe.env());
  b.Backoff(0s, false);
  EXPECT_EQ(b.Backoff(7s, true), 2s);  // first failure starts from 1 s whatever the previous pause
  EXPECT_EQ(b.Backoff(2s, true), 4s);
  EXPECT_EQ(b.consecutiveErrCount(), 2);
  EXPECT_EQ(b.Backoff(4s, false), 1s);
  EXPECT_EQ(b.consecutiveErrCount(), 0);
  EXPECT_EQ(b.Backoff(30s, true), 2s);
  // A zero start becomes one second.
  FastBackoffImpl z({.Factor = 3}, fe.env());
  z.Backoff(0s, false);
  EXPECT_EQ(z.Backoff(0s, true), 3s);
}

TEST(Jitter, FactorNotAboveZeroCountsAsOne) {
  EXPECT_EQ(Jitter(1s, 0, [] { return 0.5; }), 1500ms);
  EXPECT_EQ(Jitter(1s, 0.2, [] { return 0.5; }), 1100ms);
}

TEST(BackoffUntil, RunsAtOnceAndStopsWhileWaiting) {
  Runtime rt(1);
  auto stop = Context::background().with_cancel();
  std::atomic<int> attempts{0};
  auto fixed = std::make_shared<BackoffFunc>([](BackoffDuration, bool) { return BackoffDuration(std::chrono::hours(1)); });
  // The task's lambda captures nothing: what it uses comes in as parameters,
  // which live in the coroutine frame for the whole task.
  auto t = spawn(rt.executor(), Context::background(),
                 [](std::atomic<int>* attempts, std::shared_ptr<BackoffFunc> fixed, Context stop) -> asio::awaitable<void> {
                   co_await BackoffUntil(
                       [attempts]() -> asio::awaitable<std::pair<bool, Error>> {
                         ++*attempts;
                         co_return std::pair<bool, Error>{false, make_error("x")};
                       },
                       fixed, false, stop);
                 }(&attempts, fixed, stop));
  for (int i = 0; i < 2000 && attempts == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(attempts, 1);
  stop.cancel();
  ASSERT_TRUE(t.wait_blocking_for(30s));
  EXPECT_EQ(attempts, 1);
}

TEST(BackoffUntil, DoneEndsLoopAndUntilRepeats) {
  Runtime rt(1);
  std::atomic<int> n{0};
  auto stop = Context::background().with_cancel();
  auto t = spawn(rt.executor(), Context::background(),
                 [](std::atomic<int>* n, Context stop) -> asio::awaitable<void> {
                   co_await BackoffUntil(
                       [n]() -> asio::awaitable<std::pair<bool, Error>> {
                         co_return std::pair<bool, Error>{++*n == 3, Error{}};
                       },
                       NewFastBackoffManager({.Duration = 1ms}), true, stop);
                 }(&n, stop));
  ASSERT_TRUE(t.wait_blocking_for(30s));
  EXPECT_EQ(n, 3);

  std::atomic<int> runs{0};
  auto t2 = spawn(rt.executor(), Context::background(),
                  [](std::atomic<int>* runs, Context stop) -> asio::awaitable<void> {
                    co_await Until(
                        [runs]() -> asio::awaitable<void> {
                          ++*runs;
                          co_return;
                        },
                        2ms, stop);
                  }(&runs, stop));
  for (int i = 0; i < 3000 && runs < 3; ++i) std::this_thread::sleep_for(10ms);
  stop.cancel();
  ASSERT_TRUE(t2.wait_blocking_for(30s));
  EXPECT_GE(runs, 3);
}

}  // namespace
}  // namespace orb::client
