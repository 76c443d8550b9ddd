// The polling loop driven by a scripted service and a controllable clock:
// every wait the loop asks for is recorded and advances the fake wall clock
// without real waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "bootstrap/errors.hpp"
#include "bootstrap/monitor.hpp"
#include "core/format.hpp"

namespace orb::bootstrap {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Fixed starting point of the fake wall clock. Time moves only by the waits that are recorded, so
// in CredentialRenewal an expiry is exactly kStart in seconds plus an offset, and the second fetch
// happens at kStart + 10 s.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Builds a minimal snapshot that differs only in digest and optional interval. Two calls with the
// same arguments are therefore an unchanged snapshot to the monitor.
Config snap(std::string digest, std::optional<std::int64_t> interval = std::nullopt) {
  Config c;
  c.Version = "v1";
  c.SHA256 = std::move(digest);
  c.RefreshIntervalSeconds = interval;
  c.fetchedFromEndpoint = "https://a.example/p";
  return c;
}

// Scripted environment for one Monitor run. Fetch results are served first in, first out, and
// apply results are used up the same way. Every apply and every wait is recorded. Running out of
// script cancels ctx, so a scenario that never fails ends with a canceled error.
struct Harness {
  std::deque<Result<Config>> fetches;  // served in order; when empty the run is stopped
  std::deque<Error> apply_results;     // consumed per apply; empty: success
  // Every config handed to apply, in call order, including ones whose apply result was a failure.
  // Its size counts apply attempts.
  std::vector<Config> applied;
  // Each duration the monitor asked the clock to sleep, in order; EXPECT_EQ compares this against
  // secs({...}).
  std::vector<Duration> waits;
  SysTime now = kStart;
  // Shared by the fetch lambda, which cancels it once the script runs out, and by Monitor, which
  // is started with it.
  Context ctx = Context::background().with_cancel();

  Error run(Duration default_interval = 10s) {
    // Cancels before returning the Retryable error, so the monitor sees an ended context rather
    // than an ordinary retryable fetch failure. This is why finished scripts report is_canceled.
    FetchFunc fetch = [this](Context) -> asio::awaitable<Result<Config>> {
      if (fetches.empty()) {
        ctx.cancel();
        co_return Retryable(make_error("script finished"));
      }
      auto r = fetches.front();
      fetches.pop_front();
      co_return r;
    };
    // Records the config before looking at the scripted result, so refused applies are counted
    // too.
    ApplyFunc apply = [this](Config c) -> asio::awaitable<Error> {
      applied.push_back(c);
      Error e;
      if (!apply_results.empty()) {
        e = apply_results.front();
        apply_results.pop_front();
      }
      co_return e;
    };
    // Clock pair: the first reads the fake time, the second is the sleep. The sleep records d,
    // moves now forward by d without real waiting, and returns the context's error, which is set
    // only after cancellation.
    MonitorClock clock{[this] { return now; },
                       [this](Context c, Duration d) -> asio::awaitable<Error> {
                         waits.push_back(d);
                         // Converts to system_clock's own duration type before adding it to the
                         // time_point.
                         now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
                         co_return c.err();
                       }};
    // A private io_context with no real timers; run() returns once the Monitor coroutine finishes.
    asio::io_context io;
    Error out;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await Monitor(ctx, default_interval, fetch, apply, clock);
          finished = true;
        },
        asio::detached);
    io.run();
    // Shows that Monitor actually completed rather than leaving io with no work while still
    // suspended.
    EXPECT_TRUE(finished);
    return out;
  }
};

// Turns whole seconds into the Duration list used to compare waits.
std::vector<Duration> secs(std::initializer_list<int> s) {
  std::vector<Duration> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// The first wait uses the snapshot's interval when present, else default_interval, with 0 s
// falling back to 10 s. Intervals must lie in 5..600 inclusive, so 4, 601 and -1 fail before any
// apply.
TEST(Monitor, FirstSnapshotInterval) {
  struct Case {
    std::optional<std::int64_t> interval;
    Duration default_interval;
    bool ok;
    Duration wait;
  } cases[] = {
      {std::nullopt, 10s, true, 10s}, {std::nullopt, 0s, true, 10s}, {std::nullopt, 30s, true, 30s},
      {5, 10s, true, 5s},             {600, 10s, true, 600s},        {4, 10s, false, 0s},
      {601, 10s, false, 0s},          {-1, 10s, false, 0s},
  };
  for (const auto& c : cases) {
    Harness h;
    // One snapshot only. The second fetch finds the script empty and cancels, so every valid case
    // gives exactly one apply and at least one wait.
    h.fetches = {snap("a", c.interval)};
    Error err = h.run(c.default_interval);
    if (!c.ok) {
      // The range check runs before apply, which is why nothing is recorded for invalid cases.
      EXPECT_EQ(err.message(), "bootstrap response refreshIntervalSeconds must be between 5 and 600");
      EXPECT_TRUE(h.applied.empty());
      continue;
    }
    EXPECT_TRUE(is_canceled(err)) << err.message();
    ASSERT_EQ(h.applied.size(), 1u);
    ASSERT_FALSE(h.waits.empty());
    EXPECT_EQ(h.waits[0], c.wait);
  }
}

// A retryable first-round failure is returned as is, and no wait is recorded: there is no retry
// before anything has been applied.
TEST(Monitor, FirstRoundFailuresEndTheRun) {
  auto retry = Retryable(make_error("bootstrap network connection failed"));
  Harness h;
  h.fetches = {Result<Config>(retry)};
  EXPECT_EQ(h.run(), retry);
  EXPECT_TRUE(h.waits.empty());

  auto bad = make_error("apply failed");
  Harness h2;
  h2.fetches = {snap("a")};
  h2.apply_results = {bad};
  EXPECT_EQ(h2.run(), bad);

  // Even "not applied" ends the run when nothing has been applied yet.
  Harness h3;
  h3.fetches = {snap("a")};
  h3.apply_results = {ErrSnapshotNotApplied()};
  // is() is used rather than equality; it matches the sentinel however the monitor returns it.
  EXPECT_TRUE(is(h3.run(), ErrSnapshotNotApplied()));
}

// Six fetches yield four applies: the repeated "a" and "b" are skipped. moved counts as a change
// only through its endpoint, since ChangeKey ignores fetchedFromEndpoint. child_changed differs in
// its nested Configs.
TEST(Monitor, AppliesOnlyChanges) {
  Harness h;
  Config moved = snap("a");
  moved.fetchedFromEndpoint = "https://b.example/p";
  Config child_changed = moved;
  child_changed.Configs.push_back(snap("c"));
  h.fetches = {snap("a"), snap("a"), snap("b"), snap("b"), moved, child_changed};
  EXPECT_TRUE(is_canceled(h.run()));
  ASSERT_EQ(h.applied.size(), 4u);
  EXPECT_EQ(h.applied[1].SHA256, "b");
  EXPECT_EQ(h.applied[2].fetchedFromEndpoint, "https://b.example/p");
  EXPECT_EQ(h.applied[3].Configs.size(), 1u);
}

TEST(Monitor, IntervalRules) {
  // A later interval of 3 is ignored; 60 takes effect; dropping the field
  // changes the key (so it is applied) but keeps 60.
  Harness h;
  // Trace: "a" waits the default 10. "b" with 3 is dropped (not applied) and the wait stays 10.
  // "a" with 60 differs from "a" by its interval, so it is applied and the wait becomes 60. A
  // plain "a" is applied again and still waits 60.
  h.fetches = {snap("a"), snap("b", 3), snap("a", 60), snap("a")};
  EXPECT_TRUE(is_canceled(h.run()));
  ASSERT_EQ(h.applied.size(), 3u);
  EXPECT_EQ(h.applied[1].RefreshIntervalSeconds, 60);
  EXPECT_FALSE(h.applied[2].RefreshIntervalSeconds);
  EXPECT_EQ(h.waits, secs({10, 10, 60, 60}));
}

// Each run waits 10 s between fetches. For 310 the expiry is 300 s away at the second fetch, which
// still renews; for 311 it is 301 s away, which does not. A blank capability and an expiry of 0
// never renew.
TEST(Monitor, CredentialRenewal) {
  // The current credential expiring within five minutes forces an apply of
  // an unchanged snapshot; one further away does not.
  struct Case {
    std::int64_t expires_in;  // seconds after start
    std::string capability;
    std::size_t applies;
  } cases[] = {
      {240, "cap", 2},  {310, "cap", 2}, {311, "cap", 1}, {600, "cap", 1},
      {240, "  ", 1},   {0, "cap", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    Config first = snap("a");
    first.RuntimeCapability = c.capability;
    // 0 is kept literally rather than offset from kStart, so that case carries no expiry.
    first.RuntimeCapabilityExpiresAt =
        c.expires_in == 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count() + c.expires_in;
    // Same digest; only the capability differs, and ChangeKey ignores it. A second apply can
    // therefore come only from renewal.
    Config renewed = snap("a");
    renewed.RuntimeCapability = "fresh";
    h.fetches = {first, renewed};
    EXPECT_TRUE(is_canceled(h.run()));
    EXPECT_EQ(h.applied.size(), c.applies) << c.expires_in << " " << c.capability;
  }
}

// announcing names an endpoint other than the one it was fetched from. The next wait uses the
// default 10 s instead of 60 s until a snapshot fetched from that endpoint arrives. The arrival is
// applied because its endpoint changed.
TEST(Monitor, PendingEndpointShortensTheWait) {
  Harness h;
  Config announcing = snap("a", 60);
  announcing.BootstrapEndpoint = "https://b.example/p";
  Config arrived = announcing;
  arrived.fetchedFromEndpoint = "https://b.example/p";
  h.fetches = {announcing, arrived};
  EXPECT_TRUE(is_canceled(h.run()));
  EXPECT_EQ(h.applied.size(), 2u);
  // 60 s asked for, 10 s while the move is pending, 60 s once it is done.
  EXPECT_EQ(h.waits, secs({10, 60}));
}

// Trace: "a" sets 20. The wrapped timeout is still treated as retryable and waits 20. "b" is
// refused by a wrapped not-applied error, and the run goes on with 20. "c" is applied and waits
// 20. The 401 ends the run, so "d" is never fetched.
TEST(Monitor, LaterFailures) {
  auto timeout = Retryable(make_error("bootstrap request timed out"));
  auto rejected = Authentication(make_error("bootstrap config service returned HTTP 401"));
  Harness h;
  h.fetches = {snap("a", 20), Result<Config>(errorf("wrapped: %w", timeout)), snap("b"), snap("c"),
               Result<Config>(rejected), snap("d")};
  h.apply_results = {Error(), errorf("apply: %w", ErrSnapshotNotApplied())};
  EXPECT_EQ(h.run(), rejected);
  // "b" was refused by the apply step and the interval stayed; "c" applied.
  ASSERT_EQ(h.applied.size(), 3u);
  EXPECT_EQ(h.applied[2].SHA256, "c");
  EXPECT_EQ(h.waits, secs({20, 20, 20, 20}));

  // After a first successful apply, an apply error other than not-applied still ends the run. "c"
  // is never fetched.
  Harness h2;
  auto broken = make_error("services could not be replaced");
  h2.fetches = {snap("a"), snap("b"), snap("c")};
  h2.apply_results = {Error(), broken};
  EXPECT_EQ(h2.run(), broken);
  EXPECT_EQ(h2.applied.size(), 2u);
}

TEST(Monitor, NotAppliedKeepsThePreviousSnapshot) {
  // After a refused "b", another "b" is still a change against "a", and
  // an "a" after a refused "b" is no change at all.
  Harness h;
  // Trace: "a" applied, "b" refused, "b" tried again against "a" and accepted, then "a" differs
  // from that "b", giving four applies.
  h.fetches = {snap("a"), snap("b"), snap("b"), snap("a")};
  h.apply_results = {Error(), ErrSnapshotNotApplied()};
  EXPECT_TRUE(is_canceled(h.run()));
  ASSERT_EQ(h.applied.size(), 4u);
  EXPECT_EQ(h.applied[2].SHA256, "b");

  Harness h2;
  // With "b" refused, the last accepted snapshot stays "a", so the final "a" is skipped.
  h2.fetches = {snap("a"), snap("b"), snap("a")};
  h2.apply_results = {Error(), ErrSnapshotNotApplied()};
  EXPECT_TRUE(is_canceled(h2.run()));
  EXPECT_EQ(h2.applied.size(), 2u);
}

// Empty fetch and apply functions make Monitor return at once. This call omits the clock and so
// uses the monitor's own.
TEST(Monitor, MissingStepsAndCancellation) {
  asio::io_context io;
  Error err;
  auto background = Context::background();
  FetchFunc no_fetch;
  ApplyFunc no_apply;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { err = co_await Monitor(background, 10s, no_fetch, no_apply); },
      asio::detached);
  io.run();
  EXPECT_EQ(err.message(), "bootstrap monitor requires context, fetch, and apply");

  // With the real timer: cancelling during the wait ends the loop promptly.
  asio::io_context io2;
  // Apply cancels the context after the first round. The following 600 s real wait must end on
  // cancellation, with no second fetch.
  auto ctx = Context::background().with_cancel();
  int fetches = 0;
  FetchFunc fetch = [&](Context) -> asio::awaitable<Result<Config>> {
    ++fetches;
    co_return snap("a");
  };
  ApplyFunc apply = [&](Config) -> asio::awaitable<Error> {
    ctx.cancel();
    co_return Error();
  };
  asio::co_spawn(
      io2, [&]() -> asio::awaitable<void> { err = co_await Monitor(ctx, 600s, fetch, apply); }, asio::detached);
  auto started = SteadyClock::now();
  io2.run();
  EXPECT_TRUE(is_canceled(err));
  EXPECT_EQ(fetches, 1);
  // 30 s is far below the 600 s interval, so passing shows the wait was cut short.
  EXPECT_LT(SteadyClock::now() - started, 30s);
}

// a and b differ only in capability, its expiry, content and fetched-from endpoint, and none of
// these enters the key.
TEST(Snapshot, ChangeKeyAndContents) {
  Config a = snap("d1");
  a.TunnelVersion = "t";
  Config b = a;
  b.RuntimeCapability = "other";
  b.RuntimeCapabilityExpiresAt = 5;
  b.Content = "other text";
  b.fetchedFromEndpoint = "https://elsewhere/";
  EXPECT_EQ(ChangeKey(a), ChangeKey(b));
  // Explicit length 16, because the literal holds NUL separators: 2+1+1+1+1+7+1+2 bytes. Without
  // the length the string would stop at the first NUL.
  EXPECT_EQ(ChangeKey(a), std::string("v1\0t\0\0default\0d1", 16));
  // Fields are separated, so moving bytes between them changes the key.
  Config c = a;
  // Unseparated, "v1"+"t" and "v1t"+"" would give the same bytes; the separator makes them differ.
  c.Version = "v1t";
  c.TunnelVersion = "";
  EXPECT_NE(ChangeKey(a), ChangeKey(c));
  Config d = a;
  d.RefreshIntervalSeconds = 10;
  EXPECT_NE(ChangeKey(a), ChangeKey(d));
  Config e = a;
  // Children, and their children in turn, are part of the key.
  e.Configs = {snap("c1")};
  Config f = e;
  f.Configs[0].Configs = {snap("g1")};
  EXPECT_NE(ChangeKey(a), ChangeKey(e));
  EXPECT_NE(ChangeKey(e), ChangeKey(f));

  Config single;
  // An empty config yields one empty content. With children, only the direct children's contents
  // are listed: the parent's text and the grandchild are left out.
  EXPECT_EQ(Contents(single), std::vector<std::string>{""});
  Config multi;
  multi.Content = "parent";
  multi.Configs = {Config{}, Config{}};
  multi.Configs[0].Content = "one";
  multi.Configs[1].Content = "two";
  multi.Configs[1].Configs = {Config{}};
  multi.Configs[1].Configs[0].Content = "grandchild";
  EXPECT_EQ(Contents(multi), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace orb::bootstrap
