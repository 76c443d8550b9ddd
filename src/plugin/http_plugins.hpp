// Creators of the HTTP plugins, for the registry in register.cpp, and the
// pieces of them that tests reach directly.
//
// Every HTTP plugin keeps one HttpServer (http_core.hpp) serving its
// ProxyListener: `Handle` wraps the work connection and queues it, and the
// server takes it from there on a task of its own. The server's accept loop
// starts with the first work connection, on that connection's executor.
#pragma once

#include <filesystem>

#include "plugin/http_core.hpp"
#include "proxy/proxy.hpp"

namespace orb::plugin {

Result<proxy::PluginPtr> NewStaticFilePlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewHTTPProxyPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewHTTP2HTTPPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewHTTP2HTTPSPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewHTTPS2HTTPPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);
Result<proxy::PluginPtr> NewHTTPS2HTTPSPlugin(proxy::PluginContext pctx, const config::TypedClientPluginOptions& opts);

// The file under `root` that the URL path `url_path` (still percent-encoded,
// starting with "/") names. Refused, whatever the request looks like: ".."
// segments (also encoded), backslashes, NUL bytes, a second leading "/"
// (an absolute path), bad escapes, and anything whose real location (after
// following symbolic links) is outside the root.
enum class PathVerdict { Ok, Invalid, Outside };
struct ResolvedPath {
  PathVerdict verdict = PathVerdict::Invalid;
  std::filesystem::path file;
};
ResolvedPath resolve_under_root(const std::filesystem::path& root, std::string_view url_path);

// Proxy-Authorization check of http_proxy: the scheme word is not looked
// at; "user:password" in standard base64 must match both (constant time).
bool proxy_auth_ok(std::string_view user, std::string_view password, const std::optional<std::string>& header);

}  // namespace orb::plugin
