// The kind-specific side of a proxy, and the registries other kinds, client
// plugins and health checks plug into.
//
// Model
// - A `Proxy` is built once per wrapper (see manager.hpp) from the proxy's
//   configuration by the factory registered for its type tag. `Run` is called
//   (under the wrapper lock, so it must not block) when the server accepted
//   the proxy; `InWorkConn` runs in a task of its own for each work
//   connection; `Close` releases what the proxy holds.
// - `BaseProxy` is what every kind embeds: configuration, limiter, plugin,
//   work-connection callback, logger. Its `HandleTCPWorkConnection` wraps a
//   work connection in the configured layers (from the local side outwards:
//   compression, encryption, rate limit, work connection) and joins it with
//   a fresh connection to the local service, or hands it to the plugin.
// - The tcp, http, https, stcp and tcpmux kinds are built in (GeneralTCPProxy);
//   other kinds register their factory with `RegisterProxyFactory` at start.
// - Client plugins and health monitors are created through registries that
//   their own modules fill. A proxy naming a plugin, or a health check, that
//   nothing registered fails its start with a clear error.
// Registries are safe to use from any thread; register before first use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/client.hpp"
#include "config/proxy.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "layer/limiter.hpp"
#include "layer/proxy_protocol.hpp"
#include "msg/msg.hpp"
#include "msg/transporter.hpp"

namespace orb::proxy {

// Called for each work connection before the proxy handles it; false means
// the callback took the connection and nothing more is done with it.
using InWorkConnCallback = std::function<bool(const config::ProxyBaseConfig&, StreamPtr, const msg::StartWorkConn&)>;

// ---------------------------------------------------------------- client plugins

// What a plugin gets for one work connection.
struct ConnectionInfo {
  StreamPtr Conn;            // after rate limit, encryption and compression
  StreamPtr UnderlyingConn;  // the raw work connection (addresses, deadlines)
  std::optional<layer::ProxyProtocolHeader> ProxyProtocolHeader;
  std::optional<Addr> SrcAddr, DstAddr;  // the end user's side, as the server saw it
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error Close() = 0;
  // Serves one connection; owns info.Conn from now on.
  virtual asio::awaitable<void> Handle(Context ctx, ConnectionInfo info) = 0;
  virtual std::string Name() const = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

struct PluginContext {
  std::string Name;  // the proxy's name
};

using PluginCreatorFn = std::function<Result<PluginPtr>(PluginContext, const config::TypedClientPluginOptions&)>;

// Adds a creator for a plugin type; "plugin [%s] is already registered" when
// the name is taken (the earlier creator stays).
Error RegisterPluginCreator(std::string type, PluginCreatorFn fn);
// "plugin [%s] is not registered" for an unknown type.
Result<PluginPtr> CreatePlugin(std::string type, PluginContext pctx, const config::TypedClientPluginOptions& opts);

// ---------------------------------------------------------------- health checks

// Probes a local service and reports turns between healthy and failed
// through the two callbacks (from its own task).
class HealthMonitor {
 public:
  virtual ~HealthMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using HealthMonitorPtr = std::shared_ptr<HealthMonitor>;

struct HealthMonitorArgs {
  Context ctx = Context::background();
  asio::any_io_executor ex;
  log::Logger xl;
  config::HealthCheckConfig cfg;
  std::string addr;  // host:port of the local service
  std::function<void()> on_normal, on_failed;
};
using HealthMonitorFactory = std::function<HealthMonitorPtr(HealthMonitorArgs)>;

// Installs the factory wrappers use for proxies with a health check
// (replacing an earlier one; an empty function removes it).
void RegisterHealthMonitorFactory(HealthMonitorFactory f);
HealthMonitorFactory GetHealthMonitorFactory();

// ---------------------------------------------------------------- proxies

class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  virtual asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m) = 0;
  virtual Error Run() = 0;
  virtual void SetInWorkConnCallback(InWorkConnCallback cb) = 0;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// What every kind shares. Not copyable once in use: kinds hold it by value
// and are themselves held by shared_ptr.
class BaseProxy {
 public:
  BaseProxy() = default;
  BaseProxy(BaseProxy&& o) noexcept;

  config::TypedProxyConfig cfg;  // the whole record; baseCfg() is its base part
  config::ClientCommonConfig clientCfg;
  msg::MessageTransporterPtr msgTransporter;
  layer::LimiterPtr limiter;  // null: no client-side bandwidth limit
  log::Logger xl;
  Context ctx = Context::background();

  const config::ProxyBaseConfig& baseCfg() const { return cfg.GetBaseConfig(); }

  // Creates the plugin when the configuration names one.
  Error Run();
  void Close();
  void SetInWorkConnCallback(InWorkConnCallback cb);
  // The callback first, then HandleTCPWorkConnection keyed by the token.
  asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m);
  asio::awaitable<void> HandleTCPWorkConnection(StreamPtr work_conn, msg::StartWorkConn m, std::string encKey);

  PluginPtr plugin() const;

 private:
  mutable std::mutex mu_;
  PluginPtr plugin_;
  InWorkConnCallback cb_;
};

// tcp, http, https, stcp, tcpmux: everything is BaseProxy's.
class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(BaseProxy b) : base_(std::move(b)) {}
  void Close() override { base_.Close(); }
  asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m) override;
  Error Run() override { return base_.Run(); }
  void SetInWorkConnCallback(InWorkConnCallback cb) override { base_.SetInWorkConnCallback(std::move(cb)); }
  BaseProxy& base() { return base_; }

 private:
  BaseProxy base_;
};

using ProxyFactory = std::function<ProxyPtr(BaseProxy, const config::TypedProxyConfig&)>;
// Registers (or replaces) the factory for a type tag ("udp", "xtcp", ...).
void RegisterProxyFactory(std::string type, ProxyFactory f);

// Builds the proxy for `cfg`: the limiter when the bandwidth limit is positive
// and its mode is exactly "client", then the kind's factory. Null for a type
// nothing registered.
ProxyPtr NewProxy(Context ctx, log::Logger xl, config::TypedProxyConfig cfg, config::ClientCommonConfig common,
                  msg::MessageTransporterPtr transporter);

}  // namespace orb::proxy
