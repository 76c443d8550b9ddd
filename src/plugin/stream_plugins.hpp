// Creators of the plugins that work on the work connection's bytes
// directly, for the registry in register.cpp.
#pragma once

#include "proxy/proxy.hpp"

namespace orb::plugin {

Result<proxy::PluginPtr> NewUnixDomainSocketPlugin(proxy::PluginContext pctx,
                                                   const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewTLS2RawPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewSocks5Plugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewVirtualNetPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);

// The options record of `opts` as the plugin's own type; an error when the
// holder is empty or holds another kind.
template <class T>
Result<const T*> plugin_options(const config::TypedClientPluginOptions& opts) {
  auto* p = opts.record ? dynamic_cast<const T*>(opts.record.get()) : nullptr;
  if (!p) return errorf("plugin [%s]: options of the wrong kind", opts.type);
  return p;
}

}  // namespace orb::plugin
