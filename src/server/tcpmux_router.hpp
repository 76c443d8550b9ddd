// The shared tcpmux port with the "httpconnect" multiplexer: a user opens
// an HTTP CONNECT tunnel to a host name, the router finds the proxy that
// registered that name (and, when set, the HTTP user it is reserved for)
// and joins the user's connection with one of that proxy's work
// connections.
//
// Model
// - One task per user connection reads one CONNECT request head (bounded in
//   size and time), checks the route's Basic credentials from
//   Proxy-Authorization when it has some, and answers
//   "HTTP/1.1 200 Connection established" itself; a route that passes the
//   CONNECT through instead forwards the request to the client and lets it
//   answer.
// - Answers of its own: 400 for a malformed head, 405 for another method,
//   407 for missing or wrong credentials, 404 for a host nobody serves, 502
//   when no work connection comes. Each closes the connection.
// - Add/Remove are thread-safe and affect only connections routed afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/vhost_common.hpp"
#include "server/vhost_route.hpp"
#include "server/work_conn.hpp"

namespace orb::server {

struct TcpmuxRoute {
  std::string proxy_name;
  std::vector<std::string> domains;  // full names or "*.example.com" wildcards
  std::string http_user, http_pwd;   // required when the user is set
  std::string route_by_http_user;
  // Forward the CONNECT request to the client instead of answering it here.
  bool pass_through = false;
  OpenWorkConn open;
};

class TcpmuxRouter : public std::enable_shared_from_this<TcpmuxRouter> {
 public:
  static std::shared_ptr<TcpmuxRouter> New(RouterOptions opts = {});

  Error Add(TcpmuxRoute r);
  void Remove(std::string proxy_name);

  asio::awaitable<Error> Serve(Context ctx, ListenerPtr listener);
  asio::awaitable<void> ServeConn(Context ctx, StreamPtr user);

  std::shared_ptr<const TcpmuxRoute> Lookup(std::string host, std::string user) const {
    return table_.lookup(host, "/", user);
  }
  const RouterOptions& options() const { return opts_; }

 private:
  explicit TcpmuxRouter(RouterOptions opts) : opts_(opts) {}
  RouterOptions opts_;
  RouteTable<TcpmuxRoute> table_;
};

}  // namespace orb::server
