/*
 * Owns up to three shared listening ports on proxyBindAddr (http, https and tcpmux httpconnect).
 * It turns each NewProxy of those types into a route on the matching router and returns the
 * address text users reach. Bind opens the ports. routes() hands Add and Remove to the server as
 * SharedPortRoutes that hold a shared_ptr to this object. Serve starts one task per bound port,
 * and Close closes the listeners. A port of 0 leaves its listener null, and proxies of that type
 * are then refused by Add.
 */
#include "server/shared_ports.hpp"

#include "core/format.hpp"
#include "core/log.hpp"

namespace orb::server {

namespace {

// The only multiplexer the tcpmux port speaks.
constexpr std::string_view kHttpConnect = "httpconnect";

Result<std::shared_ptr<TcpListener>> bind_port(asio::any_io_executor ex, const std::string& addr, std::uint16_t port,
                                               std::string_view what) {
  // A null listener means "off" and is not an error.
  if (port == 0) return std::shared_ptr<TcpListener>();
  auto l = TcpListener::listen(ex, addr, port);
  if (!l) return errorf("listen on %s port %d (%s): %w", addr, port, what, l.error());
  log::infof("listening for %s users on %s", what, (*l)->addr().address);
  return *l;
}

// `keep` holds the SharedPorts alive for as long as the task runs. An error is logged only while
// the context is not done, so a stop caused by shutdown stays quiet.
asio::awaitable<void> serve_one(Context ctx, std::shared_ptr<void> keep,
                                asio::awaitable<Error> body, std::string what) {
  auto err = co_await std::move(body);
  if (err && !ctx.done()) log::warnf("%s port stopped: %v", what, err);
  (void)keep;
}

// "name:port" as a user reaches it; the default port of the scheme is left out.
std::string address_list(const std::vector<std::string>& domains, std::string_view scheme, std::uint16_t port,
                         std::uint16_t default_port) {
  std::string out;
  for (const auto& d : domains) {
    if (!out.empty()) out += ",";
    if (!scheme.empty()) out += std::string(scheme) + "://";
    out += d;
    if (port != default_port) out += format(":%d", port);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<SharedPorts>> SharedPorts::Bind(asio::any_io_executor ex, const ServerSettings& settings) {
  // With all three ports off, a null pointer is returned and no error.
  if (!settings.vhostHTTPPort && !settings.vhostHTTPSPort && !settings.tcpmuxHTTPConnectPort)
    return std::shared_ptr<SharedPorts>();
  std::shared_ptr<SharedPorts> sp(new SharedPorts());
  sp->sub_domain_host_ = settings.subDomainHost;
  const auto& addr = settings.proxyBindAddr;
  auto h = bind_port(ex, addr, settings.vhostHTTPPort, "http");
  // Nothing is bound yet at this point, so there is nothing to close.
  if (!h) return h.error();
  sp->http_l_ = *h;
  auto hs = bind_port(ex, addr, settings.vhostHTTPSPort, "https");
  if (!hs) {
    // Closes the listeners that are already bound, so a failed Bind leaves no port open.
    sp->Close();
    return hs.error();
  }
  sp->https_l_ = *hs;
  auto t = bind_port(ex, addr, settings.tcpmuxHTTPConnectPort, "tcpmux httpconnect");
  if (!t) {
    sp->Close();
    return t.error();
  }
  sp->tcpmux_l_ = *t;
  return sp;
}

SharedPortRoutes SharedPorts::routes() {
  // The lambdas hold `self`, so the SharedPorts lives as long as the routes do. shared_from_this
  // requires shared ownership, which Bind provides.
  auto self = shared_from_this();
  SharedPortRoutes r;
  r.add = [self](msg::NewProxy m, OpenWorkConn open) { return self->Add(std::move(m), std::move(open)); };
  r.remove = [self](std::string type, std::string name) { self->Remove(std::move(type), std::move(name)); };
  return r;
}

Result<std::string> SharedPorts::Add(msg::NewProxy m, OpenWorkConn open) {
  const auto& type = m.proxy_type;
  // A type whose port is off, or any other type such as "tcp", is refused here.
  bool enabled = (type == "http" && http_l_) || (type == "https" && https_l_) || (type == "tcpmux" && tcpmux_l_);
  if (!enabled) return make_error(format("proxy type [%s] is not enabled on this server", type));

  std::vector<std::string> domains;
  for (const auto& d : m.custom_domains) {
    // Empty custom domains are skipped rather than refused.
    if (d.empty()) continue;
    domains.push_back(d);
  }
  if (!m.subdomain.empty()) {
    if (sub_domain_host_.empty())
      return make_error("subdomain is not supported because this server has no subDomainHost");
    // Expanded, a "*" would become a wildcard over every name of the
    // server's domain that nobody else registered.
    if (m.subdomain.find('*') != std::string::npos)
      return make_error(format("subdomain [%s] must not contain '*'", m.subdomain));
    // For example, subdomain "app" with subDomainHost "example.com" becomes "app.example.com".
    domains.push_back(m.subdomain + "." + sub_domain_host_);
  }
  if (domains.empty()) return make_error("subdomain and custom domains should not be both empty");

  if (type == "http") {
    HttpRoute r;
    r.proxy_name = m.proxy_name;
    r.domains = domains;
    r.locations = m.locations;
    r.http_user = m.http_user;
    r.http_pwd = m.http_pwd;
    r.route_by_http_user = m.route_by_http_user;
    r.host_header_rewrite = m.host_header_rewrite;
    r.request_headers = m.headers;
    r.response_headers = m.response_headers;
    r.open = std::move(open);
    // A refusal from the router is passed back as is, and no address is returned.
    if (auto e = http_->Add(std::move(r))) return e;
    return address_list(domains, "http", http_port(), 80);
  }
  if (type == "https") {
    HttpsRoute r;
    r.proxy_name = m.proxy_name;
    r.domains = domains;
    r.open = std::move(open);
    if (auto e = https_->Add(std::move(r))) return e;
    return address_list(domains, "https", https_port(), 443);
  }
  // tcpmux routes are accepted only for the "httpconnect" multiplexer. A tcpmux route carries no
  // locations, rewriting or headers.
  if (m.multiplexer != kHttpConnect) return make_error(format("not support multiplexer: %s", m.multiplexer));
  TcpmuxRoute r;
  r.proxy_name = m.proxy_name;
  r.domains = domains;
  r.http_user = m.http_user;
  r.http_pwd = m.http_pwd;
  r.route_by_http_user = m.route_by_http_user;
  r.open = std::move(open);
  if (auto e = tcpmux_->Add(std::move(r))) return e;
  // With no scheme and default port 0, each entry is "name:port" whenever the port is non-zero.
  return address_list(domains, "", tcpmux_port(), 0);
}

void SharedPorts::Remove(std::string proxy_type, std::string proxy_name) {
  // An unknown type is ignored.
  if (proxy_type == "http") http_->Remove(proxy_name);
  else if (proxy_type == "https") https_->Remove(proxy_name);
  else if (proxy_type == "tcpmux") tcpmux_->Remove(proxy_name);
}

void SharedPorts::Serve(asio::any_io_executor ex, Context ctx, TaskGroup& tasks) {
  auto self = shared_from_this();
  // Only bound ports get a task. The tasks join the caller's TaskGroup and end with ctx.
  if (http_l_) tasks.add(spawn(ex, ctx, serve_one(ctx, self, http_->Serve(ctx, http_l_), "http")));
  if (https_l_) tasks.add(spawn(ex, ctx, serve_one(ctx, self, https_->Serve(ctx, https_l_), "https")));
  if (tcpmux_l_) tasks.add(spawn(ex, ctx, serve_one(ctx, self, tcpmux_->Serve(ctx, tcpmux_l_), "tcpmux")));
}

void SharedPorts::Close() {
  // Only the listeners are closed. Registered routes are left in the routers.
  for (auto& l : {http_l_, https_l_, tcpmux_l_})
    if (l) l->close();
}

}  // namespace orb::server
