// The registry's ten names. HTTP plugins this build does not carry yet are
// registered all the same, so a configuration naming them gets a clear
// creation error rather than "not registered".
#include <mutex>

#include "plugin/plugin.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

proxy::PluginCreatorFn not_available(std::string type) {
  return [type](proxy::PluginContext, const config::TypedClientPluginOptions&) -> Result<proxy::PluginPtr> {
    return errorf("plugin [%s] is not available in this build yet", type);
  };
}

Error register_all() {
  const std::pair<const char*, proxy::PluginCreatorFn> creators[] = {
      {config::PluginHTTP2HTTP, not_available(config::PluginHTTP2HTTP)},
      {config::PluginHTTP2HTTPS, not_available(config::PluginHTTP2HTTPS)},
      {config::PluginHTTPProxy, not_available(config::PluginHTTPProxy)},
      {config::PluginHTTPS2HTTP, not_available(config::PluginHTTPS2HTTP)},
      {config::PluginHTTPS2HTTPS, not_available(config::PluginHTTPS2HTTPS)},
      {config::PluginSocks5, NewSocks5Plugin},
      {config::PluginStaticFile, not_available(config::PluginStaticFile)},
      {config::PluginTLS2Raw, NewTLS2RawPlugin},
      {config::PluginUnixDomainSocket, NewUnixDomainSocketPlugin},
      {config::PluginVirtualNet, NewVirtualNetPlugin},
  };
  Error first;
  for (const auto& [name, fn] : creators) {
    if (auto e = proxy::RegisterPluginCreator(name, fn); e && !first) first = e;
  }
  return first;
}

}  // namespace

Error RegisterPlugins() {
  static const Error result = register_all();
  return result;
}

}  // namespace orb::plugin
