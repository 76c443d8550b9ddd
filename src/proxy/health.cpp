// Monitor: the probe loop and the tcp and http probes.
#include "proxy/health.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/stream.hpp"

namespace orb::proxy {
namespace {

// Redirects a check follows before it gives up, as a browser-like client would.
constexpr std::size_t kMaxRedirects = 10;

// If the redirect chain already recorded in via has 10 entries, a further redirect is refused and
// the probe fails with that error.
http::Options check_client_options() {
  http::Options o;
  o.redirect_policy = [](const http::Redirect& r) -> Error {
    if (r.via.size() >= kMaxRedirects) return errorf("stopped after %d redirects", kMaxRedirects);
    return {};
  };
  // The target is the proxy's own local service: a proxy from the
  // environment would probe something else.
  o.proxy_from_environment = false;
  // One probe at a time per monitor.
  o.max_transfers = 1;
  return o;
}

// These helpers map ASCII letters only and pass every other byte through unchanged, whatever the
// locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A zero or negative setting keeps the default that HealthCheckTimings already holds.
HealthCheckTimings HealthCheckTimings::From(const config::HealthCheckConfig& cfg) {
  HealthCheckTimings t;
  if (cfg.intervalSeconds > 0) t.interval = std::chrono::seconds(cfg.intervalSeconds);
  if (cfg.timeoutSeconds > 0) t.timeout = std::chrono::seconds(cfg.timeoutSeconds);
  return t;
}

// A letter is upper-cased at the start and after each '-', and lower-cased elsewhere:
// "content-TYPE" gives "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? ascii_upper(c) : ascii_lower(c);
    upper = c == '-';
  }
  return out;
}

std::string HealthCheckURL(std::string_view addr, std::string_view path) {
  if (path.empty()) return {};
  std::string url = "http://";
  url += addr;
  if (path.front() != '/') url += '/';
  url += path;
  return url;
}

// A maxFailed of zero or less is treated as 1, so one failure is enough to change the status.
Monitor::Monitor(HealthMonitorArgs a, HealthCheckTimings t)
    : checkType_(a.cfg.type),
      interval_(t.interval),
      timeout_(t.timeout),
      maxFailedTimes_(a.cfg.maxFailed > 0 ? static_cast<std::uint64_t>(a.cfg.maxFailed) : 1),
      addr_(std::move(a.addr)),
      statusNormalFn_(std::move(a.on_normal)),
      statusFailedFn_(std::move(a.on_failed)),
      ctx_(a.ctx.with_cancel()),
      ex_(std::move(a.ex)),
      xl_(std::move(a.xl)),
      client_(check_client_options()) {
  if (checkType_ == "http") url_ = HealthCheckURL(addr_, a.cfg.path);
  // Headers are matched by canonical key, and a later value replaces an earlier one: "x-a: 1" then
  // "X-A: 2" leave one "X-A: 2".
  for (const auto& h : a.cfg.httpHeaders) {
    auto key = CanonicalHeaderKey(h.name);
    auto it = std::find_if(header_.begin(), header_.end(), [&](const http::Header& x) { return x.name == key; });
    if (it != header_.end()) {
      it->value = h.value;
    } else {
      header_.push_back(http::Header{std::move(key), h.value});
    }
  }
}

std::shared_ptr<Monitor> Monitor::New(HealthMonitorArgs a) {
  auto t = HealthCheckTimings::From(a.cfg);
  return New(std::move(a), t);
}

std::shared_ptr<Monitor> Monitor::New(HealthMonitorArgs a, HealthCheckTimings t) {
  return std::shared_ptr<Monitor>(new Monitor(std::move(a), t));
}

// The coroutine holds a shared_ptr to the monitor, so the monitor stays alive until the loop ends.
// This needs the monitor to be owned by a shared_ptr, which New provides.
void Monitor::Start() { spawn(ex_, ctx_, run(shared_from_this())); }

// Cancelling ctx_ also cancels the running probe's deadline context, which is derived from it, and
// the loop's sleep.
void Monitor::Stop() { ctx_.cancel(); }

asio::awaitable<void> Monitor::run(std::shared_ptr<Monitor> m) {
  for (;;) {
    // Each probe gets its own deadline derived from ctx_. It is cancelled right after the probe
    // finishes.
    auto deadline = m->ctx_.with_timeout(m->timeout_);
    auto err = co_await m->doCheck(deadline);
    deadline.cancel();
    // Stopped: whatever the probe saw says nothing about the service.
    if (m->ctx_.done()) co_return;
    if (!err) {
      m->xl_.tracef("do one health check success");
      m->failedTimes_ = 0;
      if (!m->statusOK_ && m->statusNormalFn_) {
        m->xl_.infof("health check status change to success");
        m->statusOK_ = true;
        m->statusNormalFn_();
      }
    } else {
      m->xl_.warnf("do one health check failed: %v", err);
      ++m->failedTimes_;
      // Each failure raises the count, but the status changes only once the count reaches the
      // limit and the state is still OK. With maxFailed 3, the third failure in a row calls the
      // failed callback. A success resets the count to zero. The state flips only when the
      // matching callback is set.
      if (m->statusOK_ && m->failedTimes_ >= m->maxFailedTimes_ && m->statusFailedFn_) {
        m->xl_.warnf("health check status change to failed");
        m->statusOK_ = false;
        m->statusFailedFn_();
      }
    }
    // A true result from the sleep ends the loop.
    if (co_await sleep_for(m->ctx_, m->interval_)) co_return;
  }
}

asio::awaitable<Error> Monitor::doCheck(Context ctx) {
  if (checkType_ == "tcp") co_return co_await doTCPCheck(std::move(ctx));
  if (checkType_ == "http") co_return co_await doHTTPCheck(std::move(ctx));
  // An unknown type fails every probe, so it counts toward the failure limit like any other
  // failure.
  co_return make_error("error health check type");
}

asio::awaitable<Error> Monitor::doTCPCheck(Context ctx) {
  // With no address set, the TCP probe always passes.
  if (addr_.empty()) co_return Error{};
  auto hp = split_host_port(addr_);
  if (!hp) co_return hp.error();
  auto conn = co_await dial_tcp(std::move(ctx), hp->first, hp->second);
  if (!conn) co_return conn.error();
  (*conn)->close();
  co_return Error{};
}

asio::awaitable<Error> Monitor::doHTTPCheck(Context ctx) {
  http::Request req;
  req.method = "GET";
  req.url = url_;
  for (const auto& h : header_) {
    // An empty Host means the URL's host; an empty header would instead
    // make the client drop the Host line altogether.
    if (h.name == "Host" && h.value.empty()) continue;
    req.headers.push_back(h);
  }
  // The body only has to be read to the end, never kept.
  auto resp = co_await client_.send(std::move(ctx), std::move(req), [](std::string_view) { return Error{}; });
  if (!resp) co_return resp.error();
  // Only 2xx passes: 204 gives 2 and passes, while an unfollowed 302 gives 3 and fails.
  if (resp->status / 100 != 2) co_return errorf("do http health check, StatusCode is [%d] not 2xx", resp->status);
  co_return Error{};
}

// After this runs, the registered factory builds every health monitor through Monitor::New with
// timings taken from its configuration.
void InstallHealthMonitor() {
  RegisterHealthMonitorFactory([](HealthMonitorArgs a) -> HealthMonitorPtr { return Monitor::New(std::move(a)); });
}

}  // namespace orb::proxy
