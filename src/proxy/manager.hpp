// The proxy manager of one control session and its wrappers.
//
// Model
// - A control session owns one `Manager`; the manager keeps one `Wrapper`
//   per configured proxy, keyed by name. A wrapper registers its proxy with
//   the server (NewProxy), waits for the answer (`StartProxy`, called for
//   each NewProxyResp), withdraws it while its health check fails, and routes
//   the work connections the server opens for it to the proxy (proxy.hpp).
// - Each wrapper runs one check worker task: every `check_period` it sends
//   NewProxy when the proxy is new, withdrawn, unanswered for `resend_after`
//   or failed for `retry_after`, and sends CloseProxy when the health check
//   turned bad. Health changes wake it at once.
// - Messages never wait under a lock: a wrapper hands them to the manager's
//   outbox, and one sender task feeds the outbox, in order, into the
//   transporter. Once the control connection has ended (a send fails) or the
//   session context ended, the outbox drops everything: proxies closing
//   during teardown send nothing and never block. While the connection lives
//   but nobody drains it, CloseProxy is always kept (a lost one would leave
//   the proxy registered on the server) and NewProxy is dropped beyond
//   `kOutboxSoftLimit` queued messages (the resend after silence repairs it).
// - `UpdateAll` stops and starts only the proxies that were added, changed
//   (deep comparison of the records) or removed.
// Threads: every method is synchronous (never suspends) and thread-safe.
// Lock order: manager lock, then wrapper lock, then the outbox's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/client.hpp"
#include "config/proxy.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "msg/msg.hpp"
#include "msg/transporter.hpp"
#include "proxy/proxy.hpp"

namespace orb::proxy {

inline constexpr std::string_view kPhaseNew = "new", kPhaseWaitStart = "wait start", kPhaseStartErr = "start error",
                                  kPhaseRunning = "running", kPhaseCheckFailed = "check failed",
                                  kPhaseClosed = "closed";

struct WorkingStatus {
  std::string Name, Type, Phase, Err;
  config::TypedProxyConfig Cfg;
  std::string RemoteAddr;
};

struct ManagerTimings {  // defaults are the protocol's; tests shorten them
  std::chrono::milliseconds check_period{3000}, resend_after{20000}, retry_after{30000}, monitor_first_delay{500};
};

// Queued NewProxy messages beyond this many are dropped while the control
// connection is not drained.
inline constexpr std::size_t kOutboxSoftLimit = 256;

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
using EventPayload = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
// Queues the message a payload carries; never blocks.
using EventHandler = std::function<Error(EventPayload)>;

// One proxy's registration state machine. Built and owned by the manager;
// public for the kinds and health monitors that call into it.
class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  struct Args {
    Context ctx;
    asio::any_io_executor ex;
    log::Logger xl;  // the session's logger; the wrapper adds the proxy name
    config::TypedProxyConfig cfg;
    config::ClientCommonConfig common;
    EventHandler handler;
    msg::MessageTransporterPtr transporter;
    ManagerTimings timings;
  };
  static std::shared_ptr<Wrapper> New(Args a);

  // Starts the check worker (and the health monitor, if any).
  void Start();
  // Final: ends the worker, closes the proxy, stops the monitor, sends
  // CloseProxy, phase "closed".
  void Stop();
  Error SetRunningStatus(std::string remote_addr, std::string resp_err);
  void InWorkConn(StreamPtr work_conn, msg::StartWorkConn m);
  WorkingStatus GetStatus() const;
  void SetInWorkConnCallback(InWorkConnCallback cb);

  // The health monitor's callbacks; harmless after Stop.
  void statusNormalCallback();
  void statusFailedCallback();

  ProxyPtr proxy() const;
  const log::Logger& logger() const { return xl_; }

 private:
  explicit Wrapper(Args a);
  static asio::awaitable<void> check_worker(std::shared_ptr<Wrapper> w);
  void check_pass();
  void set_health(std::uint32_t v, std::string_view text);
  msg::NewProxy new_proxy_msg() const;

  Context ctx_;
  asio::any_io_executor ex_;
  log::Logger xl_;
  config::ClientCommonConfig common_;
  EventHandler handler_;
  msg::MessageTransporterPtr transporter_;
  ManagerTimings timings_;

  mutable std::shared_mutex mu_;
  WorkingStatus status_;
  ProxyPtr pxy_;
  HealthMonitorPtr monitor_;
  TimePoint last_send_start_msg_{}, last_start_err_{};
  bool stopped_ = false;
  // Set when the proxy can never start (no such kind, no health monitor):
  // the phase stays "start error" and nothing is sent.
  bool fatal_ = false;

  std::atomic<std::uint32_t> health_{0};
  std::atomic<bool> stopped_flag_{false};  // read by the health callbacks without the lock
  Waiter wake_;  // notify: health changed; set: stopped
};
using WrapperPtr = std::shared_ptr<Wrapper>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The manager's timers and tasks run on `ex`; log lines carry `xl`'s prefixes.
  static std::shared_ptr<Manager> New(Context ctx, asio::any_io_executor ex, msg::MessageTransporterPtr transporter,
                                      config::ClientCommonConfig common, ManagerTimings t = {}, log::Logger xl = {});
  // The same on a process-wide one-thread runtime kept for managers created
  // without an executor.
  static std::shared_ptr<Manager> New(Context ctx, msg::MessageTransporterPtr transporter,
                                      config::ClientCommonConfig common, ManagerTimings t = {});
  ~Manager();

  // For each NewProxyResp: "proxy [%s] not found", or the wrapper's answer.
  Error StartProxy(std::string name, std::string remote_addr, std::string server_err);
  // Hands the work connection to the named proxy; closes it when the name is
  // unknown or the proxy is not running.
  void HandleWorkConn(std::string name, StreamPtr work_conn, msg::StartWorkConn m);
  void SetInWorkConnCallback(InWorkConnCallback cb);
  void UpdateAll(std::vector<config::TypedProxyConfig> cfgs);
  std::vector<WorkingStatus> GetAllProxyStatus() const;
  std::optional<WorkingStatus> GetProxyStatus(std::string name) const;
  // Stops every wrapper; sends nothing once the control connection ended.
  void Close();

  // Queues the payload's message for the transporter: no error when queued,
  // errs::eof() once the connection ended, "error payload type" for an empty
  // payload, an error when a NewProxy was dropped because the queue is full.
  Error HandleEvent(EventPayload p);

  struct Outbox;

 private:
  Manager(Context ctx, asio::any_io_executor ex, msg::MessageTransporterPtr transporter,
          config::ClientCommonConfig common, ManagerTimings t, log::Logger xl);

  Context ctx_;
  asio::any_io_executor ex_;
  msg::MessageTransporterPtr transporter_;
  config::ClientCommonConfig common_;
  ManagerTimings timings_;
  log::Logger xl_;
  std::shared_ptr<Outbox> outbox_;

  mutable std::shared_mutex mu_;
  std::map<std::string, WrapperPtr> proxies_;
  InWorkConnCallback cb_;
};
using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace orb::proxy
