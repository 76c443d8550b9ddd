// The server's shared ports: the http, https and tcpmux listeners from the
// settings, the routers that serve them, and the SharedPortRoutes hook that
// turns a client's NewProxy into routes.
//
// Model
// - Bind binds one listener per configured port (vhostHTTPPort,
//   vhostHTTPSPort, tcpmuxHTTPConnectPort; 0 = off) on proxyBindAddr. A
//   proxy type whose port is off is refused.
// - A proxy's names are its customDomains plus, when it has a subdomain,
//   subdomain + "." + subDomainHost. The route opens work connections
//   through the OpenWorkConn its session gave, so every user connection
//   reaches that proxy's client with the proxy's own layers.
// - Removing a proxy removes its routes; connections already routed go on
//   until the session cancels them.
// - Serve starts one routing task per listener, on `ex`, into `tasks`; they
//   end with `ctx` or when Close closes the listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/stream.hpp"
#include "msg/msg.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "server/tcpmux_router.hpp"
#include "server/vhost_http.hpp"
#include "server/vhost_https.hpp"

namespace orb::server {

class SharedPorts : public std::enable_shared_from_this<SharedPorts> {
 public:
  // Binds the configured ports; a bind failure is returned. Nothing is
  // bound (and nullptr returned) when every shared port is off.
  static Result<std::shared_ptr<SharedPorts>> Bind(asio::any_io_executor ex, const ServerSettings& settings);

  // The hook the sessions call on NewProxy and on release.
  SharedPortRoutes routes();
  Result<std::string> Add(msg::NewProxy m, OpenWorkConn open);
  void Remove(std::string proxy_type, std::string proxy_name);

  void Serve(asio::any_io_executor ex, Context ctx, TaskGroup& tasks);
  void Close();

  // Bound ports (0 when off).
  std::uint16_t http_port() const { return http_l_ ? http_l_->port() : 0; }
  std::uint16_t https_port() const { return https_l_ ? https_l_->port() : 0; }
  std::uint16_t tcpmux_port() const { return tcpmux_l_ ? tcpmux_l_->port() : 0; }

 private:
  SharedPorts() = default;
  std::string sub_domain_host_;
  std::shared_ptr<HttpRouter> http_ = HttpRouter::New();
  std::shared_ptr<HttpsRouter> https_ = HttpsRouter::New();
  std::shared_ptr<TcpmuxRouter> tcpmux_ = TcpmuxRouter::New();
  std::shared_ptr<TcpListener> http_l_, https_l_, tcpmux_l_;
};

}  // namespace orb::server
