// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// http_proxy: a forward HTTP proxy on the work connections. A connection
// that opens with CONNECT is tunnelled at once, without the HTTP server;
// everything else (absolute-form requests, CONNECT after an earlier request
// on a kept-alive connection) goes through the server.
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "layer/adapters.hpp"
#include "layer/join.hpp"
#include "plugin/forward.hpp"
#include "plugin/http_plugins.hpp"
#include "plugin/plugin.hpp"
#include "plugin/stream_plugins.hpp"

namespace orb::plugin {
namespace {

// Bounds the server's wait for a request head, and also the idle wait for the next request on a
// kept-alive connection.
constexpr Duration kHeaderTimeout = std::chrono::seconds(60);
// A failed authentication is answered only after this pause, on both the CONNECT fast path and the
// server path, so every 407 comes at least this late.
constexpr Duration kAuthFailDelay = std::chrono::milliseconds(200);
constexpr Duration kDialTimeout = std::chrono::seconds(10);
// The length of "CONNECT": the first read is compared against that word to choose the fast tunnel
// path.
constexpr std::size_t kSniffLen = 7;

// Headers that concern only the hop between the user and this proxy.
constexpr const char* kHopHeaders[] = {"Proxy-Connection", "Connection", "Proxy-Authenticate", "Proxy-Authorization",
                                       "TE",               "Trailers",   "Transfer-Encoding",  "Upgrade"};

// The host:port of a CONNECT target; a missing port is an error.
asio::awaitable<Result<StreamPtr>> dial_target(std::string authority) {
  auto hp = split_host_port(authority);
  if (!hp) co_return hp.error();
  // The dial uses a fresh background context with its own timeout, so it does not depend on the
  // caller's context.
  co_return co_await dial_tcp(Context::background().with_timeout(kDialTimeout), hp->first, hp->second);
}

// Keeps one HttpServer over its ProxyListener; the handler holds only a weak reference, so a
// request served after the plugin is gone gets 503.
class HTTPProxyPlugin final : public proxy::Plugin, public std::enable_shared_from_this<HTTPProxyPlugin> {
 public:
  explicit HTTPProxyPlugin(config::HTTPProxyPluginOptions opts) : opts_(std::move(opts)), l_(NewProxyListener()) {}
  ~HTTPProxyPlugin() override { Close(); }

  // Kept out of the constructor because weak_from_this is still empty there; NewHTTPProxyPlugin
  // calls it right after make_shared.
  void init() {
    ServeOptions so;
    so.header_timeout = kHeaderTimeout;
    server_ = std::make_shared<HttpServer>(
        l_, [w = weak_from_this()](HttpRequest req) { return serve(w.lock(), std::move(req)); }, so);
  }

  // Also runs from the destructor; once the listener is closed, a PutConn still waiting fails and
  // closes its connection.
  Error Close() override {
    if (server_) server_->close();
    l_->close();
    return {};
  }
  std::string Name() const override { return config::PluginHTTPProxy; }

  // Reads at most seven bytes to choose a path; anything shorter, even a prefix of "CONNECT", goes
  // to the server, which reads those bytes again through the replaying stream.
  asio::awaitable<void> Handle(Context ctx, proxy::ConnectionInfo info) override {
    StreamPtr conn = layer::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
    char first[kSniffLen];
    auto r = co_await conn->read_some(asio::buffer(first));
    // Only an error with nothing read ends the connection here; an error after some bytes is left
    // for the next read to report.
    if (r.err && r.n == 0) {
      conn->close();
      co_return;
    }
    std::string seen(first, r.n);
    StreamPtr replay = WithPrefix(conn, seen);
    if (r.n == kSniffLen && equal_fold(seen, "CONNECT")) {
      auto head = co_await read_request_head(replay, 64 * 1024);
      if (!head) {
        conn->close();
        co_return;
      }
      // Bytes read past the head, such as early tunnel data, come back in `rest` and are replayed
      // to the tunnel first.
      co_await direct_connect(std::move(head->req), WithPrefix(conn, std::move(head->rest)));
      co_return;
    }
    // Only the first call starts the accept loop, on the executor of the first connection that
    // reaches the server.
    server_->start(conn->get_executor());
    // Waits for room in the 64-slot queue; if the listener is closed, PutConn closes the
    // connection itself and the error is dropped.
    co_await l_->PutConn(ctx, replay);
  }

 private:
  // `req` is the handler's own, which awaits this at once.
  asio::awaitable<bool> auth(const HttpRequest& req) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
    // With neither a user nor a password configured, every request is let through.
    if (opts_.httpUser.empty() && opts_.httpPassword.empty()) co_return true;
    if (proxy_auth_ok(opts_.httpUser, opts_.httpPassword, req.header("Proxy-Authorization"))) co_return true;
    co_await sleep_for(Context::background(), kAuthFailDelay);
    co_return false;
  }

  // A write failure is ignored because the connection is closed either way.
  static asio::awaitable<void> write_close(StreamPtr client, std::string text) {
    co_await client->write(asio::buffer(text));
    client->close();
  }

  // The CONNECT fast path bypasses HttpServer, so its responses are written by hand; 200 goes out
  // only after the target was dialled.
  asio::awaitable<void> direct_connect(HttpRequest req, StreamPtr client) {
    if (!co_await auth(req)) {
      co_await write_close(client,
                           "HTTP/1.1 407 Not authorized\r\nProxy-Authenticate: Basic\r\nConnection: close\r\n\r\n");
      co_return;
    }
    auto target = co_await dial_target(req.target);
    if (!target) {
      co_await write_close(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      co_return;
    }
    StreamPtr t = *target;
    auto ok = co_await client->write(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")));
    if (ok.err) {
      t->close();
      client->close();
      co_return;
    }
    // Copies in both directions until both close.
    co_await layer::JoinStreams(t, client);
    client->close();
  }

  static asio::awaitable<HttpResponse> serve(std::shared_ptr<HTTPProxyPlugin> self, HttpRequest req) {
    // A null pointer means the weak reference expired: the plugin was destroyed while the server
    // was still serving.
    if (!self) co_return HttpResponse::text(503, "Service Unavailable\n");
    if (!co_await self->auth(req)) {
      HttpResponse r;
      r.status = 407;
      r.headers.push_back({"Proxy-Authenticate", "Basic"});
      co_return r;
    }
    if (equal_fold(req.method, "CONNECT")) {
      HttpResponse r;
      // The target is captured by value because `req` ends with this handler; the server then
      // writes nothing and hands over the raw connection with read-ahead bytes replayed.
      r.hijack = [target = req.target](StreamPtr client) { return tunnel(target, client); };
      co_return r;
    }
    co_return co_await forward(std::move(req));
  }

  static asio::awaitable<void> tunnel(std::string target, StreamPtr client) {
    auto t = co_await dial_target(target);
    if (!t) {
      // The Content-Length of 6 matches the six bytes of "Failed".
      std::string_view failed =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
          "Connection: close\r\n\r\nFailed";
      co_await client->write(asio::buffer(failed));
      client->close();
      co_return;
    }
    StreamPtr target_conn = *t;
    auto ok = co_await client->write(asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")));
    if (ok.err) {
      target_conn->close();
      client->close();
      co_return;
    }
    co_await layer::JoinStreams(target_conn, client);
  }

  // Sends the request on once, through libcurl: the environment's proxy
  // settings apply, redirects come back as they are, certificates are
  // checked. Both bodies stream (see forward.hpp).
  static asio::awaitable<HttpResponse> forward(HttpRequest req) {
    // An origin-form target such as "/index" has no scheme to forward to; a proxy needs absolute
    // form.
    if (!req.target.starts_with("http://") && !req.target.starts_with("https://")) {
      co_return HttpResponse::text(500, format("unsupported protocol scheme in %q\n", req.target));
    }
    ForwardRequest out;
    out.method = req.method;
    out.url = req.target;
    for (const auto& h : req.headers) {
      // Content-Length is dropped along with the hop headers because the length travels separately
      // in body_length.
      bool hop = equal_fold(h.name, "Content-Length");
      for (auto* n : kHopHeaders) hop = hop || equal_fold(h.name, n);
      if (!hop) out.headers.push_back({h.name, h.value});
    }
    // The body reads from the user's connection, so forward_request may pull it only while this
    // handler is still running.
    out.body = std::move(req.body);
    out.body_length = req.body_length;
    auto r = co_await forward_request(std::move(out));
    if (!r) co_return HttpResponse::text(500, r.error().message());
    co_return std::move(*r);
  }

  config::HTTPProxyPluginOptions opts_;
  std::shared_ptr<ProxyListener> l_;
  std::shared_ptr<HttpServer> server_;
};

}  // namespace

// The text after the first space must decode to "user:password"; it is split at the first colon,
// so a password may contain colons but a user name cannot.
bool proxy_auth_ok(std::string_view user, std::string_view password, const std::optional<std::string>& header) {
  if (!header) return false;
  auto sp = header->find(' ');
  if (sp == std::string::npos) return false;
  auto decoded = base64_decode(std::string_view(*header).substr(sp + 1));
  if (!decoded) return false;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // Both parts are compared before they are combined, so the timing does not show which one
  // failed.
  bool u = ConstantTimeEqString(decoded->substr(0, colon), user);
  bool p = ConstantTimeEqString(decoded->substr(colon + 1), password);
  return u && p;
}

Result<proxy::PluginPtr> NewHTTPProxyPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<config::HTTPProxyPluginOptions>(opts);
  if (!o) return o.error();
  auto p = std::make_shared<HTTPProxyPlugin>(**o);
  // Builds the server before the plugin is handed out, so Handle always finds server_ set.
  p->init();
  return proxy::PluginPtr(p);
}

}  // namespace orb::plugin
