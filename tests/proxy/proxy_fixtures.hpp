// Shared pieces of the proxy tests: configuration builders, a fake control
// side (a real dispatcher whose far end the test reads), log capture and
// bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/plugin.hpp"
#include "config/proxy.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "msg/codec.hpp"
#include "msg/dispatcher.hpp"
#include "msg/transporter.hpp"
#include "proxy/manager.hpp"

namespace orb::proxy::test {

inline constexpr Duration kWaitLimit = std::chrono::seconds(20);

// Polls `cond` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, Duration limit = kWaitLimit) {
  auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline config::TypedProxyConfig make_proxy(std::string type, std::string name, std::int64_t local_port,
                                           std::string local_ip = "127.0.0.1") {
  config::TypedProxyConfig t;
  t.type = type;
  t.record = config::ClonePtr<config::ProxyConfigurer>(config::NewProxyConfigurerByType(type));
  auto& b = t.GetBaseConfig();
  b.name = std::move(name);
  b.type = std::move(type);
  b.backend.localIP = std::move(local_ip);
  b.backend.localPort = local_port;
  return t;
}

inline config::TypedClientPluginOptions make_plugin_opts(std::string type) {
  config::TypedClientPluginOptions p;
  p.type = type;
  p.record = config::ClonePtr<config::ClientPluginOptions>(config::NewClientPluginOptionsByType(type));
  return p;
}

// Collects the process log while it lives.
class LogCapture {
 public:
  LogCapture() { log::capture_for_tests(&buf_); }
  ~LogCapture() { log::capture_for_tests(nullptr); }
  std::string text() {
    std::lock_guard lk(mu_);
    log::capture_for_tests(nullptr);  // no writer touches buf_ after this returns
    std::string s = buf_;
    log::capture_for_tests(&buf_);
    return s;
  }
  bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string buf_;
};

// The server end of a control connection: the client side is a real
// dispatcher and transporter; this end collects every message it reads.
class ControlPeer {
 public:
  explicit ControlPeer(Runtime& rt, std::size_t pipe_capacity = 64 * 1024, bool read = true) : rt_(rt) {
    auto [a, b] = make_pipe(rt.executor(), pipe_capacity);
    client_ = a;
    server_ = b;
    dispatcher_ = msg::NewDispatcher(client_);
    run_ = dispatcher_->Run(ctx_);
    transporter = msg::NewMessageTransporter(dispatcher_->SendChannel());
    if (read) start_reading();
  }
  ~ControlPeer() {
    ctx_.cancel();
    client_->close();
    server_->close();
    run_.wait_blocking_for(kWaitLimit);
    if (reader_.valid()) reader_.wait_blocking_for(kWaitLimit);
  }

  void start_reading() { reader_ = spawn(rt_.executor(), ctx_, read_loop(this)); }

  // Ends the control connection as a vanished server would.
  void hang_up() {
    server_->close();
    dispatcher_->Done().wait_blocking(kWaitLimit);
  }
  const msg::DispatcherPtr& dispatcher() const { return dispatcher_; }

  std::vector<msg::Message> messages() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  // Waits for `n` messages in all and returns them.
  std::vector<msg::Message> wait_count(std::size_t n) {
    eventually([&] { return count() >= n; });
    return messages();
  }
  // Names of the messages of type T from index `from` on.
  template <class T>
  std::vector<std::string> names(std::size_t from = 0) {
    std::vector<std::string> out;
    auto all = messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (auto* m = std::get_if<T>(&all[i])) out.push_back(m->proxy_name);
    }
    return out;
  }
  // Arrival times of the NewProxy messages for `name`.
  std::vector<TimePoint> new_proxy_times(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<TimePoint> out;
    for (std::size_t i = 0; i < got_.size(); ++i) {
      if (auto* m = std::get_if<msg::NewProxy>(&got_[i]); m && m->proxy_name == name) out.push_back(at_[i]);
    }
    return out;
  }

  msg::MessageTransporterPtr transporter;

 private:
  static asio::awaitable<void> read_loop(ControlPeer* p) {
    for (;;) {
      auto m = co_await msg::ReadMsg(p->server_);
      if (!m) co_return;
      std::lock_guard lk(p->mu_);
      p->got_.push_back(std::move(*m));
      p->at_.push_back(SteadyClock::now());
    }
  }

  Runtime& rt_;
  Context ctx_ = Context::background().with_cancel();
  StreamPtr client_, server_;
  msg::DispatcherPtr dispatcher_;
  Task run_, reader_;
  std::mutex mu_;
  std::vector<msg::Message> got_;
  std::vector<TimePoint> at_;
};

// The manager's periods, shortened for tests.
inline constexpr ManagerTimings kFast{.check_period = std::chrono::milliseconds(20),
                               .resend_after = std::chrono::milliseconds(300),
                               .retry_after = std::chrono::milliseconds(400),
                               .monitor_first_delay = std::chrono::milliseconds(10)};

// A manager on its own runtime, talking to a ControlPeer, with the log
// captured at trace level.
struct ManagerFixture {
  explicit ManagerFixture(ManagerTimings t = kFast, bool read = true, std::size_t pipe_capacity = 64 * 1024)
      : peer(rt, pipe_capacity, read) {
    log::Options o;
    o.level = log::Level::Trace;
    (void)log::init(o);
    common.auth.token = "tok";
    mgr = Manager::New(ctx, rt.executor(), peer.transporter, common, t, log::Logger().with_prefix("run", "sess"));
  }
  ~ManagerFixture() {
    mgr->Close();
    mgr.reset();
    ctx.cancel();
  }
  std::string phase(const std::string& name) {
    auto s = mgr->GetProxyStatus(name);
    return s ? s->Phase : "<absent>";
  }
  bool phase_becomes(const std::string& name, std::string_view want) {
    return eventually([&] { return phase(name) == want; });
  }

  Runtime rt{2};
  LogCapture log;
  Context ctx = Context::background().with_cancel();
  ControlPeer peer;
  config::ClientCommonConfig common;
  ManagerPtr mgr;
};

}  // namespace orb::proxy::test
