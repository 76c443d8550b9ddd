/*
 * Runs a session's polling loop. Every failure in the first fetch or apply ends the loop;
 * afterwards the loop sleeps, fetches, and skips retryable failures, out-of-range intervals and
 * unchanged snapshots. The snapshot, its key and the interval are adopted together only after
 * apply succeeds.
 */
#include "bootstrap/monitor.hpp"

#include "bootstrap/errors.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace orb::bootstrap {

std::optional<Duration> SnapshotInterval(Duration current, const Config& snapshot) {
  if (!snapshot.RefreshIntervalSeconds) return current;
  auto s = *snapshot.RefreshIntervalSeconds;
  // For example 3 or 601 gives no value, while 600 gives 600 seconds.
  if (s < kMinRefreshSeconds || s > kMaxRefreshSeconds) return std::nullopt;
  return std::chrono::seconds(s);
}

Duration nextPollInterval(Duration interval, const Config& snapshot) {
  // An announced endpoint differing from the one fetched from means a move is pending; an interval
  // of 300 seconds then becomes 10, and 5 stays 5.
  auto announced = trim_space(snapshot.BootstrapEndpoint);
  if (!announced.empty() && !snapshot.fetchedFromEndpoint.empty() && announced != snapshot.fetchedFromEndpoint)
    return std::min(interval, kEndpointMovePollCap);
  return interval;
}

bool shouldRefreshCapability(std::chrono::system_clock::time_point now, const Config& snapshot) {
  // With a blank credential or a non-positive expiry there is nothing to refresh.
  if (trim_space(snapshot.RuntimeCapability).empty() || snapshot.RuntimeCapabilityExpiresAt <= 0) return false;
  // The expiry is read as seconds since the Unix epoch; one 200 seconds ahead of `now` falls
  // inside the 300 second margin and returns true.
  auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(snapshot.RuntimeCapabilityExpiresAt));
  return expiry <= now + kCapabilityRefreshMargin;
}

asio::awaitable<Error> Monitor(Context ctx, Duration defaultInterval, FetchFunc fetch, ApplyFunc apply,
                               MonitorClock clock) {
  if (!fetch || !apply) co_return make_error("bootstrap monitor requires context, fetch, and apply");
  if (!clock.now) clock.now = [] { return std::chrono::system_clock::now(); };
  if (!clock.sleep) clock.sleep = [](Context c, Duration d) { return sleep_for(std::move(c), d); };
  // A non-positive default falls back to 10 seconds.
  Duration interval = defaultInterval > Duration::zero() ? defaultInterval : kDefaultPollInterval;

  auto first = co_await fetch(ctx);
  // The first round does not retry: even a retryable failure ends the loop.
  if (!first) co_return first.error();
  auto firstInterval = SnapshotInterval(interval, *first);
  // The interval is checked before applying, so a snapshot with a bad interval is never applied.
  if (!firstInterval) co_return make_error("bootstrap response refreshIntervalSeconds must be between 5 and 600");
  if (auto err = co_await apply(*first)) co_return err;
  Config current = std::move(*first);
  std::string currentKey = ChangeKey(current);
  interval = *firstInterval;

  for (;;) {
    // Measured from the end of the previous round, so a slow service
    // stretches the period instead of overlapping rounds.
    if (co_await clock.sleep(ctx, nextPollInterval(interval, current)); ctx.done()) co_return ctx.err();
    auto fetched = co_await fetch(ctx);
    if (!fetched) {
      // Once the context has ended, its error is returned instead of the fetch error.
      if (ctx.done()) co_return ctx.err();
      // A temporary failure keeps the applied snapshot and the current interval.
      if (IsRetryable(fetched.error())) {
        log::debugf("远程配置暂时不可用，保留当前隧道并等待下次同步: %v", fetched.error());
        continue;
      }
      co_return fetched.error();
    }
    auto nextInterval = SnapshotInterval(interval, *fetched);
    if (!nextInterval) {
      log::warnf("远程配置 refreshIntervalSeconds 无效，继续使用上一配置和轮询周期");
      continue;
    }
    auto key = ChangeKey(*fetched);
    // Reapplies when the key differs, the snapshot came from another endpoint, or the applied
    // snapshot's credential is near expiry.
    if (key == currentKey && fetched->fetchedFromEndpoint == current.fetchedFromEndpoint &&
        !shouldRefreshCapability(clock.now(), current))
      continue;
    if (auto err = co_await apply(*fetched)) {
      // Only this error keeps the previous snapshot and interval; any other apply error ends the
      // loop.
      if (is(err, ErrSnapshotNotApplied())) {
        log::warnf("远程配置未应用，继续使用上一配置和轮询周期");
        continue;
      }
      co_return err;
    }
    current = std::move(*fetched);
    currentKey = std::move(key);
    interval = *nextInterval;
  }
}

}  // namespace orb::bootstrap
