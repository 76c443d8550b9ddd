/*
 * Routes TLS connections on the shared HTTPS port by the server name in the ClientHello, without
 * ending TLS. It reads the first bytes until the SNI parser decides, looks the name up in the
 * route table, opens the route's work connection, and replays every byte read so far before
 * joining the two streams. Any failure closes the user connection without an answer.
 */
#include "server/vhost_https.hpp"

#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "layer/join.hpp"
#include "server/vhost_sni.hpp"

namespace orb::server {
namespace {

// Record headers add 5 bytes per record; a ClientHello cut into tiny
// records is bounded by this much input in all.
constexpr std::size_t kMaxHelloInput = 2 * kMaxClientHello + 1024;

asio::awaitable<void> serve_https_conn(std::shared_ptr<HttpsRouter> router, Context ctx, StreamPtr user) {
  const auto& opts = router->options();
  // The buffer holds at most kMaxHelloInput bytes and is bounded further by the router's head
  // limit.
  std::vector<std::uint8_t> buf(std::min(kMaxHelloInput, opts.max_head_bytes + 1024));
  std::size_t have = 0;
  SniResult sni;
  set_read_deadline(*user, SteadyClock::now() + opts.read_timeout);
  // Reading stops once the parser decides, once the buffer is full, or after a read that returned
  // an error. The parse always reruns on every byte held so far.
  while (have < buf.size()) {
    auto r = co_await user->read_some(asio::buffer(buf.data() + have, buf.size() - have));
    have += r.n;
    sni = parse_client_hello_sni(std::span(buf.data(), have), std::min(kMaxClientHello, opts.max_head_bytes));
    if (sni.status != SniStatus::NeedMore || r.err) break;
  }
  set_read_deadline(*user, std::nullopt);
  // NeedMore after a full buffer or an error counts as no name, just like a parse failure.
  if (sni.status != SniStatus::Found) {
    log::debugf("https: connection from [%s] without a usable server name", user->remote_addr().address);
    user->close();
    co_return;
  }
  auto route = router->Lookup(sni.name);
  if (!route) {
    log::debugf("https: no route for [%s]", sni.name);
    user->close();
    co_return;
  }
  auto wc = co_await route->open(ctx.with_timeout(opts.open_timeout), user_conn_info(*user));
  if (!wc) {
    log::infof("https: proxy [%s]: no work connection: %v", route->proxy_name, wc.error());
    user->close();
    co_return;
  }
  // The service must see the stream from its very first byte, so the whole ClientHello and
  // anything read after it are sent before the join.
  auto w = co_await (*wc)->write(asio::buffer(buf.data(), have));
  if (w.err) {
    (*wc)->close();
    user->close();
    co_return;
  }
  co_await layer::JoinStreams(user, *wc);
}

}  // namespace

std::shared_ptr<HttpsRouter> HttpsRouter::New(RouterOptions opts) {
  return std::shared_ptr<HttpsRouter>(new HttpsRouter(opts));
}

Error HttpsRouter::Add(HttpsRoute r) {
  // HTTPS routes match by domain only, so the locations and the user are passed empty.
  if (!r.open) return errorf("proxy [%s]: no way to open work connections", r.proxy_name);
  auto domains = r.domains;
  return table_.add(r, std::move(domains), {}, "");
}

void HttpsRouter::Remove(std::string proxy_name) { table_.remove(proxy_name); }

asio::awaitable<Error> HttpsRouter::Serve(Context ctx, ListenerPtr listener) {
  auto self = shared_from_this();
  // The lambda keeps the router alive for as long as connections are being served.
  return serve_listener(std::move(ctx), std::move(listener),
                        [self](Context c, StreamPtr s) { return serve_https_conn(self, std::move(c), std::move(s)); });
}

asio::awaitable<void> HttpsRouter::ServeConn(Context ctx, StreamPtr user) {
  return serve_https_conn(shared_from_this(), std::move(ctx), std::move(user));
}

}  // namespace orb::server
