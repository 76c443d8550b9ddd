// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/service.hpp"

#include <algorithm>
#include <mutex>

#include "client/backoff.hpp"
#include "msg/codec.hpp"
#include "plugin/plugin.hpp"
#include "proxy/health.hpp"

#ifndef ORB_VERSION
#error "ORB_VERSION must be defined by the build"
#endif

namespace orb::client {

namespace {

// The build target in the naming the server expects.
constexpr const char* kOS = "linux";
#if defined(__x86_64__)
// Picked from the compiler's predefined target macro; any other architecture stops the build at
// the #error below.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
#error "unknown build target architecture"
#endif

// Whole seconds since the Unix epoch from the wall clock (the duration cast truncates), used as
// the Login timestamp.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// `login` passes `runID_` here, which is empty until the first LoginResp and afterwards holds the
// id from the previous login.
msg::Login BuildLogin(const config::ClientCommonConfig& common, std::string run_id, std::string credential,
                      const std::optional<msg::ClientSpec>& spec) {
  msg::Login m;
  m.version = ORB_VERSION;
  m.os = kOS;
  m.arch = kArch;
  m.user = common.user;
  m.timestamp = unix_now();
  m.run_id = std::move(run_id);
  m.metas = common.metadatas;
  m.credential = std::move(credential);
  m.client_spec = spec;
  m.pool_count = common.transport.poolCount;
  return m;
}

// `opts.common` is dereferenced without a check because `NewService` emplaces it first;
// `runtimeCapability_` can be seeded from `common_` because `common_` is declared, and so
// initialised, before it.
Service::Service(ServiceOptions opts, auth::SetterPtr setter)
    : authSetter_(std::move(setter)),
      common_(std::move(*opts.common)),
      runtimeCapability_(common_.RuntimeCapability),
      proxyCfgs_(std::move(opts.proxyCfgs)),
      visitorCfgs_(std::move(opts.visitorCfgs)),
      clientSpec_(std::move(opts.clientSpec)),
      connectorCreator_(std::move(opts.connectorCreator)),
      handleWorkConnCb_(std::move(opts.handleWorkConnCb)),
      onWorkConn_(std::move(opts.onWorkConn)),
      ex_(std::move(opts.executor)),
      xl_(std::move(opts.logger)),
      timings_(opts.timings) {}

// The admin server goes first, so its hooks (which capture `this`) are detached before any member
// is destroyed; the session gets the immediate `Close` because a destructor cannot await a pause.
Service::~Service() {
  close_admin();
  if (ctl_) ctl_->Close();
}

Result<ServicePtr> Service::NewService(ServiceOptions opts) {
  // Once per process, before any proxy exists: proxies with a health check
  // get their monitor, proxies naming a plugin find it.
  static std::once_flag start_up;
  static Error plugins_err;
  // The result is kept in a static, so after one failed plugin registration every later
  // `NewService` in the process returns that same error without trying again.
  std::call_once(start_up, [] {
    proxy::InstallHealthMonitor();
    plugins_err = plugin::RegisterPlugins();
  });
  if (plugins_err) return plugins_err;
  if (!opts.executor) return make_error("service needs an executor");
  // Without a common configuration the defaults are used; `Complete` then fills every unset field,
  // and its error (e.g. an unreadable token file) fails creation.
  if (!opts.common) opts.common.emplace();
  if (auto e = opts.common->Complete()) return e;
  std::unique_ptr<AdminServer> admin;
  if (opts.common->webServer.port > 0) {
    auto a = AdminServer::New(opts.common->webServer, opts.common->serverAddr, opts.logger);
    if (!a) return a.error();
    admin = std::move(*a);
  }
  auto setter = auth::NewAuthSetter(opts.common->auth);
  if (!setter) return setter.error();
  // The default creator copies the logger and is called once per login with that login's context,
  // so each login gets a fresh connector.
  if (!opts.connectorCreator) {
    // Each service resolves the server's name through its own dnsServer.
    opts.connectorCreator = [logger = opts.logger](Context ctx, const config::ClientCommonConfig& cfg) {
      return NewConnector(std::move(ctx), cfg, logger, transport::Resolver(cfg.dnsServer));
    };
  }
  // The virtual network is built here once it exists.
  auto svc = ServicePtr(new Service(std::move(opts), std::move(*setter)));
  // Attached only after the Service exists, because the hooks capture its `this`.
  if (admin) svc->attach_admin(std::move(admin));
  return svc;
}

asio::awaitable<Error> Service::Run(Context parent) {
  auto self = shared_from_this();
  // A child of `parent`, so `GracefulClose` can cancel the service alone; a stop requested before
  // `Run` cancels it at once, and the login loop then ends without connecting.
  Context ctx = parent.with_cancel();
  {
    std::unique_lock lk(ctl_mu_);
    ctx_ = ctx;
    if (stop_requested_) ctx.cancel();
    if (webServer_) xl_.infof("admin server listen on %s", webServer_->Address());
  }
  bool fail_exit;
  {
    std::shared_lock lk(cfg_mu_);
    fail_exit = common_.loginFailExit.value_or(true);
  }
  // Once this returns, only `current()` being non-null tells a successful login apart from a stop
  // or a fail-exit cancellation.
  co_await login_loop(ctx, std::chrono::seconds(10), fail_exit);

  if (current()) {
    auto reconnect = spawn(ex_, ctx, reconnect_loop(self, ctx));
    co_await ctx.wait();
    // Stop: take the session out first so that readers never wait on the
    // graceful pause, then close it.
    ControlPtr ctl;
    Duration pause;
    {
      std::unique_lock lk(ctl_mu_);
      ctl = std::move(ctl_);
      ctl_.reset();
      pause = graceful_shutdown_;
    }
    if (ctl) co_await ctl->GracefulClose(pause);
    // The reconnect task must finish before the late-session check, or a login could still install
    // a session after it.
    co_await reconnect.wait();
    // A login that finished while we stopped installed a session of its own.
    ControlPtr late;
    {
      std::unique_lock lk(ctl_mu_);
      late = std::move(ctl_);
      ctl_.reset();
    }
    // A late session gets no graceful pause: the stop has already been served.
    if (late) late->Close();
    close_admin();
    co_return Error{};
  }
  close_admin();
  Error cause;
  {
    std::shared_lock lk(ctl_mu_);
    cause = cancel_err_;
  }
  // No recorded login failure means an outside stop, reported as the context's error (or
  // canceled); a recorded one is wrapped in `kLoginFailExitText`.
  if (!cause) co_return ctx.err() ? ctx.err() : errs::canceled();
  co_return errorf(kLoginFailExitText, cause);
}

asio::awaitable<void> Service::login_loop(Context ctx, Duration max_delay, bool fail_exit) {
  auto manager = std::shared_ptr<BackoffManager>(NewFastBackoffManager(FastBackoffOptions{
      .Duration = std::chrono::seconds(1), .Factor = 2, .Jitter = 0.1, .MaxDuration = max_delay}));
  auto self = shared_from_this();
  // Each attempt holds `self`, so the service stays alive while the backoff loop runs.
  Attempt attempt = [self, ctx, fail_exit]() { return login_attempt(self, ctx, fail_exit); };
  co_await BackoffUntil(std::move(attempt), manager, true, ctx);
}

asio::awaitable<std::pair<bool, Error>> Service::login_attempt(Ptr self, Context ctx, bool fail_exit) {
  if (auto e = ctx.err()) co_return std::pair{false, e};
  self->xl_.infof("正在连接服务端…");
  auto logged = co_await self->login(ctx);
  if (!logged) {
    self->xl_.warnf("连接服务端失败：%v，稍后自动重试", logged.error());
    // Only the first failure is kept as the cause; cancelling `ctx` ends the login loop, and `Run`
    // then reports that cause.
    if (fail_exit) {
      {
        std::unique_lock lk(self->ctl_mu_);
        if (!self->cancel_err_) self->cancel_err_ = logged.error();
      }
      ctx.cancel();
    }
    co_return std::pair{false, logged.error()};
  }

  std::vector<config::TypedProxyConfig> proxies;
  std::vector<config::TypedVisitorConfig> visitors;
  SessionContext sc;
  {
    std::shared_lock lk(self->cfg_mu_);
    proxies = self->proxyCfgs_;
    visitors = self->visitorCfgs_;
    sc.Common = self->common_;
  }
  sc.RunID = self->runID_;
  sc.Conn = logged->conn;
  // The control stream goes unencrypted only for a client spec of type "ssh-tunnel"; every other
  // login, including one without a spec, is wrapped.
  sc.ConnEncrypted = !(self->clientSpec_ && self->clientSpec_->type == "ssh-tunnel");
  sc.AuthSetter = self->authSetter_;
  sc.Connector = logged->connector;
  auto ctl = Control::New(self->ex_, self->xl_, std::move(sc), self->timings_.manager);
  // `Control` was never built, so it never took ownership: the stream and connector must be closed
  // here.
  if (!ctl) {
    logged->conn->close();
    logged->connector->Close();
    self->xl_.errorf("new control error: %v", ctl.error());
    co_return std::pair{false, ctl.error()};
  }
  auto c = *ctl;
  if (self->handleWorkConnCb_) c->pm()->SetInWorkConnCallback(self->handleWorkConnCb_);
  c->SetWorkConnCallback(self->onWorkConn_);
  c->Run(std::move(proxies), std::move(visitors));

  // `ctl_mu_` is taken before `cfg_mu_`, following the lock order. The lists are read again
  // because an update stored between the first copy and this swap still found the old (or no)
  // session and so never reached `c`.
  ControlPtr old;
  {
    std::unique_lock lk(self->ctl_mu_);
    old = std::move(self->ctl_);
    self->ctl_ = c;
    // An update that arrived during the login must not be lost.
    std::shared_lock clk(self->cfg_mu_);
    proxies = self->proxyCfgs_;
    visitors = self->visitorCfgs_;
  }
  if (auto e = c->UpdateAllConfigurer(std::move(proxies), std::move(visitors)))
    self->xl_.errorf("刷新控制连接的最新隧道配置失败：%v", e);
  // The old session is closed only after the new one is installed, and outside the lock.
  if (old) old->Close();
  co_return std::pair{true, Error{}};
}

asio::awaitable<Result<Service::Logged>> Service::login(Context ctx) {
  config::ClientCommonConfig common;
  std::string credential;
  {
    std::shared_lock lk(cfg_mu_);
    common = common_;
    credential = runtimeCapability_;
  }
  auto connector = connectorCreator_(ctx, common);
  if (auto e = co_await connector->Open()) co_return e;
  auto conn = co_await connector->Connect();
  if (!conn) {
    connector->Close();
    co_return conn.error();
  }
  StreamPtr s = *conn;
  // Captures by reference; it is called only inside this coroutine, while `s` and `connector` are
  // alive.
  auto fail = [&](Error e) -> Result<Logged> {
    s->close();
    connector->Close();
    return e;
  };

  msg::Login login_msg = BuildLogin(common, runID_, std::move(credential), clientSpec_);
  auto filled = co_await authSetter_->SetLogin(ctx, std::move(login_msg));
  if (filled.err) co_return fail(filled.err);
  if (auto e = co_await msg::WriteMsg(s, std::move(filled.msg))) co_return fail(e);

  // The answer must come within the login timeout; the stream is closed
  // when it does not (or when the service stops meanwhile), which ends the
  // read whatever kind of stream it is.
  auto rctx = ctx.with_timeout(timings_.login_response_timeout);
  // Closing the stream is what interrupts the read on timeout or on a stop; `reg.reset()` then
  // prevents a later close of a stream that has already been handed on.
  auto reg = rctx.on_done([s] { s->close(); });
  msg::LoginResp resp_msg;
  auto resp = co_await msg::ReadMsgInto(s, std::move(resp_msg));
  reg.reset();
  if (!resp) {
    // Reported as a timeout only when the login deadline fired while the service itself was still
    // running; a stop surfaces as the plain read error.
    if (!ctx.done() && rctx.done()) co_return fail(errorf("read login response: %w", errs::io_timeout()));
    co_return fail(resp.error());
  }
  // The server rejects a login with a non-empty error text, which is logged and returned.
  if (!resp->error.empty()) {
    xl_.errorf("%s", resp->error);
    co_return fail(make_error(resp->error));
  }
  runID_ = resp->run_id;
  // The prefix is added only when absent, so after the first login `set_prefix` is not called
  // again.
  bool has_run_id = std::any_of(xl_.prefixes().begin(), xl_.prefixes().end(),
                                [](const log::Logger::Prefix& p) { return p.name == "runID"; });
  if (!has_run_id) xl_.set_prefix("runID", runID_);
  xl_.infof("已登录服务端，运行编号 [%s]", runID_);
  co_return Logged{connector, s};
}

asio::awaitable<void> Service::reconnect_loop(Ptr self, Context ctx) {
  // Wait for the first session to end before the first round.
  if (auto c = self->current()) {
    // A true result from the wait ends the loop before any round starts.
    if (co_await c->Done().wait(ctx)) co_return;
  }
  auto manager = std::shared_ptr<BackoffManager>(NewFastBackoffManager(FastBackoffOptions{
      .Duration = std::chrono::seconds(1),
      .Factor = 2,
      .Jitter = 0.1,
      .MaxDuration = std::chrono::seconds(20),
      .InitDurationIfFail = BackoffDuration{0},
      .FastRetryCount = 3,
      .FastRetryDelay = std::chrono::milliseconds(200),
      .FastRetryJitter = 0.5,
      .FastRetryWindow = std::chrono::seconds(60)}));
  Attempt attempt = [self, ctx]() { return reconnect_attempt(self, ctx); };
  co_await BackoffUntil(std::move(attempt), manager, true, ctx);
}

asio::awaitable<std::pair<bool, Error>> Service::reconnect_attempt(Ptr self, Context ctx) {
  co_await self->login_loop(ctx, std::chrono::seconds(20), false);
  auto c = self->current();
  // Without a session, or once stopped, the round ends without an error; otherwise it lasts as
  // long as the new session does.
  if (!c || ctx.done()) co_return std::pair{false, Error{}};
  co_await c->Done().wait(ctx);
  // Always false, so each ended session counts as a failed round and the backoff manager schedules
  // the next one.
  co_return std::pair{false, make_error("control is closed and try another loop")};
}

ControlPtr Service::current() const {
  std::shared_lock lk(ctl_mu_);
  // Returns a copy, so the caller still holds the session after the lock is released.
  return ctl_;
}

Error Service::UpdateAllConfigurer(std::vector<config::TypedProxyConfig> proxies,
                                   std::vector<config::TypedVisitorConfig> visitors) {
  {
    std::unique_lock lk(cfg_mu_);
    // Stored first, so a login that is in flight or comes later picks up these lists even when no
    // session is live.
    proxyCfgs_ = proxies;
    visitorCfgs_ = visitors;
  }
  auto c = current();
  if (!c) return {};
  return c->UpdateAllConfigurer(std::move(proxies), std::move(visitors));
}

Error Service::UpdateRuntimeCapability(std::string capability) {
  if (capability.empty()) return make_error("runtime capability is required");
  std::unique_lock lk(cfg_mu_);
  // Read by `login` under `cfg_mu_`, so it takes effect at the next login that starts.
  runtimeCapability_ = std::move(capability);
  return {};
}

void Service::GracefulClose(Duration pause) {
  std::optional<Context> ctx;
  {
    std::unique_lock lk(ctl_mu_);
    graceful_shutdown_ = pause;
    // Before `Run` there is no context to cancel, so the flag is set and `Run` cancels at its
    // start.
    if (!ctx_) stop_requested_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->cancel();
}

bool Service::IsReconnecting() const {
  std::shared_lock lk(ctl_mu_);
  // Before Run the service counts as reconnecting (it will log in), unless
  // a close was already requested.
  if (!ctx_) return !stop_requested_;
  if (ctx_->done()) return false;
  // True while no live session exists: none installed yet, or the current one is done.
  return !(ctl_ && !ctl_->done());
}

std::optional<proxy::WorkingStatus> Service::getProxyStatus(const std::string& name) const {
  auto c = current();
  if (!c) return std::nullopt;
  // Reads from the live or most recent session; nullopt before the first login.
  return c->pm()->GetProxyStatus(name);
}

std::vector<proxy::WorkingStatus> Service::GetAllProxyStatus() const {
  auto c = current();
  if (!c) return {};
  return c->pm()->GetAllProxyStatus();
}

void Service::attach_admin(std::unique_ptr<AdminServer> admin) {
  // The hooks may use `this`: close_admin, run before the service goes
  // away, detaches them and waits for a request that is using them.
  admin->Attach(AdminHooks{.status = [this] { return GetAllProxyStatus(); },
                           .stop = [this](Duration pause) { GracefulClose(pause); }});
  std::unique_lock lk(ctl_mu_);
  webServer_ = std::move(admin);
}

void Service::close_admin() {
  std::unique_ptr<AdminServer> admin;
  {
    std::unique_lock lk(ctl_mu_);
    // Moved out under the lock, so a second call (from `Run` and then the destructor) finds
    // nothing to close.
    admin = std::move(webServer_);
  }
  // Outside the lock: a request being answered may be reading the session.
  if (admin) admin->Close();
}

std::vector<visitor::VisitorStatus> Service::GetAllVisitorStatus() const {
  auto c = current();
  if (!c) return {};
  return c->vm()->GetAllVisitorStatus();
}

}  // namespace orb::client
