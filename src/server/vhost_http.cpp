/*
 * Serves each user connection of the shared HTTP port as one coroutine: it reads a request head,
 * picks a route by host, path and Basic user, and answers 400, 401, 404, 431 or 502 itself where
 * needed. Otherwise it rewrites the head and relays the request and response through a work
 * connection that the route opens. An Upstream value carries that work connection from one request
 * to the next, so it is reused while the route stays the same and neither side closes. A 101
 * answer to an upgrade request hands both streams to a byte join. HttpRouter holds the routes in a
 * table and starts this coroutine for each accepted connection.
 */
#include "server/vhost_http.hpp"

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "layer/join.hpp"
#include "server/vhost_http_wire.hpp"

namespace orb::server {
namespace {

// Bodies of the router's own 404 and 502 answers; its 400, 401 and 431 answers go out with empty
// bodies.
constexpr std::string_view kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>Not Found</title></head>\n"
    "<body><h1>404 Not Found</h1><p>No tunnel serves this address.</p></body></html>\n";
constexpr std::string_view kBadGatewayPage =
    "<!DOCTYPE html>\n<html><head><title>Bad Gateway</title></head>\n"
    "<body><h1>502 Bad Gateway</h1><p>The tunnel's service did not answer.</p></body></html>\n";

// An empty string is skipped without a write and counts as success, which the upgrade path relies
// on when take_buffered has nothing to pass on.
asio::awaitable<Error> write_all(StreamPtr s, std::string data) {
  if (data.empty()) co_return Error{};
  auto r = co_await s->write(asio::buffer(data));
  co_return r.err;
}

// The host and path of a request in origin form or absolute form; an
// absolute target is turned into origin form for the service.
void split_target(HttpHead& req, std::string& host, std::string& path) {
  // A request without Host gives an empty host, and the route lookup receives it as it is.
  host = std::string(req.get("Host").value_or(""));
  path = req.target;
  auto scheme = path.find("://");
  if (scheme != std::string::npos && scheme < 8) {
    auto start = scheme + 3;
    auto slash = path.find('/', start);
    host = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    path = slash == std::string::npos ? "/" : path.substr(slash);
    // Host is replaced by the target's authority, so the head the service sees names the same host
    // that was routed on.
    req.target = path;
    req.set("Host", host);
  }
}

bool credentials_ok(const HttpRoute& r, const std::optional<BasicCredentials>& c) {
  // A route without a user needs no credentials; a route with a user refuses a request that
  // carries none.
  if (r.http_user.empty()) return true;
  if (!c) return false;
  // Both compared in full whatever the first gives, so timing shows neither.
  bool user_ok = ConstantTimeEqString(c->user, r.http_user);
  bool pwd_ok = ConstantTimeEqString(c->password, r.http_pwd);
  return user_ok && pwd_ok;
}

void rewrite_request(HttpHead& req, const HttpRoute& r, const UserConnInfo& info, bool upgrade) {
  // Read before the route's Host rewrite, so X-Forwarded-Host keeps the name the client asked for.
  auto original_host = std::string(req.get("Host").value_or(""));
  // Hop-by-hop fields are ours, not the service's.
  req.erase("Keep-Alive");
  req.erase("Proxy-Connection");
  req.erase("Proxy-Authorization");
  // An upgrade keeps the Connection value the service needs in order to answer 101; any other
  // request asks the service to keep the work connection open for the next one.
  req.set("Connection", upgrade ? "Upgrade" : "keep-alive");
  if (!r.host_header_rewrite.empty()) req.set("Host", r.host_header_rewrite);
  // A route header for X-Forwarded-Host or X-Forwarded-Proto survives, because those two are
  // filled in only when absent. A route value for X-Forwarded-For becomes the front of the list
  // built below.
  for (const auto& [name, value] : r.request_headers) req.set(name, value);
  if (!info.src_addr.empty()) {
    auto xff = req.get("X-Forwarded-For");
    // An existing list "A" becomes "A, " followed by the source address; an absent or empty list
    // becomes just the source address.
    req.set("X-Forwarded-For", xff && !xff->empty() ? std::string(*xff) + ", " + info.src_addr : info.src_addr);
    req.set("X-Real-IP", info.src_addr);
  }
  if (!req.get("X-Forwarded-Host") && !original_host.empty()) req.set("X-Forwarded-Host", original_host);
  if (!req.get("X-Forwarded-Proto")) req.set("X-Forwarded-Proto", "http");
}

// The work connection kept between requests of one user connection, together with the route it was
// opened for and a reader that holds any bytes read past a response.
struct Upstream {
  std::shared_ptr<const HttpRoute> route;
  StreamPtr conn;
  std::unique_ptr<BufferedReader> reader;
  // Set once a response has been relayed on this connection; the single retry in the send loop is
  // allowed only when this is set.
  bool reused = false;

  // Closes and forgets everything, so the next request opens a new work connection. Calling it
  // again does nothing more.
  void drop() {
    if (conn) conn->close();
    conn.reset();
    reader.reset();
    route.reset();
  }
};

asio::awaitable<void> serve_http_conn(std::shared_ptr<HttpRouter> router, Context ctx, StreamPtr user) {
  const auto& opts = router->options();
  const auto info = user_conn_info(*user);
  BufferedReader rd(user, opts.max_head_bytes);
  Upstream up;

  while (!ctx.done()) {
    // The deadline covers only the wait for a request head. It is lifted before relaying, so long
    // bodies and slow services are not cut off by it.
    set_read_deadline(*user, SteadyClock::now() + opts.read_timeout);
    auto block = co_await rd.read_head();
    set_read_deadline(*user, std::nullopt);
    if (!block) {
      // Only an oversized head gets an answer. End of stream, a timeout or a read error closes the
      // connection without one.
      if (is(block.error(), head_too_large())) {
        co_await write_all(user, simple_response(431, "Request Header Fields Too Large", "", true));
      }
      break;
    }
    auto parsed = parse_request_head(*block);
    // When parsing failed, body carries the parse error, so the log line below has one error to
    // print in both cases.
    Result<Body> body = parsed ? request_body(*parsed) : Result<Body>(parsed.error());
    if (!parsed || !body) {
      log::debugf("http request from [%s] rejected: %v", info.src_addr, body.error());
      co_await write_all(user, simple_response(400, "Bad Request", "", true));
      break;
    }
    HttpHead req = std::move(*parsed);
    std::string host, path;
    split_target(req, host, path);
    const bool has_body = body->framing != BodyFraming::None;
    const bool client_close = req.has_token("Connection", "close") ||
                              (req.version == "HTTP/1.0" && !req.has_token("Connection", "keep-alive"));
    // Both the Connection token and an Upgrade field are needed; only then may a 101 answer switch
    // protocols.
    const bool upgrade = req.has_token("Connection", "upgrade") && req.get("Upgrade").has_value();

    auto creds = req.get("Authorization") ? parse_basic_auth(*req.get("Authorization")) : std::nullopt;
    // The Basic user name takes part in the lookup, so routes reserved for one HTTP user can be
    // chosen. An absent or unparsable header looks up with an empty user.
    auto route = router->Lookup(host, path, creds ? creds->user : "");
    if (!route) {
      log::debugf("http: no route for host [%s] path [%s]", normalize_host(host), path);
      // The request's body has not been read, so the connection is closed rather than reading
      // those bytes as the next head.
      bool close = client_close || has_body;
      co_await write_all(user, simple_response(404, "Not Found", kNotFoundPage, close));
      if (close) break;
      continue;
    }
    if (!credentials_ok(*route, creds)) {
      bool close = client_close || has_body;
      co_await write_all(user, simple_response(401, "Unauthorized", "", close,
                                               "WWW-Authenticate: Basic realm=\"Restricted\"\r\n"));
      if (close) break;
      continue;
    }
    if (req.has_token("Expect", "100-continue")) {
      // Answered here: the body follows at once, so the service never waits
      // for a continue of its own.
      req.erase("Expect");
      if (auto e = co_await write_all(user, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    rewrite_request(req, *route, info, upgrade);
    const std::string head_out = serialize_request_head(req);

    // Send the head; a kept work connection that turns out dead before
    // answering a body-less request is replaced once.
    Result<std::string> resp_block = make_error("no response");
    bool bad_gateway = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A route object other than the one kept, or no kept connection, opens a fresh work
      // connection after closing the old one.
      if (up.route != route || !up.conn) {
        up.drop();
        auto wc = co_await route->open(ctx.with_timeout(opts.open_timeout), info);
        if (!wc) {
          log::infof("http: proxy [%s]: no work connection: %v", route->proxy_name, wc.error());
          bad_gateway = true;
          break;
        }
        up.route = route;
        up.conn = *wc;
        up.reader = std::make_unique<BufferedReader>(up.conn, opts.max_head_bytes);
        up.reused = false;
      }
      Error werr;
      if (has_body) {
        // copy_body writes the head in the same send as the body's first buffered bytes.
        if (auto e = co_await rd.copy_body(up.conn, *body, head_out)) {
          // Whichever side failed, the request is cut: nothing sensible to answer.
          up.drop();
          goto done;
        }
      } else {
        werr = co_await write_all(up.conn, head_out);
      }
      if (!werr) resp_block = co_await up.reader->read_head();
      if (!werr && resp_block) break;
      // One retry at most, only on a reused connection and only without a body, because a body
      // already read from the user cannot be sent again.
      bool retry = up.reused && !has_body && attempt == 0;
      up.drop();
      if (!retry) {
        bad_gateway = true;
        break;
      }
    }
    if (bad_gateway) {
      // A 502 always closes the connection, since the request body may still be unread.
      co_await write_all(user, simple_response(502, "Bad Gateway", kBadGatewayPage, true));
      break;
    }
    for (;;) {
      auto resp = parse_response_head(*resp_block);
      if (!resp) {
        log::infof("http: proxy [%s]: bad response: %v", route->proxy_name, resp.error());
        up.drop();
        co_await write_all(user, simple_response(502, "Bad Gateway", kBadGatewayPage, true));
        goto done;
      }
      // A 101 is passed on only for an upgrade request. Any other 101 falls to the interim branch
      // below, and the loop waits for a final answer.
      if (resp->status == 101 && upgrade) {
        for (const auto& [name, value] : route->response_headers) resp->set(name, value);
        if (co_await write_all(user, serialize_response_head(*resp))) goto done;
        // Bytes either side sent early belong to the new protocol.
        if (co_await write_all(user, up.reader->take_buffered())) goto done;
        if (co_await write_all(up.conn, rd.take_buffered())) goto done;
        // The work connection is moved out of up so that only the join owns it. co_return skips
        // the closing at done and leaves both streams to the join.
        auto wc = up.conn;
        up.conn.reset();
        co_await layer::JoinStreams(user, wc);
        co_return;
      }
      if (resp->status < 200) {
        // Interim answers (103 Early Hints and the like) pass as they are.
        if (co_await write_all(user, serialize_response_head(*resp))) goto done;
        // The final answer follows on the same work connection and goes back through the parse at
        // the top of this loop.
        resp_block = co_await up.reader->read_head();
        if (!resp_block) {
          up.drop();
          goto done;
        }
        continue;
      }
      // Framing depends on the method, so a HEAD answer or a 2xx answer to CONNECT has no body
      // whatever its headers say.
      const Body rbody = response_body(*resp, req.method);
      const bool until_close = rbody.framing == BodyFraming::UntilClose;
      const bool upstream_close = until_close || resp->has_token("Connection", "close") ||
                                  (resp->version == "HTTP/1.0" && !resp->has_token("Connection", "keep-alive"));
      // The user side closes when the client asked for it or when the body ends only at close. A
      // service that merely closes its own side stays hidden from the client.
      const bool close = client_close || until_close;
      for (const auto& [name, value] : route->response_headers) resp->set(name, value);
      resp->erase("Keep-Alive");
      // The service's own Connection and Keep-Alive fields are dropped and the value is decided
      // here. An HTTP/1.0 client must be told keep-alive, or it would assume close.
      resp->erase("Connection");
      if (close) {
        resp->set("Connection", "close");
      } else if (req.version == "HTTP/1.0") {
        resp->set("Connection", "keep-alive");
      }
      if (auto e = co_await up.reader->copy_body(user, rbody, serialize_response_head(*resp))) {
        up.drop();
        goto done;
      }
      // upstream_close decides only whether the work connection is kept for the next request.
      if (upstream_close) {
        up.drop();
      } else {
        up.reused = true;
      }
      if (close) goto done;
      break;
    }
  }
done:
  // Every exit from the loop comes here except the upgrade, which returns directly.
  up.drop();
  user->close();
}

}  // namespace

std::shared_ptr<HttpRouter> HttpRouter::New(RouterOptions opts) {
  return std::shared_ptr<HttpRouter>(new HttpRouter(opts));
}

Error HttpRouter::Add(HttpRoute r) {
  if (!r.open) return errorf("proxy [%s]: no way to open work connections", r.proxy_name);
  auto domains = r.domains;
  auto locations = r.locations;
  auto user = r.route_by_http_user;
  return table_.add(r, std::move(domains), std::move(locations), std::move(user));
}

void HttpRouter::Remove(std::string proxy_name) { table_.remove(proxy_name); }

asio::awaitable<Error> HttpRouter::Serve(Context ctx, ListenerPtr listener) {
  auto self = shared_from_this();
  return serve_listener(std::move(ctx), std::move(listener),
                        [self](Context c, StreamPtr s) { return serve_http_conn(self, std::move(c), std::move(s)); });
}

asio::awaitable<void> HttpRouter::ServeConn(Context ctx, StreamPtr user) {
  return serve_http_conn(shared_from_this(), std::move(ctx), std::move(user));
}

}  // namespace orb::server
