// Visitors: the client side that reaches another client's secret proxy
// through the server, and the manager that keeps them running.
//
// Model
// - A control session owns one `Manager`. `UpdateAll` takes the wanted
//   list: visitors that were removed or whose record changed (deep
//   comparison) are closed, new and changed ones are started; the others
//   keep their listeners and their connections. A visitor whose start fails
//   stays wanted, and the keeper task (started by the first non-empty list,
//   once per manager) tries it again every `check_interval` (10 s), without
//   limit.
// - A visitor gets what it needs from its session through a `Helper`: a
//   function that opens a new stream to the server, the message
//   transporter, the run ID and the manager's `TransferConn`, which hands a
//   connection to another running visitor by name (through that visitor's
//   internal listener, queue of 128).
// - stcp: a TCP listener on bindAddr:bindPort (none when bindPort <= 0: the
//   visitor then serves only handed-over connections). Per user connection:
//   a new stream to the server, NewVisitorConn (proxy name, timestamp, the
//   secret key signed with it, the two transport flags), the answer within
//   10 s, then the layers (encryption keyed with the secret key, then
//   compression) and a two-way copy. A refusal costs only that connection.
// - sudp: a UDP socket on bindAddr:bindPort; datagrams from local users
//   become UDPPacket messages tagged with their sender and travel over one
//   visitor stream at a time, opened when a datagram arrives while none
//   exists and dropped after a failure or 60 s of silence from the far side
//   (which pings every 30 s); answers go back to the user they name.
// - Closing a visitor closes its listeners; connections already joined run
//   on until either end closes or the session ends. Closing the manager
//   closes every visitor and stops the keeper; it is not reused afterwards.
// Threads: every method is synchronous (never suspends) and thread-safe;
// all work runs as tasks on the executor given to the manager. A visitor's
// `Run` runs under the manager's write lock and must not call TransferConn.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/client.hpp"
#include "config/visitor.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "layer/internal_listener.hpp"
#include "msg/transporter.hpp"

namespace orb::visitor {

inline constexpr Duration kCheckInterval = std::chrono::seconds(10);
inline constexpr std::size_t kInternalQueue = 128;
// The wait for the server's answer to NewVisitorConn.
inline constexpr Duration kVisitorConnRespTimeout = std::chrono::seconds(10);
// An sudp visitor stream with no message for this long is taken for dead.
inline constexpr Duration kSUDPReadTimeout = std::chrono::seconds(60);

using ConnectServerFn = std::function<asio::awaitable<Result<StreamPtr>>()>;
using TransferConnFn = std::function<Error(std::string name, StreamPtr conn)>;

// What a visitor may ask of its session.
class Helper {
 public:
  virtual ~Helper() = default;
  virtual asio::awaitable<Result<StreamPtr>> ConnectServer() = 0;
  virtual msg::MessageTransporterPtr MsgTransporter() = 0;
  virtual std::string RunID() = 0;
  virtual Error TransferConn(std::string name, StreamPtr conn) = 0;
};
using HelperPtr = std::shared_ptr<Helper>;

// The helper a control session builds: each operation is one of these.
struct HelperFuncs {
  ConnectServerFn connect;
  msg::MessageTransporterPtr transporter;
  TransferConnFn transfer;
  std::string run_id;
};
HelperPtr NewHelper(HelperFuncs f);

// ---------------------------------------------------------------- plugins

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

struct PluginContext {
  std::string Name;  // the visitor's name
  Context Ctx = Context::background();
  // Puts a connection into the visitor's internal listener.
  std::function<Error(StreamPtr)> HandleConn;
};
using PluginCreatorFn = std::function<Result<PluginPtr>(PluginContext, const config::TypedVisitorPluginOptions&)>;

// "plugin [%s] is already registered" when the name is taken (the earlier
// creator stays).
Error RegisterPluginCreator(std::string type, PluginCreatorFn fn);
// "plugin [%s] is not registered" for an unknown type.
Result<PluginPtr> CreatePlugin(std::string type, PluginContext pctx, const config::TypedVisitorPluginOptions& opts);

// ---------------------------------------------------------------- visitors

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Takes a connection handed over by another component.
  virtual Error AcceptConn(StreamPtr conn) = 0;
  virtual void Close() = 0;
  // Starts listening and serving; never blocks.
  virtual Error Run() = 0;
  // Where the visitor listens ("" when it has no local listener).
  virtual std::string BindAddr() const { return {}; }
};
using VisitorPtr = std::shared_ptr<Visitor>;

// Everything a visitor is built from.
struct VisitorArgs {
  asio::any_io_executor ex;
  Context ctx = Context::background();  // the session's
  log::Logger xl;                       // the session's prefixes
  config::TypedVisitorConfig cfg;
  config::ClientCommonConfig common;
  HelperPtr helper;
};

// Builds the visitor of the record's kind (stcp, sudp) and its plugin, if
// the record names one. A kind without a visitor here fails with
// "visitor type [%s] is not supported".
Result<VisitorPtr> NewVisitor(VisitorArgs a);

// ---------------------------------------------------------------- manager

inline constexpr std::string_view kVisitorRunning = "running", kVisitorStartErr = "start error",
                                  kVisitorClosed = "closed";

struct VisitorStatus {
  std::string Name, Type;
  std::string Phase;     // running, start error (retried by the keeper) or closed
  std::string Err;       // the last start error
  std::string BindAddr;  // while running with a local listener
  std::uint64_t Starts = 0;  // successful starts under this name, restarts included
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `ctx` is the session's: ending it ends every visitor task.
  // The helper is built from `funcs`; without a transfer function of its
  // own it hands over through this manager's TransferConn.
  static std::shared_ptr<Manager> New(asio::any_io_executor ex, Context ctx, log::Logger xl,
                                      config::ClientCommonConfig common, HelperFuncs funcs,
                                      Duration check_interval = kCheckInterval);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void UpdateAll(std::vector<config::TypedVisitorConfig> cfgs);
  // Closes every running visitor and stops the keeper; idempotent.
  void Close();
  // Hands `conn` to the running visitor `name`; "visitor [%s] not found"
  // when there is none (the connection is then the caller's to close).
  Error TransferConn(std::string name, StreamPtr conn);

  // Every wanted visitor, by name.
  std::vector<VisitorStatus> GetAllVisitorStatus() const;

 private:
  Manager(asio::any_io_executor ex, Context ctx, log::Logger xl, config::ClientCommonConfig common,
          Duration check_interval);
  // Under the write lock.
  Error start_visitor(const config::TypedVisitorConfig& cfg);
  static asio::awaitable<void> keep_visitors_running(std::shared_ptr<Manager> self);

  asio::any_io_executor ex_;
  Context ctx_;
  Context stop_;  // child of ctx_, ended by Close
  log::Logger xl_;
  config::ClientCommonConfig common_;
  HelperPtr helper_;
  Duration check_interval_;
  std::once_flag keeper_once_;

  mutable std::shared_mutex mu_;
  std::map<std::string, config::TypedVisitorConfig> cfgs_;
  std::map<std::string, VisitorPtr> visitors_;
  std::map<std::string, std::string> start_errs_;
  std::map<std::string, std::uint64_t> starts_;
  bool closed_ = false;
};
using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace orb::visitor
