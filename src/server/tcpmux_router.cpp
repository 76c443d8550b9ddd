/*
 * Serves tcpmux user connections. Each connection's CONNECT head is read under a size and time
 * bound, then routed by its target host and its Basic user name through the router's table. The
 * route's credentials are checked, and the connection is joined byte for byte with a work
 * connection opened through the route. TcpmuxRouter::Serve hands each accepted stream to
 * serve_tcpmux_conn through serve_listener; ServeConn runs the same path for a single stream. Each
 * refusal writes a small closing response and ends the task.
 */
#include "server/tcpmux_router.hpp"

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "layer/join.hpp"
#include "server/vhost_http_wire.hpp"

namespace orb::server {
namespace {

asio::awaitable<void> refuse(StreamPtr user, std::string answer) {
  co_await user->write(asio::buffer(answer));
  user->close();
}

asio::awaitable<void> serve_tcpmux_conn(std::shared_ptr<TcpmuxRouter> router, Context ctx, StreamPtr user) {
  const auto& opts = router->options();
  BufferedReader rd(user, opts.max_head_bytes);
  // The deadline bounds only the head read; it is cleared right after, so the tunnel's later reads
  // run without it.
  set_read_deadline(*user, SteadyClock::now() + opts.read_timeout);
  auto block = co_await rd.read_head();
  set_read_deadline(*user, std::nullopt);
  if (!block) {
    // Only an oversized head gets an answer (431); a timeout or an early close just closes the
    // connection.
    if (is(block.error(), head_too_large())) {
      co_await refuse(user, simple_response(431, "Request Header Fields Too Large", "", true));
    }
    user->close();
    co_return;
  }
  auto req = parse_request_head(*block);
  if (!req) {
    co_await refuse(user, simple_response(400, "Bad Request", "", true));
    co_return;
  }
  if (req->method != "CONNECT") {
    co_await refuse(user, simple_response(405, "Method Not Allowed", "", true, "Allow: CONNECT\r\n"));
    co_return;
  }
  auto creds = req->get("Proxy-Authorization") ? parse_basic_auth(*req->get("Proxy-Authorization"))
                                               : std::nullopt;
  // The user name from Proxy-Authorization, or an empty one when there is none, takes part in the
  // lookup, so a route reserved by route_by_http_user is found only for that user. The password is
  // checked afterwards.
  auto route = router->Lookup(req->target, creds ? creds->user : "");
  if (!route) {
    log::debugf("tcpmux: no route for [%s]", normalize_host(req->target));
    co_await refuse(user, simple_response(404, "Not Found", "", true));
    co_return;
  }
  if (!route->http_user.empty()) {
    // Both comparisons run in constant time and both are evaluated, so a wrong name and a wrong
    // password take the same path.
    bool user_ok = creds && ConstantTimeEqString(creds->user, route->http_user);
    bool pwd_ok = creds && ConstantTimeEqString(creds->password, route->http_pwd);
    if (!user_ok || !pwd_ok) {
      co_await refuse(user, simple_response(407, "Proxy Authentication Required", "", true,
                                            "Proxy-Authenticate: Basic realm=\"Restricted\"\r\n"));
      co_return;
    }
  }
  // The open is bounded by open_timeout on a context derived from ctx, so ending the serving
  // context aborts it too.
  auto wc = co_await route->open(ctx.with_timeout(opts.open_timeout), user_conn_info(*user));
  if (!wc) {
    log::infof("tcpmux: proxy [%s]: no work connection: %v", route->proxy_name, wc.error());
    co_await refuse(user, simple_response(502, "Bad Gateway", "", true));
    co_return;
  }
  StreamPtr work = *wc;
  if (route->pass_through) {
    // The client answers the CONNECT itself; credentials stay with us.
    HttpHead fwd = *req;
    fwd.erase("Proxy-Authorization");
    auto head = serialize_request_head(fwd);
    auto wrote = co_await work->write(asio::buffer(head));
    if (wrote.err) {
      work->close();
      user->close();
      co_return;
    }
  } else {
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto wrote = co_await user->write(asio::buffer(kEstablished));
    if (wrote.err) {
      work->close();
      user->close();
      co_return;
    }
  }
  // Bytes the user sent right behind the request are the tunnel's first.
  if (rd.has_buffered()) {
    auto early = rd.take_buffered();
    auto wrote = co_await work->write(asio::buffer(early));
    if (wrote.err) {
      work->close();
      user->close();
      co_return;
    }
  }
  // Copying starts only after the 200 answer or the forwarded head, and any early bytes, have been
  // written, so the work connection receives them in order.
  co_await layer::JoinStreams(user, work);
}

}  // namespace

std::shared_ptr<TcpmuxRouter> TcpmuxRouter::New(RouterOptions opts) {
  return std::shared_ptr<TcpmuxRouter>(new TcpmuxRouter(opts));
}

Error TcpmuxRouter::Add(TcpmuxRoute r) {
  // A route that cannot open work connections is refused here, because every connection routed to
  // it would need one.
  if (!r.open) return errorf("proxy [%s]: no way to open work connections", r.proxy_name);
  auto domains = r.domains;
  auto user = r.route_by_http_user;
  return table_.add(r, std::move(domains), {}, std::move(user));
}

void TcpmuxRouter::Remove(std::string proxy_name) { table_.remove(proxy_name); }

asio::awaitable<Error> TcpmuxRouter::Serve(Context ctx, ListenerPtr listener) {
  // The lambda holds the router through self, so the router outlives every connection task it
  // starts.
  auto self = shared_from_this();
  return serve_listener(std::move(ctx), std::move(listener),
                        [self](Context c, StreamPtr s) { return serve_tcpmux_conn(self, std::move(c), std::move(s)); });
}

asio::awaitable<void> TcpmuxRouter::ServeConn(Context ctx, StreamPtr user) {
  return serve_tcpmux_conn(shared_from_this(), std::move(ctx), std::move(user));
}

}  // namespace orb::server
