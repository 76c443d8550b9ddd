// The polling loop of a login session: fetch and apply the first snapshot,
// then poll at the interval the service asks for, apply only what changed
// (or when the run-time credential is about to expire), ride out temporary
// failures and end on permanent ones. Fetching and applying are the
// session's business; this only decides when to call them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "bootstrap/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

namespace orb::bootstrap {

using FetchFunc = std::function<asio::awaitable<Result<Config>>(Context)>;
using ApplyFunc = std::function<asio::awaitable<Error>(Config)>;

inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(10);
inline constexpr std::int64_t kMinRefreshSeconds = 5;
inline constexpr std::int64_t kMaxRefreshSeconds = 600;
inline constexpr std::chrono::seconds kCapabilityRefreshMargin{300};
inline constexpr Duration kEndpointMovePollCap = std::chrono::seconds(10);

// Time sources of the loop, replaceable so the loop can be driven without
// waiting: `now` is the wall clock the credential expiry is compared with,
// `sleep` waits between rounds (returning the context's error if it ends).
struct MonitorClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<asio::awaitable<Error>(Context, Duration)> sleep;
};

// Runs until `ctx` ends (returning its error) or a permanent failure.
asio::awaitable<Error> Monitor(Context ctx, Duration defaultInterval, FetchFunc fetch, ApplyFunc apply,
                               MonitorClock clock = {});

// The interval a snapshot asks for, starting from `current`; no value when
// the snapshot's interval is out of range.
std::optional<Duration> SnapshotInterval(Duration current, const Config& snapshot);

// While an endpoint move is pending the next poll comes within 10 seconds.
Duration nextPollInterval(Duration interval, const Config& snapshot);

// True when the snapshot's credential expires within five minutes of `now`.
bool shouldRefreshCapability(std::chrono::system_clock::time_point now, const Config& snapshot);

}  // namespace orb::bootstrap
