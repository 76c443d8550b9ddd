// The registry's ten names.
#include <mutex>

#include "plugin/http_plugins.hpp"
#include "plugin/plugin.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

Error register_all() {
  const std::pair<const char*, proxy::PluginCreatorFn> creators[] = {
      {config::PluginHTTP2HTTP, NewHTTP2HTTPPlugin},
      {config::PluginHTTP2HTTPS, NewHTTP2HTTPSPlugin},
      {config::PluginHTTPProxy, NewHTTPProxyPlugin},
      {config::PluginHTTPS2HTTP, NewHTTPS2HTTPPlugin},
      {config::PluginHTTPS2HTTPS, NewHTTPS2HTTPSPlugin},
      {config::PluginSocks5, NewSocks5Plugin},
      {config::PluginStaticFile, NewStaticFilePlugin},
      {config::PluginTLS2Raw, NewTLS2RawPlugin},
      {config::PluginUnixDomainSocket, NewUnixDomainSocketPlugin},
      {config::PluginVirtualNet, NewVirtualNetPlugin},
  };
  Error first;
  // Every name is tried even after a failure, so one taken name does not keep the other plugins
  // out; only the first error is kept.
  for (const auto& [name, fn] : creators) {
    if (auto e = proxy::RegisterPluginCreator(name, fn); e && !first) first = e;
  }
  return first;
}

}  // namespace

Error RegisterPlugins() {
  // The static local runs register_all once, thread-safely, and every later call returns that same
  // stored result, including a failure.
  static const Error result = register_all();
  return result;
}

}  // namespace orb::plugin
