// Wrapper: one proxy's registration state machine and its check worker.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "proxy/manager.hpp"

namespace orb::proxy {
namespace {

// Takes the proxy by value, so the coroutine frame keeps it alive for as long as its InWorkConn
// runs.
asio::awaitable<void> serve_work_conn(ProxyPtr p, StreamPtr conn, msg::StartWorkConn m) {
  co_await p->InWorkConn(std::move(conn), std::move(m));
}

}  // namespace

Wrapper::Wrapper(Args a)
    : ctx_(std::move(a.ctx)),
      ex_(std::move(a.ex)),
      common_(std::move(a.common)),
      handler_(std::move(a.handler)),
      transporter_(std::move(a.transporter)),
      timings_(a.timings) {
  const auto& base = a.cfg.GetBaseConfig();
  xl_ = a.xl.with_prefix("proxy", base.name, 10);
  status_.Name = base.name;
  status_.Type = a.cfg.type;
  status_.Phase = kPhaseNew;
  // Moved last, because the lines above still read the name and type from `a.cfg`.
  status_.Cfg = std::move(a.cfg);
}

std::shared_ptr<Wrapper> Wrapper::New(Args a) {
  auto w = std::shared_ptr<Wrapper>(new Wrapper(std::move(a)));
  const auto& base = w->status_.Cfg.GetBaseConfig();
  // A health check is set up only when a check type is named and the backend has a positive local
  // port; otherwise `health_` keeps its initial value.
  if (!base.healthCheck.type.empty() && base.backend.localPort > 0) {
    // Failed until the first good check, so the proxy registers only once
    // its local service answers.
    w->health_ = 1;
    auto addr = join_host_port(base.backend.localIP, static_cast<std::uint16_t>(base.backend.localPort));
    if (auto factory = GetHealthMonitorFactory()) {
      // The callbacks hold only a weak pointer, so the monitor stored in the wrapper does not keep
      // the wrapper alive. A callback that fires after the wrapper is gone does nothing.
      std::weak_ptr<Wrapper> weak = w;
      w->monitor_ = factory(HealthMonitorArgs{
          w->ctx_, w->ex_, w->xl_, base.healthCheck, addr,
          [weak] {
            if (auto s = weak.lock()) s->statusNormalCallback();
          },
          [weak] {
            if (auto s = weak.lock()) s->statusFailedCallback();
          }});
      w->xl_.tracef("enable health check monitor");
    }
    if (!w->monitor_) {
      // Without a monitor the proxy would wait forever for a good check:
      // say so instead.
      w->fatal_ = true;
      w->status_.Phase = kPhaseStartErr;
      w->status_.Err = orb::format("health check [%s] is not available", base.healthCheck.type);
      w->xl_.errorf("%s", w->status_.Err);
    }
  }
  w->pxy_ = NewProxy(w->ctx_, w->xl_, w->status_.Cfg, w->common_, w->transporter_);
  // A fatal error already recorded for the missing monitor is kept, not replaced by this one.
  if (!w->pxy_ && !w->fatal_) {
    w->fatal_ = true;
    w->status_.Phase = kPhaseStartErr;
    w->status_.Err = orb::format("tunnel type [%s] is not supported", w->status_.Type);
    w->xl_.errorf("%s", w->status_.Err);
  }
  return w;
}

void Wrapper::Start() {
  // The worker holds a shared pointer to the wrapper, so the wrapper lives until the worker ends.
  spawn(ex_, ctx_, check_worker(shared_from_this()));
  HealthMonitorPtr m;
  {
    std::shared_lock lk(mu_);
    m = monitor_;
  }
  if (m) m->Start();
}

asio::awaitable<void> Wrapper::check_worker(std::shared_ptr<Wrapper> w) {
  // Never run the first pass inside the caller of Start, which holds the
  // manager lock.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // A health notify does not shorten this first delay, because the loop waits again. Only the
  // timeout, the end of `ctx_`, or Stop setting `wake_` ends it.
  if (w->monitor_) {
    auto first = w->ctx_.with_timeout(w->timings_.monitor_first_delay);
    while (!w->wake_.is_set() && !first.done()) (void)co_await w->wake_.wait(first);
  }
  // Stop (through `wake_.set`) or the end of `ctx_` ends the worker. Between passes it sleeps for
  // `check_period` unless a notify moves the epoch.
  while (!w->wake_.is_set() && !w->ctx_.done()) {
    // Read the epoch before the pass: a poke during the pass then ends the
    // wait below at once.
    auto seen = w->wake_.epoch();
    w->check_pass();
    auto pass = w->ctx_.with_timeout(w->timings_.check_period);
    (void)co_await w->wake_.wait(seen, pass);
  }
}

msg::NewProxy Wrapper::new_proxy_msg() const {
  msg::NewProxy m;
  status_.Cfg.MarshalToMsg(m);
  return m;
}

// Example: health is good and the phase is WaitStart. Once `resend_after` has passed since the
// last NewProxy, that message is sent again. If health turns bad while the phase is Running, a
// CloseProxy is sent and the phase becomes CheckFailed. The next good check then sends NewProxy at
// once.
void Wrapper::check_pass() {
  auto now = SteadyClock::now();
  std::unique_lock lk(mu_);
  // A stopped or fatally failed wrapper sends nothing more.
  if (stopped_ || fatal_) return;
  const auto& phase = status_.Phase;
  if (health_.load() == 0) {
    bool send = phase == kPhaseNew || phase == kPhaseCheckFailed ||
                (phase == kPhaseWaitStart && now > last_send_start_msg_ + timings_.resend_after) ||
                (phase == kPhaseStartErr && now > last_start_err_ + timings_.retry_after);
    if (!send) return;
    xl_.tracef("change status from [%s] to [%s]", phase, kPhaseWaitStart);
    status_.Phase = kPhaseWaitStart;
    last_send_start_msg_ = now;
    (void)handler_(StartProxyPayload{new_proxy_msg()});
  } else if (phase == kPhaseRunning || phase == kPhaseWaitStart) {
    (void)handler_(CloseProxyPayload{msg::CloseProxy{status_.Name}});
    xl_.tracef("change status from [%s] to [%s]", phase, kPhaseCheckFailed);
    status_.Phase = kPhaseCheckFailed;
  }
}

void Wrapper::Stop() {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  // This atomic copy lets `set_health` check for Stop without taking `mu_`.
  stopped_flag_ = true;
  wake_.set();
  if (pxy_) pxy_->Close();
  if (monitor_) monitor_->Stop();
  status_.Phase = kPhaseClosed;
  (void)handler_(CloseProxyPayload{msg::CloseProxy{status_.Name}});
}

Error Wrapper::SetRunningStatus(std::string remote_addr, std::string resp_err) {
  std::unique_lock lk(mu_);
  // Only a reply to a pending NewProxy is accepted. Duplicate or late replies fail here and change
  // nothing.
  if (status_.Phase != kPhaseWaitStart) return make_error("status not wait start, ignore start message");
  status_.RemoteAddr = std::move(remote_addr);
  if (!resp_err.empty()) {
    status_.Phase = kPhaseStartErr;
    status_.Err = resp_err;
    // This timestamp lets `check_pass` send NewProxy again once `retry_after` has passed.
    last_start_err_ = SteadyClock::now();
    return make_error(resp_err);
  }
  // The server has already accepted the proxy, so a local Run failure must tell it to close the
  // proxy again.
  if (auto e = pxy_->Run()) {
    (void)handler_(CloseProxyPayload{msg::CloseProxy{status_.Name}});
    status_.Phase = kPhaseStartErr;
    status_.Err = e.message();
    last_start_err_ = SteadyClock::now();
    return e;
  }
  status_.Phase = kPhaseRunning;
  status_.Err.clear();
  return {};
}

void Wrapper::InWorkConn(StreamPtr work_conn, msg::StartWorkConn m) {
  ProxyPtr p;
  {
    std::shared_lock lk(mu_);
    if (status_.Phase == kPhaseRunning) p = pxy_;
  }
  // Work connections for a proxy that is not Running are closed at once.
  if (!p) {
    work_conn->close();
    return;
  }
  xl_.debugf("start a new work connection for tunnel [%s]", status_.Name);
  auto ex = work_conn->get_executor();
  // The connection is served on its own executor, and the coroutine is tied to the wrapper's
  // context.
  spawn(ex, ctx_, serve_work_conn(std::move(p), std::move(work_conn), std::move(m)));
}

WorkingStatus Wrapper::GetStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

void Wrapper::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::shared_lock lk(mu_);
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

ProxyPtr Wrapper::proxy() const {
  std::shared_lock lk(mu_);
  return pxy_;
}

void Wrapper::set_health(std::uint32_t v, std::string_view text) {
  if (stopped_flag_.load()) return;
  health_.store(v);
  // Wakes `check_worker` so the new health value takes effect without waiting out `check_period`.
  wake_.notify();
  xl_.infof("%s", text);
}

void Wrapper::statusNormalCallback() { set_health(0, "health check success"); }
void Wrapper::statusFailedCallback() { set_health(1, "health check failed"); }

}  // namespace orb::proxy
