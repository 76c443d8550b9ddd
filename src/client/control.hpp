// The control session: what one successful login becomes. A `Control` owns
// the logged-in stream for the session's whole life and ends with it; a
// lost session is never repaired in place (the service logs in again and
// builds a new one).
//
// Model
// - After login the stream is wrapped in the token-keyed encryption layer
//   (unless the session context says otherwise) and handed to a dispatcher
//   (send queue of 100) with four handlers:
//     ReqWorkConn   -> one task per request: open a stream with the
//                      connector, NewWorkConn (authenticated), read
//                      StartWorkConn, hand the stream to the proxy manager
//     NewProxyResp  -> proxy manager StartProxy
//     NatHoleResp   -> message transporter, lane "NatHoleResp"/transaction id
//     Pong          -> heartbeat bookkeeping; an error in it ends the session
//   The proxy manager sends through the message transporter, which writes
//   into the dispatcher's send queue.
// - Heartbeats run only when the common configuration enables them (they
//   are off while tcpMux is on: the multiplexer's keep-alive covers it): a
//   sender (first Ping at once, then every interval) and a checker that
//   ends the session once no good Pong came for longer than the timeout.
// - The session ends when the dispatcher's read loop ends (closed stream,
//   transport error, bad frame), on a heartbeat timeout, a Pong with an
//   error, or GracefulClose. Then: the stream and the connector are closed,
//   the proxy manager is closed, and `Done()` is set, exactly once.
// - Closing never waits on the send queue: once the connection has ended
//   the dispatcher refuses every message at once, so proxies closing during
//   teardown drop their messages instead of waiting for room.
// - The session also owns the visitor manager (visitor/visitor.hpp): `Run`
//   and `UpdateAllConfigurer` hand it the visitor list; its visitors open
//   their streams to the server through `connectServer` (the session's
//   connector). It is closed right after the proxy manager.
// Threads: every method may be called from any thread; all work runs as
// tasks on the executor given to `New`, each on its own strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "client/connector.hpp"
#include "config/client.hpp"
#include "config/proxy.hpp"
#include "config/visitor.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "msg/dispatcher.hpp"
#include "msg/transporter.hpp"
#include "proxy/manager.hpp"
#include "visitor/visitor.hpp"

namespace orb::client {

// What a successful login hands to its control session.
struct SessionContext {
  config::ClientCommonConfig Common;  // completed
  std::string RunID;                  // assigned by the server at this login
  StreamPtr Conn;                     // the logged-in control stream
  bool ConnEncrypted = true;          // wrap Conn in the token-keyed encryption layer
  auth::SetterPtr AuthSetter;
  ConnectorPtr Connector;             // produced Conn; opens the work connections
};

// Called with the proxy name of every accepted work connection.
using WorkConnObserver = std::function<void(const std::string& proxy_name)>;

class Control : public std::enable_shared_from_this<Control> {
 public:
  // Builds the session (nothing runs until `Run`). Fails only when the
  // encryption layer cannot be set up. `logger` carries the service's
  // prefixes; `timings` only shortens the proxy manager's waits in tests.
  static Result<std::shared_ptr<Control>> New(asio::any_io_executor ex, log::Logger logger, SessionContext sc,
                                              proxy::ManagerTimings timings = {});
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Set before Run.
  void SetWorkConnCallback(WorkConnObserver cb);

  // Starts the worker (dispatcher, heartbeats), then registers the proxies
  // and starts the visitors.
  void Run(std::vector<config::TypedProxyConfig> proxies, std::vector<config::TypedVisitorConfig> visitors);

  // Visitors first, then proxies: only the added, changed and removed ones
  // are touched. Always succeeds.
  Error UpdateAllConfigurer(std::vector<config::TypedProxyConfig> proxies,
                            std::vector<config::TypedVisitorConfig> visitors);

  // Closes the proxies (their CloseProxy messages go out while the
  // connection lives) and the visitors, pauses `pause`, then closes the connection. Returns
  // after the pause; `Done()` follows once the worker has finished.
  asio::awaitable<Error> GracefulClose(Duration pause);
  // The same without a pause, from any thread, never suspending.
  void Close();

  // Set once the session has ended and everything it owned is closed.
  const Waiter& Done() const { return done_; }
  bool done() const { return done_.is_set(); }

  const std::shared_ptr<proxy::Manager>& pm() const { return pm_; }
  const visitor::ManagerPtr& vm() const { return vm_; }
  const msg::MessageTransporterPtr& transporter() const { return transporter_; }
  const std::string& run_id() const { return sc_.RunID; }

  // A new stream to the server from the session's connector (what the
  // visitors' helper uses).
  asio::awaitable<Result<StreamPtr>> connectServer();

 private:
  Control(asio::any_io_executor ex, log::Logger logger, SessionContext sc);
  using Ptr = std::shared_ptr<Control>;

  static asio::awaitable<void> worker(Ptr self);
  static asio::awaitable<void> heartbeat_sender(Ptr self, std::int64_t interval_s);
  static asio::awaitable<void> heartbeat_checker(Ptr self, std::int64_t timeout_s);
  static asio::awaitable<std::pair<bool, Error>> send_ping(Ptr self);
  static asio::awaitable<void> check_pong(Ptr self, Duration timeout);
  static asio::awaitable<void> handle_req_work_conn(Ptr self);
  static asio::awaitable<Result<StreamPtr>> connect_server_of(std::weak_ptr<Control> weak);
  static asio::awaitable<void> handle_nat_hole_resp(Ptr self, msg::NatHoleResp m);
  void handle_new_proxy_resp(const msg::NewProxyResp& m);
  void handle_pong(const msg::Pong& m);
  void close_session();

  asio::any_io_executor ex_;
  log::Logger xl_;
  SessionContext sc_;
  // Ends every task of this session; ended by close_session. Independent of
  // the service's context so that a graceful close can still send.
  Context ctx_;
  std::shared_ptr<proxy::Manager> pm_;
  visitor::ManagerPtr vm_;
  Waiter done_;
  std::atomic<TimePoint::rep> last_pong_;
  msg::MessageTransporterPtr transporter_;
  msg::DispatcherPtr dispatcher_;
  WorkConnObserver work_conn_cb_;

  std::once_flag close_once_;
  std::atomic<bool> started_{false};
};

using ControlPtr = std::shared_ptr<Control>;

}  // namespace orb::client
