// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is
// inlined into a lambda (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "bootstrap/client.hpp"
#include "bootstrap/monitor.hpp"
#include "client/service.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/services.hpp"
#include "runtime/settings.hpp"
#include "runtime/status.hpp"

// POSIX process environment, read by process_env when the log target is resolved.
extern char** environ;

namespace orb::runtime {
namespace {

// Fixed user text RunDesktop returns when the queued error classifies as authentication.
constexpr const char* kAuthResult = "账号或密码错误，或登录已失效，请重新登录";
// Fixed user text for every other session failure that carries no known service text.
constexpr const char* kNetworkResult = "连接失败，请检查网络后重试";
// Used when a snapshot that keeps the running services carries a blank credential, which they
// cannot be switched to.
constexpr const char* kMissingCapability = "远程配置响应缺少运行凭据";
// Poll interval the monitor starts with; also the retry seconds shown until an apply computes a
// new value.
constexpr std::chrono::seconds kDefaultInterval{10};
// Bounds on the wait for the services at the end of a session; a service
// still running after the first one is cancelled outright.
constexpr std::chrono::seconds kCloseWait{5};
// Upper bound on the status monitor's wait while the fast window set by poke_status_monitor is
// open.
constexpr Duration kFastPass = std::chrono::milliseconds(100);

// A fetch the service rejected with a code that has a user text of its
// own. Its message is the class text; it wraps the classified error, so
// the class stays recognisable.
class KnownCodeError : public ErrorImpl {
 public:
  KnownCodeError(Error classified, std::string text) : classified_(std::move(classified)), text_(std::move(text)) {}
  std::string message() const override { return classified_.message(); }
  std::vector<Error> unwrap() const override { return {classified_}; }
  // Read by RunDesktop through as<KnownCodeError> and returned as the session's result text.
  const std::string& text() const { return text_; }

 private:
  Error classified_;
  std::string text_;
};

// Entries without '=' are skipped, and a repeated name keeps its first value because map emplace
// does not overwrite.
std::map<std::string, std::string> process_env() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

using client::ServicePtr;

// One login's life. The fetch/apply monitor, the status monitor and one task per tunnel service
// all run on ex_. They share the service set under mu_ and report through cb_ until finish closes
// the gate.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Ptr = std::shared_ptr<Session>;

  // svc_ctx_ derives from background, not from ctx, so cancelling the session stops the monitors
  // while the services keep running until finish has closed them gracefully.
  Session(asio::any_io_executor ex, Context ctx, StatusCallback cb, RunOptions opts, std::string account,
          std::string password, std::shared_ptr<bootstrap::Client> client)
      : ex_(std::move(ex)),
        ctx_(std::move(ctx)),
        svc_ctx_(Context::background().with_cancel()),
        cb_(std::move(cb)),
        opts_(std::move(opts)),
        account_(std::move(account)),
        password_(std::move(password)),
        client_(std::move(client)) {}

  // --- the session's end -------------------------------------------------

  void offer_error(Error err) {
    {
      std::lock_guard lk(err_mu_);
      // The first error wins and later ones are dropped, but every offer still wakes RunDesktop
      // through ended_.
      if (!err_) err_ = std::move(err);
    }
    ended_.set();
  }
  // May be empty: ended_ is also set when the caller's context ends.
  Error queued_error() {
    std::lock_guard lk(err_mu_);
    return err_;
  }
  Waiter& ended() { return ended_; }
  const Context& ctx() const { return ctx_; }

  // The first record is emitted before either task is spawned, so it always arrives first.
  void start(Ptr self) {
    emit("syncing", "正在认证并同步配置", "", 0, 0, nullptr);
    monitor_task_ = spawn(ex_, ctx_, run_monitor(self));
    status_task_ = spawn(ex_, ctx_, run_status_monitor(self));
  }

  // Cancels the session, waits for the monitor, closes every service and
  // waits for every task; no record is delivered afterwards.
  void finish() {
    // Cancelling ctx_ stops both monitors. The fetch monitor is awaited first, so no apply can
    // install a new set after the set is taken below.
    ctx_.cancel();
    monitor_task_.wait_blocking();
    std::vector<ServicePtr> taken;
    {
      std::lock_guard lk(mu_);
      // Swapping leaves services_ empty, so is_current sees every service as retired and their
      // exit errors are only logged.
      taken.swap(services_);
    }
    for (auto& s : taken) s->GracefulClose(opts_.close_pause);
    // Awaited after the closes, so the status monitor cannot see a half-closed set.
    status_task_.wait_blocking();
    std::vector<Task> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks = tasks_;
    }
    bool all = true;
    // Each task gets its own wait of up to kCloseWait, and the wait is evaluated before && so one
    // timeout does not skip the rest. E.g. three tasks with the second stuck take up to 5 s on it,
    // then the third is still waited on.
    for (auto& t : tasks) all = t.wait_blocking_for(kCloseWait) && all;
    if (!all) {
      log::warnf("desktop session: a service did not stop within %d s, cancelling it", static_cast<int>(kCloseWait.count()));
      // Cancelling the service context cuts stuck services off; the second round waits once more
      // and its outcome is not checked.
      svc_ctx_.cancel();
      for (auto& t : tasks) t.wait_blocking_for(kCloseWait);
    }
    // Cancelled in every case, so no service context outlives the session.
    svc_ctx_.cancel();
    // The exclusive lock waits out any deliver in progress. Once open_ is false no callback runs,
    // which is what lets RunDesktop return with no record pending.
    std::unique_lock gate(emit_mu_);
    open_ = false;
  }

 private:
  // --- records -------------------------------------------------------------

  void deliver(DesktopStatus st) {
    // The shared lock lets several tasks call cb_ at once, while finish's exclusive lock blocks
    // until they are done; mu_ is never held here.
    std::shared_lock gate(emit_mu_);
    if (open_) cb_(std::move(st));
  }

  void emit(std::string state, std::string message, std::string log_text, int services, int tunnels,
            const ConnectionSnapshot* snap) {
    DesktopStatus st;
    // The log line falls back to the message when no separate log text is given.
    st.Log = formatDesktopLog(state, log_text.empty() ? message : log_text);
    st.State = std::move(state);
    st.Message = std::move(message);
    st.Services = services;
    st.TunnelCount = tunnels;
    if (snap) {
      st.Nodes = snap->nodes;
      st.TunnelStates = snap->tunnels;
    }
    deliver(std::move(st));
  }

  // A log-only record: state, message and counts stay at their defaults.
  void emit_work_conn(const std::string& node, const std::string& proxy) {
    DesktopStatus st;
    st.Log = formatDesktopLog("connected", desktopWorkConnLog(node, proxy));
    deliver(std::move(st));
  }

  // The status views' picture of copied lists.
  static std::vector<NodeView> views_of(const std::vector<ServicePtr>& svcs, const std::vector<ServiceConfig>& cfgs) {
    std::vector<NodeView> out;
    for (std::size_t i = 0; i < cfgs.size(); ++i) {
      NodeView v;
      v.name = desktopNodeName(&cfgs[i].common, static_cast<int>(i) + 1);
      v.reconnecting = i >= svcs.size() || !svcs[i] || svcs[i]->IsReconnecting();
      for (const auto& p : cfgs[i].proxies)
        if (p) v.proxies.push_back(p.GetBaseConfig().name);
      for (const auto& vis : cfgs[i].visitors)
        if (vis) v.visitors.push_back(vis.GetBaseConfig().name);
      out.push_back(std::move(v));
    }
    return out;
  }
  // The function owns its copy of the list, so it can be used after mu_ is released. The first
  // service that knows the name answers, with the remote address when running and the error text
  // otherwise. An empty phase means no service knows it.
  static PhaseLookup lookup_of(std::vector<ServicePtr> svcs) {
    return [svcs = std::move(svcs)](const std::string& name) -> ProxyPhase {
      for (const auto& s : svcs) {
        if (!s) continue;
        if (auto st = s->getProxyStatus(name)) {
          const bool running = st->Phase == proxy::kPhaseRunning;
          return {st->Phase, std::string(trim_space(running ? st->RemoteAddr : st->Err))};
        }
      }
      return {};
    };
  }
  // Copies under mu_, so status code can query services and emit without holding the lock.
  std::pair<std::vector<ServicePtr>, std::vector<ServiceConfig>> copy_lists() {
    std::lock_guard lk(mu_);
    return {services_, configs_};
  }

  int retry_seconds() const { return retry_seconds_.load(); }

  // --- fetch and apply -----------------------------------------------------

  static asio::awaitable<void> run_monitor(Ptr self) {
    bootstrap::FetchFunc fetch = [self](Context c) { return fetch_step(self, std::move(c)); };
    bootstrap::ApplyFunc apply = [self](bootstrap::Config cfg) { return apply_step(self, std::move(cfg)); };
    Error err = co_await bootstrap::Monitor(self->ctx_, kDefaultInterval, std::move(fetch), std::move(apply));
    // Cancellation, or any error after the session was stopped, is not a failure; anything else
    // ends the session.
    if (err && !is_canceled(err) && !self->ctx_.done()) self->offer_error(err);
  }

  static asio::awaitable<Result<bootstrap::Config>> fetch_step(Ptr self, Context ctx) {
    bootstrap::Credentials creds;
    {
      std::lock_guard lk(self->cred_mu_);
      // Credentials are copied under cred_mu_, so no lock is held across the await.
      creds = {self->account_, self->password_};
    }
    auto fetched = co_await self->client_->Fetch(ctx, creds);
    if (!fetched) {
      // A stop is not a failure: nothing to report.
      if (ctx.done()) co_return fetched.error();
      const Error& raw = fetched.error();
      Error classified;
      std::string class_text;
      // Only the class of raw is carried forward; the returned message is one of three fixed
      // texts, so the raw message reaches only the log.
      if (bootstrap::IsAuthentication(raw)) {
        class_text = "账号认证失败";
        classified = bootstrap::Authentication(make_error(class_text));
      } else if (bootstrap::IsRetryable(raw)) {
        class_text = "配置同步暂时不可用";
        classified = bootstrap::Retryable(make_error(class_text));
      } else {
        class_text = "配置同步失败";
        classified = make_error(class_text);
      }
      // A rejection the service explains with a known code is shown in
      // its own words rather than as a generic failure.
      auto known = knownCodeTextOf(raw);
      // The password is stripped from the raw message before it is logged.
      log::warnf("desktop session: configuration fetch failed: %s", sanitizeText(raw.message(), creds.Password));
      // The shown reason is the known-code text if there is one, else the class text, together
      // with the seconds until the next try.
      self->emit("sync-error", "配置同步失败；如已有有效配置则继续运行",
                 desktopSyncErrorLog(known ? *known : class_text, self->retry_seconds()), 0, 0, nullptr);
      // Wrapped after the record is sent, so the returned error keeps its class and also carries
      // the service's text for RunDesktop.
      if (known) classified = make_error_of<KnownCodeError>(classified, std::string(*known));
      co_return classified;
    }
    // Once a set has been applied, each successful poll reports any change in service count,
    // tunnel count or phases since the last record, even before apply runs.
    auto [svcs, cfgs] = self->copy_lists();
    bool applied;
    {
      std::lock_guard lk(self->mu_);
      applied = self->has_applied_;
    }
    if (applied) {
      auto views = views_of(svcs, cfgs);
      auto lookup = lookup_of(svcs);
      const int n = static_cast<int>(svcs.size()), t = desktopTunnelTotal(views);
      auto summary = desktopTunnelPhaseSummary(views, lookup);
      auto sig = desktopStepSignature(n, t, summary);
      // Only the signature is compared; an equal one sends nothing.
      if (sig != self->status_signature_) {
        self->status_signature_ = sig;
        auto snap = desktopConnectionStatuses(views, lookup);
        self->emit("configured", "配置同步状态有变化；隧道在线状态以实际代理状态为准",
                   desktopSyncedLog(n, t, summary, self->retry_seconds()), n, t, &snap);
        // Makes the status monitor forget its own signature and send its view again at the next
        // pass.
        self->resend_status_ = true;
      }
    }
    co_return std::move(*fetched);
  }

  static asio::awaitable<Error> apply_step(Ptr self, bootstrap::Config snap) {
    // Services come first, then the endpoint commit; a failure at either returns before the
    // interval and the record below.
    if (auto e = self->apply_snapshot(snap)) co_return e;
    if (auto e = self->client_->CommitBootstrapEndpoint(snap))
      co_return self->on_apply_error(errorf("远程引导地址未能安全应用: %w", e));

    // The poll interval the monitor runs with from now on, for the texts
    // that name it.
    if (auto iv = bootstrap::SnapshotInterval(self->interval_, snap)) self->interval_ = *iv;
    // Whole seconds of the next interval feed the texts; duration_cast truncates, so 1500 ms shows
    // as 1.
    auto next = bootstrap::nextPollInterval(self->interval_, snap);
    self->retry_seconds_ = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(next).count());

    auto [svcs, cfgs] = self->copy_lists();
    auto views = views_of(svcs, cfgs);
    auto lookup = lookup_of(svcs);
    const int n = static_cast<int>(svcs.size()), t = desktopTunnelTotal(views);
    auto summary = desktopTunnelPhaseSummary(views, lookup);
    // Resets the signature, so the next fetch compares against what this record shows.
    self->status_signature_ = desktopStepSignature(n, t, summary);
    auto snapshot = desktopConnectionStatuses(views, lookup);
    self->emit("configured", "配置已同步；服务正在连接或重连，隧道在线状态尚未核验",
               desktopConfiguredLog(n, t, summary.lines, self->retry_seconds()), n, t, &snapshot);
    // The window now shows "connecting"; the status monitor puts the real
    // picture back at its next pass even if nothing changed meanwhile.
    self->resend_status_ = true;
    // Opens the fast window and wakes the status monitor now rather than after its period.
    self->poke_status_monitor();
    co_return Error{};
  }

  // Before any snapshot has applied, the error is returned as is. Later failures are shown as
  // degraded and replaced by ErrSnapshotNotApplied while the previous set keeps running.
  Error on_apply_error(Error err) {
    bool applied;
    {
      std::lock_guard lk(mu_);
      applied = has_applied_;
    }
    std::string pw;
    {
      std::lock_guard lk(cred_mu_);
      pw = password_;
    }
    if (!applied) {
      log::errorf("desktop session: configuration could not be applied: %s", sanitizeText(err.message(), pw));
      return err;
    }
    // Sanitised with the password before it joins the user-visible line; an empty message leaves
    // the line without its suffix.
    std::string text(trim_space(sanitize(err, pw).message()));
    std::string line = "配置更新失败，继续运行上一次有效配置并等待下次同步";
    if (!text.empty()) line += "：" + text;
    emit("degraded", "配置更新失败，继续运行上一次有效配置", line, 0, 0, nullptr);
    return bootstrap::ErrSnapshotNotApplied();
  }

  // Each path that succeeds records last_key_ and has_applied_ under mu_, so the next snapshot is
  // compared against it.
  Error apply_snapshot(const bootstrap::Config& snap) {
    const std::string key = bootstrap::ChangeKey(snap);
    const std::string cap(trim_space(snap.RuntimeCapability));
    {
      std::unique_lock lk(mu_);
      if (has_applied_ && key == last_key_) {
        // Only the credential is new. With no service running nothing
        // needs one, so a missing credential is no failure then.
        if (services_.empty()) return {};
        if (cap.empty()) {
          // Unlocked before on_apply_error, which takes mu_ itself; holding the non-recursive
          // mutex there would deadlock.
          lk.unlock();
          return on_apply_error(make_error(kMissingCapability));
        }
        for (auto& s : services_) {
          if (auto e = s->UpdateRuntimeCapability(cap)) {
            lk.unlock();
            return on_apply_error(e);
          }
        }
        // last_key_ already equals key here, so nothing needs recording.
        return {};
      }
    }
    auto texts = bootstrap::Contents(snap);
    bool blank = true;
    // Blank means every text is empty after trimming; an empty list also counts, because the loop
    // never runs.
    for (const auto& t : texts) blank = blank && trim_space(t).empty();
    if (blank) {
      std::vector<ServicePtr> old;
      {
        std::lock_guard lk(mu_);
        old.swap(services_);
        configs_.clear();
        last_key_ = key;
        has_applied_ = true;
      }
      // Closed after mu_ is released, so the close does not hold up other users of the set.
      for (auto& s : old) s->GracefulClose(opts_.close_pause);
      return {};
    }
    auto cfgs = serviceConfigsFromContents(texts);
    if (!cfgs) return on_apply_error(cfgs.error());
    // A blank credential fails here for every non-blank snapshot, before any service is touched.
    if (auto e = applyBootstrapCredential(*cfgs, snap.RuntimeCapability)) return on_apply_error(e);
    {
      std::unique_lock lk(mu_);
      // The in-place path compares against configs_; on the first apply that list is empty, so
      // sameBootstrapConnections returns false and a new set is built.
      if (cfgs->size() == services_.size() && sameBootstrapConnections(configs_, *cfgs)) {
        if (cap.empty()) {
          lk.unlock();
          return on_apply_error(make_error(kMissingCapability));
        }
        if (auto e = update_configurers(services_, configs_, *cfgs)) {
          lk.unlock();
          return on_apply_error(e);
        }
        for (auto& s : services_) {
          if (auto e = s->UpdateRuntimeCapability(cap)) {
            lk.unlock();
            return on_apply_error(e);
          }
        }
        // configs_ is replaced only after every service accepted its lists and credential.
        configs_ = std::move(*cfgs);
        last_key_ = key;
        has_applied_ = true;
        return {};
      }
    }
    // Built before the old set is touched, so a build failure leaves the running set and the
    // recorded key as they were.
    auto created = new_services(*cfgs);
    if (!created) return on_apply_error(created.error());
    std::vector<ServicePtr> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(services_, *created);
      configs_ = std::move(*cfgs);
      last_key_ = key;
      has_applied_ = true;
    }
    for (auto& s : old) s->GracefulClose(opts_.close_pause);
    // Started only after the new set is current, so is_current holds for them from their first
    // error.
    for (auto& s : *created) start_service(s);
    return {};
  }

  // On a failure at node i, nodes i down to 0 get their old lists back; restore errors are logged,
  // and the first error is returned. E.g. failing at i=2 rolls back nodes 2, 1 and 0.
  static Error update_configurers(const std::vector<ServicePtr>& svcs, const std::vector<ServiceConfig>& old_cfgs,
                                  const std::vector<ServiceConfig>& new_cfgs) {
    if (svcs.size() != old_cfgs.size() || svcs.size() != new_cfgs.size())
      return make_error("远程配置服务集合发生变化");
    for (std::size_t i = 0; i < svcs.size(); ++i) {
      if (auto e = svcs[i]->UpdateAllConfigurer(new_cfgs[i].proxies, new_cfgs[i].visitors)) {
        // j starts at i+1 and is decremented before use, so the loop visits i..0 without unsigned
        // wrap-around.
        for (std::size_t j = i + 1; j-- > 0;) {
          if (auto re = svcs[j]->UpdateAllConfigurer(old_cfgs[j].proxies, old_cfgs[j].visitors))
            log::warnf("恢复 RIZU 上一版隧道配置失败: %v", re);
        }
        return e;
      }
    }
    return {};
  }

  Result<std::vector<ServicePtr>> new_services(const std::vector<ServiceConfig>& cfgs) {
    if (cfgs.empty()) return make_error("rizu client configuration is missing");
    // The first node's log section sets the process log; a refused `to` still applies the level
    // and other options, with console output.
    if (auto target = desktopLogTarget(cfgs.front().common.log, process_env()); target) {
      if (auto e = log::init(target->options)) log::warnf("desktop session: log settings not applied: %v", e);
      if (target->refused) log::warnf("desktop session: %v", target->refused);
    } else {
      log::warnf("desktop session: log settings not applied: %v", target.error());
    }
    // Services hold only a weak reference, so they never keep the session alive, and a
    // work-connection callback after the session is gone does nothing.
    std::weak_ptr<Session> weak = weak_from_this();
    std::vector<ServicePtr> out;
    for (std::size_t i = 0; i < cfgs.size(); ++i) {
      client::ServiceOptions o;
      o.common = cfgs[i].common;
      o.proxyCfgs = cfgs[i].proxies;
      o.visitorCfgs = cfgs[i].visitors;
      o.executor = ex_;
      std::string node = desktopNodeName(&cfgs[i].common, static_cast<int>(i) + 1);
      o.onWorkConn = [weak, node](const std::string& proxy_name) {
        if (auto self = weak.lock()) self->emit_work_conn(node, proxy_name);
      };
      auto svc = client::Service::NewService(std::move(o));
      // The first build failure drops the services made so far and returns its error.
      if (!svc) return svc.error();
      out.push_back(*svc);
    }
    return out;
  }

  void start_service(ServicePtr svc) {
    // Runs under svc_ctx_, not ctx_, so ending the session does not cancel services before finish
    // closes them.
    auto task = spawn(ex_, svc_ctx_, run_service(shared_from_this(), std::move(svc)));
    std::lock_guard lk(tasks_mu_);
    // Finished tasks are dropped as new ones come, so a long session with
    // many replaced sets keeps only what still runs.
    std::erase_if(tasks_, [](const Task& t) { return t.done(); });
    tasks_.push_back(std::move(task));
  }

  // Only a service of the current set can end the session. One that was
  // retired (replaced, emptied, or the session is ending) may fail on its
  // way out, typically a first login cut short by the close, whose error
  // no longer reads as a cancellation.
  bool is_current(const ServicePtr& svc) {
    std::lock_guard lk(mu_);
    // Compared by pointer identity against the current set.
    return std::find(services_.begin(), services_.end(), svc) != services_.end();
  }

  static asio::awaitable<void> run_service(Ptr self, ServicePtr svc) {
    Error err = co_await svc->Run(self->svc_ctx_);
    if (!err || is_canceled(err)) co_return;
    // Checked after Run returns, because the set may have been replaced while it ran.
    if (self->ctx_.done() || !self->is_current(svc)) {
      log::debugf("desktop session: a retired tunnel service ended: %v", err);
      co_return;
    }
    log::errorf("desktop session: a tunnel service ended: %v", err);
    self->offer_error(err);
  }

  // --- the status monitor --------------------------------------------------

  // A pass every 3 s; right after an apply, passes every 100 ms for the
  // next 3 s, so tunnels that come up at once show as online at once
  // rather than at the next tick. Records come only from changes either way.
  static asio::awaitable<void> run_status_monitor(Ptr self) {
    // Kept across passes; it decides whether a pass yields a record.
    TransitionTracker tracker;
    for (;;) {
      auto seen = self->poke_.epoch();
      Duration wait = self->opts_.status_period;
      // With the default 3 s period, the wait drops to 100 ms for 3 s after an apply, about 30
      // passes.
      if (SteadyClock::now() < self->fast_until_.load()) wait = std::min(wait, kFastPass);
      (void)co_await self->poke_.wait(seen, self->ctx_.with_timeout(wait));
      // A timeout and a poke both lead to a pass; only ctx_ ending stops the loop.
      if (self->ctx_.done()) co_return;
      auto [svcs, cfgs] = self->copy_lists();
      // With no services there is nothing to report, and the loop keeps waiting.
      if (svcs.empty()) continue;
      // exchange clears the request as it reads it, so one request forces exactly one resend.
      if (self->resend_status_.exchange(false)) tracker.forget_signature();
      auto views = views_of(svcs, cfgs);
      auto lookup = lookup_of(svcs);
      auto rec = tracker.pass(views, lookup);
      if (!rec) continue;
      std::string lines;
      for (const auto& l : rec->lines) lines += (lines.empty() ? "" : "\n") + l;
      auto snap = desktopConnectionStatuses(views, lookup);
      self->emit(rec->state, rec->message, lines, static_cast<int>(svcs.size()), desktopTunnelTotal(views), &snap);
    }
  }

  // After an apply: look closely for a while.
  void poke_status_monitor() {
    // The fast window lasts one status period from now.
    fast_until_ = SteadyClock::now() + opts_.status_period;
    poke_.notify();
  }

  asio::any_io_executor ex_;
  Context ctx_;      // the session's; ends the monitors
  Context svc_ctx_;  // the services'; they are closed gracefully first
  StatusCallback cb_;
  RunOptions opts_;

  // Guards account_ and password_, read by the fetch step and by apply error handling.
  std::mutex cred_mu_;
  std::string account_;
  std::string password_;
  std::shared_ptr<bootstrap::Client> client_;

  // The session mutex: the service set.
  std::mutex mu_;
  // Service i runs configs_[i]; the two lists are replaced together under mu_.
  std::vector<ServicePtr> services_;
  std::vector<ServiceConfig> configs_;
  std::string last_key_;
  bool has_applied_ = false;

  // Monitor task only.
  std::string status_signature_;
  Duration interval_ = kDefaultInterval;
  std::atomic<int> retry_seconds_{static_cast<int>(kDefaultInterval.count())};
  std::atomic<bool> resend_status_{false};
  // Written by apply, read by the status monitor's task.
  std::atomic<TimePoint> fast_until_{TimePoint{}};
  Waiter poke_;

  std::mutex err_mu_;
  Error err_;
  // Set by offer_error or by the caller's context ending; RunDesktop blocks on it.
  Waiter ended_;

  Task monitor_task_;
  Task status_task_;
  std::mutex tasks_mu_;
  // Service tasks, pruned of finished ones in start_service and waited on in finish.
  std::vector<Task> tasks_;

  std::shared_mutex emit_mu_;
  // Guarded by emit_mu_; once false, deliver drops every record.
  bool open_ = true;
};

}  // namespace

// Blocks until the session ends, then maps the queued error to a user text; an end through the
// caller's context returns an empty error.
Error RunDesktop(const Context& ctx, std::string account, std::string password, StatusCallback status,
                 RunOptions opts) {
  if (!status) return make_error("桌面运行时需要取消上下文和状态回调");
  std::string endpoint = opts.endpoint.empty() ? std::string(defaultBootstrapEndpoint()) : opts.endpoint;
  std::optional<http::Options> http;
  if (!opts.ca_file.empty()) {
    http.emplace();
    http->extra_ca_file = opts.ca_file;
  }
  // Built before the runtime exists, so a client failure returns without starting any thread.
  auto client = bootstrap::NewClient(endpoint, std::move(http), opts.request_timeout, "");
  if (!client) {
    log::errorf("desktop session: configuration client: %v", client.error());
    return make_error("无法初始化配置连接");
  }

  // Two threads run every coroutine of the session.
  Runtime rt(2);
  Error result;
  {
    // Scoped so the session and the context registration are released before the runtime stops.
    auto session = std::make_shared<Session>(rt.executor(), ctx.with_cancel(), std::move(status), std::move(opts),
                                             std::move(account), std::move(password), std::move(*client));
    // Wakes the wait below when the caller's context ends; the registration lives until the end of
    // the block.
    auto reg = ctx.on_done([ended = session->ended()]() mutable { ended.set(); });
    session->start(session);
    session->ended().wait_blocking();
    // Read before finish, so errors offered while closing cannot change the result.
    Error err = session->queued_error();
    session->finish();
    // When the caller's context has ended, the result is success even if an error was queued.
    if (err && !ctx.done()) {
      if (auto* known = as<KnownCodeError>(err)) result = make_error(known->text());
      else if (bootstrap::IsAuthentication(err)) result = make_error(kAuthResult);
      else result = make_error(kNetworkResult);
    }
  }
  rt.stop();
  return result;
}

}  // namespace orb::runtime
