// The three registries: proxy kinds, client plugins, health monitors.
#include <map>
#include <mutex>

#include "core/format.hpp"
#include "proxy/proxy.hpp"
#include "proxy/udp_proxy.hpp"

namespace orb::proxy {
namespace {

// One mutex guards all three registries. std::less<> lets find take any type that compares with
// std::string.
struct Registries {
  std::mutex mu;
  std::map<std::string, ProxyFactory, std::less<>> proxies;
  std::map<std::string, PluginCreatorFn, std::less<>> plugins;
  HealthMonitorFactory health;
};

ProxyPtr make_general_tcp(BaseProxy b, const config::TypedProxyConfig&) {
  return std::make_shared<GeneralTCPProxy>(std::move(b));
}

// The built-in kinds are put in here rather than by static initialisers,
// which a static library may leave out of the link.
Registries& registries() {
  // Runs once, on the first use of any registry, so the built-in kinds are always present. The
  // object is never deleted, so it stays valid for calls made during static destruction.
  static Registries* r = [] {
    auto* r = new Registries;
    for (const char* t : {config::ProxyTypeTCP, config::ProxyTypeHTTP, config::ProxyTypeHTTPS, config::ProxyTypeSTCP,
                          config::ProxyTypeTCPMUX}) {
      r->proxies[t] = make_general_tcp;
    }
    r->proxies[config::ProxyTypeUDP] = NewUDPProxy;
    r->proxies[config::ProxyTypeSUDP] = NewSUDPProxy;
    return r;
  }();
  return *r;
}

}  // namespace

Error RegisterPluginCreator(std::string type, PluginCreatorFn fn) {
  auto& r = registries();
  std::lock_guard lk(r.mu);
  // The first creator registered for a name stays; a second registration only gets the error.
  if (r.plugins.contains(type)) return errorf("plugin [%s] is already registered", type);
  r.plugins.emplace(std::move(type), std::move(fn));
  return {};
}

Result<PluginPtr> CreatePlugin(std::string type, PluginContext pctx, const config::TypedClientPluginOptions& opts) {
  PluginCreatorFn fn;
  {
    auto& r = registries();
    std::lock_guard lk(r.mu);
    auto it = r.plugins.find(type);
    if (it == r.plugins.end()) return errorf("plugin [%s] is not registered", type);
    // The creator is copied and then called outside the lock. A creator that calls into a registry
    // therefore cannot deadlock on the non-recursive mutex.
    fn = it->second;
  }
  return fn(std::move(pctx), opts);
}

void RegisterHealthMonitorFactory(HealthMonitorFactory f) {
  auto& r = registries();
  std::lock_guard lk(r.mu);
  r.health = std::move(f);
}

HealthMonitorFactory GetHealthMonitorFactory() {
  auto& r = registries();
  std::lock_guard lk(r.mu);
  // Returns a copy, which is empty when no factory is installed; callers must test it before
  // calling.
  return r.health;
}

void RegisterProxyFactory(std::string type, ProxyFactory f) {
  auto& r = registries();
  std::lock_guard lk(r.mu);
  // Unlike plugins, a later registration replaces the earlier one.
  r.proxies[std::move(type)] = std::move(f);
}

ProxyPtr NewProxy(Context ctx, log::Logger xl, config::TypedProxyConfig cfg, config::ClientCommonConfig common,
                  msg::MessageTransporterPtr transporter) {
  if (!cfg) return nullptr;
  ProxyFactory factory;
  {
    auto& r = registries();
    std::lock_guard lk(r.mu);
    auto it = r.proxies.find(cfg.type);
    if (it == r.proxies.end()) return nullptr;
    factory = it->second;
  }
  BaseProxy b;
  const auto& t = cfg.GetBaseConfig().transport;
  // Only the client-side mode limits here; the server enforces its own.
  if (t.bandwidthLimit.Bytes() > 0 && t.bandwidthLimitMode == "client") {
    if (auto l = layer::NewLimiter(static_cast<std::uint64_t>(t.bandwidthLimit.Bytes()))) b.limiter = *l;
  }
  b.clientCfg = std::move(common);
  b.msgTransporter = std::move(transporter);
  b.xl = std::move(xl);
  b.ctx = std::move(ctx);
  // Copied rather than moved, because the factory also receives `cfg` as its second argument.
  b.cfg = cfg;
  return factory(std::move(b), cfg);
}

}  // namespace orb::proxy
