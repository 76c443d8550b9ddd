// Health checks of a proxy's local service.
//
// Model
// - A `Monitor` probes the local service in a task of its own: at once, then
//   after every `interval`. A probe is a TCP connect ("tcp") or a GET whose
//   answer must be 2xx ("http"), bounded by `timeout` as a whole.
// - It reports turns only: the first good probe (and every good probe after
//   a reported failure) calls `on_normal`; `maxFailedTimes` failed probes in
//   a row while healthy call `on_failed`. A good probe starts the count
//   again, so failures far apart never add up to a withdrawal. Failures
//   before the first good probe never call back: such a proxy is simply
//   never registered.
// - Every probe's outcome is logged through the wrapper's logger (which
//   carries the proxy's name).
// - `Stop` ends the task promptly; no callback is made once it returned
//   from a cancelled probe.
// - `InstallHealthMonitor` makes wrappers use this monitor; the program
//   calls it once at start-up (a static initialiser in a static library may
//   never be linked in).
// Threads: the callbacks run on the monitor's task and must not block.
// Start and Stop are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "proxy/proxy.hpp"

namespace orb::proxy {

inline constexpr Duration kDefaultHealthInterval = std::chrono::seconds(10);
inline constexpr Duration kDefaultHealthTimeout = std::chrono::seconds(3);

struct HealthCheckTimings {
  Duration interval = kDefaultHealthInterval;
  Duration timeout = kDefaultHealthTimeout;
  // From the configuration: a setting of 0 or less keeps the default.
  static HealthCheckTimings From(const config::HealthCheckConfig& cfg);
};

class Monitor final : public HealthMonitor, public std::enable_shared_from_this<Monitor> {
 public:
  // Builds the monitor; it does nothing until Start.
  static std::shared_ptr<Monitor> New(HealthMonitorArgs a);
  static std::shared_ptr<Monitor> New(HealthMonitorArgs a, HealthCheckTimings t);

  void Start() override;
  void Stop() override;

  // One probe bounded by `ctx`; "error health check type" for an unknown type.
  asio::awaitable<Error> doCheck(Context ctx);

  const std::string& checkType() const { return checkType_; }
  Duration interval() const { return interval_; }
  Duration timeout() const { return timeout_; }
  std::uint64_t maxFailedTimes() const { return maxFailedTimes_; }
  const std::string& url() const { return url_; }
  // Canonical name and value, one entry per name, in first-seen order.
  const std::vector<http::Header>& header() const { return header_; }

 private:
  explicit Monitor(HealthMonitorArgs a, HealthCheckTimings t);
  static asio::awaitable<void> run(std::shared_ptr<Monitor> m);
  asio::awaitable<Error> doTCPCheck(Context ctx);
  asio::awaitable<Error> doHTTPCheck(Context ctx);

  std::string checkType_;
  Duration interval_;
  Duration timeout_;
  std::uint64_t maxFailedTimes_ = 1;
  std::string addr_;
  std::string url_;
  std::vector<http::Header> header_;
  std::function<void()> statusNormalFn_, statusFailedFn_;
  Context ctx_;
  asio::any_io_executor ex_;
  log::Logger xl_;
  http::Client client_;
  // Touched only by the task.
  std::uint64_t failedTimes_ = 0;
  bool statusOK_ = false;
};

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The http check's target: "http://" + addr, one slash, the path; empty
// without a path.
std::string HealthCheckURL(std::string_view addr, std::string_view path);

// Makes wrappers build a Monitor for every proxy with a health check.
void InstallHealthMonitor();

}  // namespace orb::proxy
