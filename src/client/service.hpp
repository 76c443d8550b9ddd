// One tunnel client bound to one tunnel server (one node).
//
// Model
// - `Run(ctx)` logs in through a fresh connector, hands the logged-in
//   stream to a `Control` session and keeps doing so: when the session
//   ends, the reconnect loop logs in again with backoff. `Run` returns once
//   `ctx` ends or `GracefulClose` is called (after closing the session), or
//   right after the first login failure when `loginFailExit` is on.
// - Login loop: first attempt at once, then 2-2.2 s, 4-4.84 s, 8 s up to a
//   cap (10 s for the first loop, 20 s when reconnecting), each pause
//   counted from the end of the failed attempt. Reconnect rounds: the first
//   starts at once; when sessions keep dying, two quick rounds after
//   200-300 ms, then doubling up to 20 s (quick rounds again after 60 s).
// - Each login: Login (credential current when the login starts, run_id of
//   the previous login, pool_count) in plain framing, LoginResp within 10 s.
// - Proxy and visitor lists and the run-time credential can be replaced at
//   any time; a list update reaches the live session at once and a session
//   installed later (a login in flight) still gets the newest lists.
// - Locks: `ctl_mu_` (session pointer, stop data) before `cfg_mu_` (lists,
//   credential). No lock is held across a suspension point: the graceful
//   pause of a stop runs after the session was taken out.
// - Names are resolved through the service's own DNS resolver (its
//   `dnsServer`), never a process-wide one.
// - With `webServer.port` above 0 the service owns an admin server
//   (client/admin.hpp), listening from `NewService` until `Run` ends.
// - Credentials (token, run-time credential) and payload bytes are never
//   logged.
// Threads: every method may be called from any thread; `Run` runs on the
// caller's task and starts its own tasks on the executor of the options.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "client/admin.hpp"
#include "client/connector.hpp"
#include "client/control.hpp"
#include "config/client.hpp"
#include "config/proxy.hpp"
#include "config/visitor.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "msg/msg.hpp"
#include "proxy/manager.hpp"

namespace orb::client {

// "login to the server failed: %v. With loginFailExit enabled, no
// additional retries will be attempted"
inline constexpr std::string_view kLoginFailExitText =
    "login to the server failed: %v. With loginFailExit enabled, no additional retries will be attempted";

using ConnectorCreator = std::function<ConnectorPtr(Context, const config::ClientCommonConfig&)>;

// Waits of the service that tests may shorten; the defaults are the protocol's.
struct ServiceTimings {
  Duration login_response_timeout = std::chrono::seconds(10);
  proxy::ManagerTimings manager;
};

struct ServiceOptions {
  std::optional<config::ClientCommonConfig> common;
  std::vector<config::TypedProxyConfig> proxyCfgs;
  std::vector<config::TypedVisitorConfig> visitorCfgs;
  std::optional<msg::ClientSpec> clientSpec;
  ConnectorCreator connectorCreator;  // default: NewConnector with the service's own resolver
  proxy::InWorkConnCallback handleWorkConnCb;  // optional
  WorkConnObserver onWorkConn;                 // optional
  // Where the service's tasks run (the tunnel runtime's executor).
  asio::any_io_executor executor;
  log::Logger logger;  // the service's prefixes; empty by default
  ServiceTimings timings;
};

// The Login record sent by this build: version, os, arch, user, timestamp
// (now), run_id, metas, credential, client_spec, pool_count; the
// authentication setter fills privilege_key afterwards.
msg::Login BuildLogin(const config::ClientCommonConfig& common, std::string run_id, std::string credential,
                      const std::optional<msg::ClientSpec>& spec);

class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> NewService(ServiceOptions opts);
  ~Service();

  // Blocks (suspends) until the service ends; see the model above.
  asio::awaitable<Error> Run(Context ctx);

  Error UpdateAllConfigurer(std::vector<config::TypedProxyConfig> proxies,
                            std::vector<config::TypedVisitorConfig> visitors);
  // Replaces the credential used from the next login on; "" fails with
  // "runtime capability is required".
  Error UpdateRuntimeCapability(std::string capability);
  // Asks the service to stop, pausing `pause` between closing the proxies
  // and closing the connection. Returns at once.
  void GracefulClose(Duration pause);
  bool IsReconnecting() const;

  std::optional<proxy::WorkingStatus> getProxyStatus(const std::string& name) const;
  // Every proxy of the live (or last) session; empty before the first login.
  std::vector<proxy::WorkingStatus> GetAllProxyStatus() const;
  // Every wanted visitor of the live (or last) session; empty before the
  // first login.
  std::vector<visitor::VisitorStatus> GetAllVisitorStatus() const;


 private:
  explicit Service(ServiceOptions opts, auth::SetterPtr setter);
  using Ptr = std::shared_ptr<Service>;

  struct Logged {
    ConnectorPtr connector;
    StreamPtr conn;
  };
  asio::awaitable<Result<Logged>> login(Context ctx);
  asio::awaitable<void> login_loop(Context ctx, Duration max_delay, bool fail_exit);
  static asio::awaitable<std::pair<bool, Error>> login_attempt(Ptr self, Context ctx, bool fail_exit);
  static asio::awaitable<void> reconnect_loop(Ptr self, Context ctx);
  static asio::awaitable<std::pair<bool, Error>> reconnect_attempt(Ptr self, Context ctx);
  ControlPtr current() const;
  // The admin server (when configured): connected at creation, closed when
  // `Run` ends or the service goes away.
  void attach_admin(std::unique_ptr<AdminServer> admin);
  void close_admin();

  mutable std::shared_mutex ctl_mu_;
  ControlPtr ctl_;
  std::optional<Context> ctx_;
  bool stop_requested_ = false;
  Duration graceful_shutdown_{0};
  Error cancel_err_;  // set when a failed login ends the service
  std::unique_ptr<AdminServer> webServer_;

  std::string runID_;  // written and read only by the login task
  auth::SetterPtr authSetter_;

  mutable std::shared_mutex cfg_mu_;
  config::ClientCommonConfig common_;
  std::string runtimeCapability_;
  std::vector<config::TypedProxyConfig> proxyCfgs_;
  std::vector<config::TypedVisitorConfig> visitorCfgs_;
  std::optional<msg::ClientSpec> clientSpec_;

  ConnectorCreator connectorCreator_;
  proxy::InWorkConnCallback handleWorkConnCb_;
  WorkConnObserver onWorkConn_;
  asio::any_io_executor ex_;
  log::Logger xl_;
  ServiceTimings timings_;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace orb::client
