// The shared http port: requests routed by Host, URL path and HTTP user to
// the proxies that registered those names, and relayed to their clients'
// work connections.
//
// Model
// - Each user connection is one task. It reads one request head at a time,
//   picks the route (see vhost_route.hpp), checks the route's Basic
//   credentials when it has some, rewrites the head (Host when the route
//   asks, the route's extra headers, X-Forwarded-For / X-Real-IP /
//   X-Forwarded-Host / X-Forwarded-Proto) and relays the request and its
//   response, bodies in their own framing. The work connection is kept for
//   the next request as long as both ends keep the connection alive and the
//   request goes to the same route.
// - An Upgrade request whose answer is 101 turns the connection into a
//   plain byte join (WebSocket and the like).
// - Answers of its own: 400 for a malformed head, 431 for one too large,
//   401 for missing or wrong credentials, 404 for a name nobody serves, 502
//   when no work connection comes or the service does not answer.
// - Add/Remove are thread-safe and affect only requests routed afterwards:
//   a request already relayed, or a connection already joined, goes on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/stream.hpp"
#include "server/vhost_common.hpp"
#include "server/vhost_route.hpp"
#include "server/work_conn.hpp"

namespace orb::server {

struct HttpRoute {
  std::string proxy_name;
  // Full host names or "*.example.com" wildcards (a subdomain already
  // joined with the server's domain).
  std::vector<std::string> domains;
  std::vector<std::string> locations;  // URL path prefixes; none: every path
  std::string http_user, http_pwd;     // Basic credentials required when the user is set
  std::string route_by_http_user;      // reserved for requests by this user
  std::string host_header_rewrite;
  std::map<std::string, std::string> request_headers;   // set on each request
  std::map<std::string, std::string> response_headers;  // set on each response
  OpenWorkConn open;
};

class HttpRouter : public std::enable_shared_from_this<HttpRouter> {
 public:
  static std::shared_ptr<HttpRouter> New(RouterOptions opts = {});

  Error Add(HttpRoute r);
  void Remove(std::string proxy_name);

  // Serves a listener until it fails or `ctx` ends.
  asio::awaitable<Error> Serve(Context ctx, ListenerPtr listener);
  // Serves one accepted connection (what Serve runs for each).
  asio::awaitable<void> ServeConn(Context ctx, StreamPtr user);

  std::shared_ptr<const HttpRoute> Lookup(std::string host, std::string path, std::string user) const {
    return table_.lookup(host, path, user);
  }
  const RouterOptions& options() const { return opts_; }

 private:
  explicit HttpRouter(RouterOptions opts) : opts_(opts) {}
  RouterOptions opts_;
  RouteTable<HttpRoute> table_;
};

}  // namespace orb::server
