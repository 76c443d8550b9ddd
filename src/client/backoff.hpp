// The retry toolkit of the tunnel service: a backoff manager that turns the
// outcome of the last attempt into the next pause (exponential growth,
// jitter, a cap, an optional window of quick retries), a loop around it,
// and a fixed-period variant.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orb::client {

using BackoffDuration = std::chrono::nanoseconds;

struct FastBackoffOptions {
  BackoffDuration Duration{0};            // pause after a success, and the first pause
  double Factor = 0;                      // growth after a failure (0: none)
  double Jitter = 0;                      // relative random extra on grown pauses (0: none)
  BackoffDuration MaxDuration{0};         // cap on grown pauses (0: none)
  BackoffDuration InitDurationIfFail{0};  // start of a run of failures (0: previous pause)
  int FastRetryCount = 0;                 // quick retries allowed (0: none)
  BackoffDuration FastRetryDelay{0};      // quick-retry pause
  double FastRetryJitter = 0;             // relative random extra on quick retries
  BackoffDuration FastRetryWindow{0};     // window that limits quick retries
};

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // The pause before the next attempt, given the previous pause and whether
  // the previous attempt failed.
  virtual BackoffDuration Backoff(BackoffDuration previous, bool previousFailed) = 0;
};

// A manager from a plain function (used for fixed periods).
class BackoffFunc final : public BackoffManager {
 public:
  explicit BackoffFunc(std::function<BackoffDuration(BackoffDuration, bool)> fn) : fn_(std::move(fn)) {}
  BackoffDuration Backoff(BackoffDuration previous, bool previousFailed) override {
    return fn_(previous, previousFailed);
  }

 private:
  std::function<BackoffDuration(BackoffDuration, bool)> fn_;
};

// The clock and random source a manager uses; replaceable in tests.
struct BackoffEnv {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Uniform in [0, 1).
  std::function<double()> random;
};

class FastBackoffImpl final : public BackoffManager {
 public:
  explicit FastBackoffImpl(FastBackoffOptions opts, BackoffEnv env = {});
  BackoffDuration Backoff(BackoffDuration previous, bool previousFailed) override;

  int consecutiveErrCount() const { return consecutiveErrCount_; }

 private:
  FastBackoffOptions opts_;
  BackoffEnv env_;
  std::optional<std::chrono::steady_clock::time_point> lastCalledTime_;
  int consecutiveErrCount_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fastRetryCutoffTime_;
  int countsInFastRetryWindow_ = 1;
};

std::unique_ptr<BackoffManager> NewFastBackoffManager(FastBackoffOptions opts, BackoffEnv env = {});

// d + r*f*d with r uniform in [0, 1); f is taken as 1 when not above 0.
BackoffDuration Jitter(BackoffDuration d, double factor, const std::function<double()>& random = {});

// The attempt returns (done, error).
using Attempt = std::function<asio::awaitable<std::pair<bool, Error>>()>;

// Runs `attempt` until it reports done or `stop` ends, pausing between
// attempts as the manager says. Not sliding: the pause is computed before
// the attempt (from the outcome of the attempt before it); sliding: after
// the attempt, from its own outcome. Either way the pause starts when the
// attempt ends. The first attempt runs at once. The manager is shared: the
// loop keeps it for as long as it runs.
asio::awaitable<void> BackoffUntil(Attempt attempt, std::shared_ptr<BackoffManager> manager, bool sliding,
                                   Context stop);

// Runs `fn` every `period` (measured from the end of each run) until `stop` ends.
asio::awaitable<void> Until(std::function<asio::awaitable<void>()> fn, BackoffDuration period, Context stop);

}  // namespace orb::client
