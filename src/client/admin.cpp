/*
 * Implements the local admin server. A shared State holds the settings, logger, HTTP server and
 * service hooks, and make_handler builds one routing closure over it. Each request first passes a
 * Host check when no credentials are set, then path routing. Every route but /healthz goes through
 * the auth middleware to handlers that reach State through a weak pointer and answer 503 once it
 * is gone. Hooks are read and replaced only under hooks_mu, and Close marks the state closed so a
 * later Attach is ignored. Helpers check listen and Host addresses, map asset requests to files
 * and render the status JSON.
 */
#include "client/admin.hpp"

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/file.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/stream.hpp"
#include "core/text.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"

namespace orb::client {

namespace fs = std::filesystem;
using http::ServerRequest;
using http::ServerResponse;

namespace {

// The pause the auth middleware waits before answering a failed credential check.
constexpr auto kAuthFailDelay = std::chrono::milliseconds(200);
// Read and write limits of one request.
constexpr auto kRequestTimeout = std::chrono::seconds(60);

// Either field alone turns on authentication, for example a password with an empty user.
bool has_credentials(const config::WebServerConfig& cfg) { return !cfg.user.empty() || !cfg.password.empty(); }

// Any 127.x.x.x counts, not only 127.0.0.1. For IPv6, ::1 counts, and so does an IPv4-mapped form
// of 127/8 such as ::ffff:127.0.0.2.
bool is_loopback_address(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// The address to bind for a configured listen address ("localhost" is
// this machine's IPv4 loopback).
std::string bind_host(const std::string& addr) { return equal_fold(addr, "localhost") ? "127.0.0.1" : addr; }

// The extension is lower-cased, so "APP.JS" is served as JavaScript; an unknown or missing
// extension falls back to octet-stream, and serve_file adds nosniff.
std::string content_type_for(const fs::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(to_lower(p.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

ServerResponse empty(int status) {
  ServerResponse r;
  r.status = status;
  return r;
}

ServerResponse redirect(std::string location) {
  ServerResponse r;
  r.status = 301;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// `url_path` is the request's path (for the redirect of a directory named
// without its slash); `rel` the checked path below `dir`.
ServerResponse serve_file(const std::string& dir, std::string_view url_path, const std::string& rel) {
  // Without an assets directory every file request is a 404.
  if (dir.empty()) return ServerResponse::text(404, "404 page not found\n");
  // rel has already passed AssetPath, so the join stays below dir. The error_code overloads make a
  // failed stat read as "not there" instead of throwing.
  fs::path p = fs::path(dir) / rel;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    // A directory named without its slash is redirected so relative links resolve: /static/docs
    // becomes a 301 to /static/docs/. For /static/ itself rel is empty and index.html is served
    // directly.
    if (!rel.empty() && rel.back() != '/') return redirect(std::string(url_path) + "/");
    p /= "index.html";
  }
  // This also covers a directory that has no index.html.
  if (!fs::is_regular_file(p, ec)) return ServerResponse::text(404, "404 page not found\n");
  auto data = read_file(p.string());
  // The file existed but could not be read, so this is a server error rather than a 404.
  if (!data) return ServerResponse::text(500, "500 internal server error\n");
  ServerResponse r;
  r.headers.push_back({"Content-Type", content_type_for(p)});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body = std::move(*data);
  return r;
}

// The Allow header names the single method the route accepts.
ServerResponse method_not_allowed(const char* allow) {
  auto r = ServerResponse::text(405, "405 method not allowed\n");
  r.headers.push_back({"Allow", allow});
  return r;
}

}  // namespace

std::string StatusRespJSON(const std::vector<proxy::WorkingStatus>& proxies, std::string_view server_addr) {
  std::map<std::string, std::vector<const proxy::WorkingStatus*>> by_type;
  for (const auto& s : proxies) by_type[s.Type].push_back(&s);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (auto& [type, list] : by_type) {
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
    w.key(type);
    w.begin_array();
    for (const auto* s : list) {
      std::string local_addr, plugin;
      if (s->Cfg) {
        const auto& base = s->Cfg.GetBaseConfig();
        if (base.backend.localPort != 0)
          local_addr = join_host_port(base.backend.localIP, static_cast<std::uint16_t>(base.backend.localPort));
        plugin = base.backend.plugin.type;
      }
      std::string remote_addr;
      if (s->Err.empty()) {
        // The server reports tcp and udp ports as ":port".
        remote_addr = (s->Type == "tcp" || s->Type == "udp") ? std::string(server_addr) + s->RemoteAddr : s->RemoteAddr;
      }
      w.begin_object();
      w.key("name");
      w.string(s->Name);
      w.key("type");
      w.string(s->Type);
      w.key("status");
      w.string(s->Phase);
      w.key("err");
      w.string(s->Err);
      w.key("local_addr");
      w.string(local_addr);
      w.key("plugin");
      w.string(plugin);
      w.key("remote_addr");
      w.string(remote_addr);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

Error CheckAdminAddr(const config::WebServerConfig& cfg) {
  if (has_credentials(cfg)) return {};
  std::string host = bind_host(cfg.addr);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (!ec && is_loopback_address(a)) return {};
  return errorf(
      "webServer.addr %q is not a loopback address: the admin API without webServer.user or webServer.password "
      "listens on loopback only",
      cfg.addr);
}

// Splits into a name and an optional port in one of three shapes: bracketed "[::1]:8080", bare
// IPv6 with two or more colons, or a name or IPv4 with at most one colon. Anything after the name
// must be ':' followed only by digits, so "localhost:" and "localhost:80x" are false. One trailing
// dot is dropped, so "localhost." passes.
bool IsLoopbackHost(std::string_view host) {
  host = trim_space(host);
  if (host.empty()) return false;
  std::string_view name;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    host.remove_prefix(close + 1);
  } else if (std::count(host.begin(), host.end(), ':') > 1) {
    name = host;  // a bare IPv6 address
    host = {};
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!host.empty()) {  // what follows the name must be ":port"
    if (host.front() != ':' || host.size() == 1) return false;
    if (!std::all_of(host.begin() + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  std::string n = to_lower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  // Names under .localhost never leave the machine (browsers resolve them
  // to loopback themselves).
  if (n == "localhost" || (n.size() > 10 && n.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(n, ec);
  return !ec && is_loopback_address(a);
}

// Decoding happens exactly once and the decoded text is checked, so "%2e%2e" becomes ".." and is
// refused. A trailing empty segment is allowed; it marks a directory, as in "a/b/".
std::optional<std::string> AssetPath(std::string_view rel) {
  auto dec = percent_decode(rel);
  if (!dec) return std::nullopt;
  if (dec->find('\\') != std::string::npos || dec->find('\0') != std::string::npos) return std::nullopt;
  auto segs = split(*dec, '/');
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == ".." || segs[i] == ".") return std::nullopt;
    // An empty segment anywhere but at the end: an absolute path ("/etc")
    // or a doubled slash.
    if (segs[i].empty() && i + 1 != segs.size()) return std::nullopt;
  }
  return dec;
}

// Owned by AdminServer, held weakly by the route closures and strongly by a pending /api/stop
// write.
struct AdminServer::State {
  config::WebServerConfig cfg;
  std::string server_addr;
  log::Logger xl;
  std::unique_ptr<http::HttpServer> server;

  // Held while a handler uses the hooks, so Close can wait for it.
  std::mutex hooks_mu;
  // Set by Attach and cleared by Close, always under hooks_mu.
  AdminHooks hooks;
  // Once set, Attach is ignored, so no hooks can return after Close.
  bool closed = false;

  // status() runs under the lock so Close waits for it; the JSON is built after the lock is
  // released. Without hooks the list is empty and the body is "{}".
  ServerResponse api_status() {
    xl.infof("http request [/api/status]");
    std::vector<proxy::WorkingStatus> list;
    {
      std::lock_guard lk(hooks_mu);
      if (hooks.status) list = hooks.status();
    }
    auto r = ServerResponse::text(200, StatusRespJSON(list, server_addr), "application/json");
    xl.infof("http response [/api/status]");
    return r;
  }

  // Static and taking a shared_ptr so the after_write closure keeps State alive after the handler
  // returns. The hooks are checked again at write time because Close may have cleared them in
  // between.
  static ServerResponse api_stop(std::shared_ptr<State> self) {
    self->xl.infof("api request [/api/stop]");
    {
      std::lock_guard lk(self->hooks_mu);
      if (!self->hooks.stop) return ServerResponse::text(503, "service not ready\n");
    }
    ServerResponse r = empty(200);
    // The close starts once the answer is out: closing the service closes
    // this server too.
    r.after_write = [self] {
      self->xl.infof("api response [/api/stop], code [%d]", 200);
      std::lock_guard lk(self->hooks_mu);
      if (self->hooks.stop) self->hooks.stop(kAdminStopPause);
    };
    return r;
  }

  // The router only sends paths starting with /static/, so skipping the prefix is in range; a
  // refused path is a 400, not a 404.
  ServerResponse assets(std::string_view path) const {
    constexpr std::string_view kPrefix = "/static/";
    auto rel = AssetPath(path.substr(kPrefix.size()));
    if (!rel) return ServerResponse::text(400, "400 bad request: invalid path\n");
    return serve_file(cfg.assetsDir, path, *rel);
  }

  // One auth middleware wraps each route, and only the file route adds gzip. The closures hold
  // weak pointers because State owns the server that owns them; a strong pointer would keep both
  // alive. open is fixed at creation. The Host check runs before routing, so even /healthz needs a
  // loopback Host when there are no credentials.
  static http::Handler make_handler(std::shared_ptr<State> self) {
    auto auth = http::NewHTTPAuthMiddleware(self->cfg.user, self->cfg.password);
    auth.SetAuthFailDelay(kAuthFailDelay);
    std::weak_ptr<State> weak = self;
    auto status = auth.Middleware([weak](const ServerRequest&) {
      auto s = weak.lock();
      return s ? s->api_status() : empty(503);
    });
    auto stop = auth.Middleware([weak](const ServerRequest&) {
      auto s = weak.lock();
      return s ? api_stop(s) : empty(503);
    });
    auto favicon = auth.Middleware([weak](const ServerRequest&) {
      auto s = weak.lock();
      return s ? serve_file(s->cfg.assetsDir, "/favicon.ico", "favicon.ico") : empty(503);
    });
    auto files = auth.Middleware(http::MakeHTTPGzipHandler([weak](const ServerRequest& req) {
      auto s = weak.lock();
      if (!s) return empty(503);
      std::string_view path = req.target;
      path = path.substr(0, path.find('?'));
      return s->assets(path);
    }));
    // Any method redirects, still behind authentication.
    auto root = auth.Middleware([](const ServerRequest&) { return redirect("/static/"); });
    bool open = !has_credentials(self->cfg);
    return [=](const ServerRequest& req) -> ServerResponse {
      // A missing Host header is tested as "" and gets 403.
      if (open && !IsLoopbackHost(req.header("Host").value_or(""))) {
        return ServerResponse::text(403, "403 forbidden: the Host header must name this machine\n");
      }
      std::string_view path = req.target;
      path = path.substr(0, path.find('?'));
      const bool get = req.method == "GET";
      if (path == "/healthz") return empty(200);
      if (path == "/api/status") return get ? status(req) : method_not_allowed("GET");
      if (path == "/api/stop") return req.method == "POST" ? stop(req) : method_not_allowed("POST");
      if (path == "/favicon.ico") return get ? favicon(req) : method_not_allowed("GET");
      if (path.starts_with("/static/")) return get ? files(req) : method_not_allowed("GET");
      if (path == "/") return root(req);
      // Includes /debug/pprof/: this program has no profiling runtime.
      return ServerResponse::text(404, "404 page not found\n");
    };
  }
};

// The steps run in order: default the address, check it, validate the port and TLS pair, and only
// then build State and bind. A port of 0 lets the system choose.
Result<std::unique_ptr<AdminServer>> AdminServer::New(config::WebServerConfig cfg, std::string server_addr,
                                                      log::Logger logger) {
  // The default is loopback, which passes CheckAdminAddr without credentials.
  if (cfg.addr.empty()) cfg.addr = "127.0.0.1";
  if (auto e = CheckAdminAddr(cfg)) return e;
  http::ServerConfig sc;
  sc.host = bind_host(cfg.addr);
  if (cfg.port < 0 || cfg.port > 65535) return errorf("webServer.port %d is out of range", cfg.port);
  sc.port = static_cast<std::uint16_t>(cfg.port);
  if (cfg.tls) {
    // Both or nothing: a half-set pair must not fall back to plain HTTP.
    if (cfg.tls->certFile.empty()) return make_error("tls.certFile must be specified when tls is enabled");
    if (cfg.tls->keyFile.empty()) return make_error("tls.keyFile must be specified when tls is enabled");
    sc.cert_file = cfg.tls->certFile;
    sc.key_file = cfg.tls->keyFile;
  }
  sc.idle_timeout = kRequestTimeout;
  sc.threads = 2;
  if (cfg.pprofEnable) logger.warnf("webServer.pprofEnable is set, but this program has no profiling endpoints");

  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<AdminServer> a(new AdminServer());
  a->state_ = std::make_shared<State>();
  auto& st = *a->state_;
  st.cfg = std::move(cfg);
  st.server_addr = std::move(server_addr);
  st.xl = std::move(logger);
  auto server = http::HttpServer::start(sc, State::make_handler(a->state_));
  // Returning destroys a, whose destructor runs Close with no server, so only the hooks are
  // cleared.
  if (!server) return errorf("admin server: %w", server.error());
  st.server = std::move(*server);
  return a;
}

AdminServer::~AdminServer() { Close(); }

void AdminServer::Attach(AdminHooks hooks) {
  std::lock_guard lk(state_->hooks_mu);
  if (!state_->closed) state_->hooks = std::move(hooks);
}

std::string AdminServer::Address() const {
  // Reports the configured addr rather than the bound host ("localhost" stays as is), and the real
  // port, or 0 when there is no server.
  return join_host_port(state_->cfg.addr, state_->server ? state_->server->port() : 0);
}

bool AdminServer::tls() const { return state_->server && state_->server->tls(); }

// Taking the lock waits for any handler inside a hook; after it, handlers see no hooks. The server
// is stopped only after that. The state_ test covers an object without state.
void AdminServer::Close() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->hooks_mu);
    state_->closed = true;
    state_->hooks = {};
  }
  if (state_->server) state_->server->stop();
}

}  // namespace orb::client
