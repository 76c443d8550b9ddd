// The shared https port: TLS connections routed by the server name of their
// ClientHello (SNI), without terminating TLS. The bytes read to find the
// name are replayed into the work connection, and the rest is a byte join,
// so the handshake happens end to end with the client's local service.
//
// A connection without a usable name, or with a name nobody serves, is
// closed (there is no way to answer inside a handshake we do not own).
// Add/Remove are thread-safe and affect only connections routed afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/vhost_common.hpp"
#include "server/vhost_route.hpp"
#include "server/work_conn.hpp"

namespace orb::server {

struct HttpsRoute {
  std::string proxy_name;
  std::vector<std::string> domains;  // full names or "*.example.com" wildcards
  OpenWorkConn open;
};

class HttpsRouter : public std::enable_shared_from_this<HttpsRouter> {
 public:
  static std::shared_ptr<HttpsRouter> New(RouterOptions opts = {});

  Error Add(HttpsRoute r);
  void Remove(std::string proxy_name);

  asio::awaitable<Error> Serve(Context ctx, ListenerPtr listener);
  asio::awaitable<void> ServeConn(Context ctx, StreamPtr user);

  std::shared_ptr<const HttpsRoute> Lookup(std::string host) const { return table_.lookup(host); }
  const RouterOptions& options() const { return opts_; }

 private:
  explicit HttpsRouter(RouterOptions opts) : opts_(opts) {}
  RouterOptions opts_;
  RouteTable<HttpsRoute> table_;
};

}  // namespace orb::server
