/*
 * Turns the outcome of each attempt into the next pause and runs retry loops on those pauses.
 * FastBackoffImpl gives Duration on the first call and after successes. After failures it first
 * spends a limited number of quick jittered retries, then grows the previous pause by Factor, adds
 * jitter and caps it. The call time, the count of consecutive failures and the quick-retry window
 * persist between calls. BackoffUntil asks a shared manager for each pause and sleeps on the stop
 * context; Until drives it with a manager that always returns one period.
 */
#include "client/backoff.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

namespace orb::client {
namespace {

double default_random() {
  // Seeded once per thread, so concurrent callers never share an engine.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace

BackoffDuration Jitter(BackoffDuration d, double factor, const std::function<double()>& random) {
  // Example: d = 2s, r = 0.5 and factor 0 give 2s + 0.5 * 1 * 2s = 3s.
  if (factor <= 0) factor = 1;
  double r = random ? random() : default_random();
  return d + std::chrono::duration_cast<BackoffDuration>(std::chrono::duration<double, std::nano>(
                 r * factor * static_cast<double>(d.count())));
}

FastBackoffImpl::FastBackoffImpl(FastBackoffOptions opts, BackoffEnv env) : opts_(opts), env_(std::move(env)) {
  if (!env_.now) env_.now = [] { return std::chrono::steady_clock::now(); };
}

BackoffDuration FastBackoffImpl::Backoff(BackoffDuration previous, bool previousFailed) {
  auto now = env_.now();
  if (!lastCalledTime_) {
    lastCalledTime_ = now;
    return opts_.Duration;
  }
  lastCalledTime_ = now;
  if (previousFailed) ++consecutiveErrCount_;
  else consecutiveErrCount_ = 0;

  if (opts_.FastRetryCount > 0 && previousFailed) {
    ++countsInFastRetryWindow_;
    // The counter starts at 1, so with FastRetryCount 3 the first two failures get quick retries
    // and the third falls through; after a reset to 0 a window allows three.
    if (countsInFastRetryWindow_ <= opts_.FastRetryCount) {
      return Jitter(opts_.FastRetryDelay, opts_.FastRetryJitter, env_.random);
    }
    if (!fastRetryCutoffTime_ || now > *fastRetryCutoffTime_) {
      fastRetryCutoffTime_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.FastRetryWindow);
      countsInFastRetryWindow_ = 0;
    }
  }

  if (previousFailed) {
    BackoffDuration d = previous;
    if (consecutiveErrCount_ == 1 && opts_.InitDurationIfFail.count() != 0) d = opts_.InitDurationIfFail;
    // Example: previous 0, InitDurationIfFail 0 and Factor 2 give 1s here, then 2s before jitter
    // and cap.
    if (d.count() == 0) d = std::chrono::seconds(1);
    if (opts_.Factor != 0) {
      d = std::chrono::duration_cast<BackoffDuration>(
          std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) * opts_.Factor));
    }
    if (opts_.Jitter > 0) d = Jitter(d, opts_.Jitter, env_.random);
    if (opts_.MaxDuration.count() > 0 && d > opts_.MaxDuration) d = opts_.MaxDuration;
    return d;
  }
  return opts_.Duration;
}

std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions opts, BackoffEnv env) {
  return std::make_unique<FastBackoffImpl>(opts, std::move(env));
}

asio::awaitable<void> BackoffUntil(Attempt attempt, std::shared_ptr<BackoffManager> manager, bool sliding,
                                   Context stop) {
  // The ticker of the loop: its first period is the manager's answer for a
  // fresh start; it is reset to each computed pause.
  BackoffDuration delay = manager->Backoff(BackoffDuration{0}, false);
  bool lastFailed = false;
  for (;;) {
    if (stop.done()) co_return;
    if (!sliding) delay = manager->Backoff(delay, lastFailed);
    auto [done, err] = co_await attempt();
    if (done) co_return;
    lastFailed = static_cast<bool>(err);
    if (sliding) delay = manager->Backoff(delay, lastFailed);
    // A true result from the sleep ends the loop.
    if (co_await sleep_for(stop, std::chrono::duration_cast<Duration>(delay))) co_return;
  }
}

asio::awaitable<void> Until(std::function<asio::awaitable<void>()> fn, BackoffDuration period, Context stop) {
  auto fixed = std::make_shared<BackoffFunc>([period](BackoffDuration, bool) { return period; });
  co_await BackoffUntil(
      [&fn]() -> asio::awaitable<std::pair<bool, Error>> {
        co_await fn();
        co_return std::pair<bool, Error>{false, Error{}};
      },
      fixed, true, stop);
}

}  // namespace orb::client
