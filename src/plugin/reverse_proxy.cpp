// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The four reverse proxies to a local web service: http2http, http2https,
// https2http and https2https (the protocol on the tunnel side, then on the
// local side).
//
// - The TLS side presents the configured certificate (or a throw-away
//   self-signed one) and offers HTTP/2 through ALPN unless disabled; a
//   request whose Host names another site than the TLS server name gets 421.
// - Requests go to the local service over HTTP/1.1 on kept-alive
//   connections from a small pool. Both bodies stream: the request body is
//   read from the user as the local service takes it (its announced length
//   kept, else chunked), the response body is read from the service as the
//   user takes it. A request whose body may exceed 64 KiB goes on a new
//   connection: only a body small enough to keep can be sent again when a
//   pooled connection turns out to be closed.
// - The local HTTPS service's certificate is not checked: local services
//   commonly use self-signed ones. This relaxed TLS client exists only
//   here; the program's own HTTPS client always verifies.
// - Protocol upgrades (WebSocket) are relayed: after the local service
//   answers 101 both connections are joined.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "layer/adapters.hpp"
#include "layer/join.hpp"
#include "plugin/http_body.hpp"
#include "plugin/http_plugins.hpp"
#include "plugin/plugin.hpp"
#include "plugin/stream_plugins.hpp"
#include "transport/tls_stream.hpp"

namespace orb::plugin {
namespace {

namespace bhttp = boost::beast::http;

constexpr Duration kTLSHeaderTimeout = std::chrono::seconds(60);
constexpr Duration kDialTimeout = std::chrono::seconds(10);
constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxIdle = 32;
constexpr std::size_t kMaxResponseHeader = 1024 * 1024;
constexpr std::uint64_t kKeptBody = 64 * 1024;

enum class Forwarding { None, CopyIncoming, Append };

struct Kind {
  const char* name;
  bool tls_front;     // the tunnel side speaks TLS
  bool tls_local;     // the local service speaks TLS
  Forwarding fwd;
};

constexpr Kind kHTTP2HTTP{config::PluginHTTP2HTTP, false, false, Forwarding::None};
constexpr Kind kHTTP2HTTPS{config::PluginHTTP2HTTPS, false, true, Forwarding::CopyIncoming};
constexpr Kind kHTTPS2HTTP{config::PluginHTTPS2HTTP, true, false, Forwarding::Append};
constexpr Kind kHTTPS2HTTPS{config::PluginHTTPS2HTTPS, true, true, Forwarding::Append};

struct Settings {
  std::string localAddr;
  std::string hostHeaderRewrite;
  std::map<std::string, std::string> set_headers;
  bool enableHTTP2 = true;
  std::string crtPath, keyPath;
};

bool hop_by_hop(std::string_view name) {
  static const char* names[] = {"Connection",          "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te",               "Trailer",    "Transfer-Encoding",
                                "Upgrade"};
  for (auto* n : names)
    if (equal_fold(name, n)) return true;
  return false;
}

// Names listed in the Connection headers are hop-by-hop too.
std::vector<std::string> connection_tokens(const std::vector<HttpHeader>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) {
    if (!equal_fold(h.name, "Connection")) continue;
    for (auto t : split(h.value, ',')) {
      auto v = trim_space(t);
      if (!v.empty()) out.emplace_back(v);
    }
  }
  return out;
}

bool listed(const std::vector<std::string>& tokens, std::string_view name) {
  for (const auto& t : tokens)
    if (equal_fold(t, name)) return true;
  return false;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  static const unsigned char prefs[] = "\x02h2\x08http/1.1";
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, prefs, sizeof prefs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_NOACK;
}

int select_h1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  static const unsigned char prefs[] = "\x08http/1.1";
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, prefs, sizeof prefs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_NOACK;
}

// A response being read from the local service.
struct Upstream {
  StreamPtr conn;
  std::string buf;  // read from conn, not yet parsed
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  bool reused = false;
  bool no_reuse = false;  // the request did not go out whole
};

// A request body on its way to the local service.
struct OutBody {
  BodySource src;
  std::optional<std::uint64_t> length;  // announced; absent: chunked
  bool chunked = false;
  std::vector<std::string> kept;  // sent so far, while small enough to send again
  std::uint64_t kept_size = 0;
  bool replayable = true;
  bool ended = false;
  bool user_failed = false;  // the user's side broke off
};

class ReverseProxyPlugin final : public proxy::Plugin, public std::enable_shared_from_this<ReverseProxyPlugin> {
 public:
  ReverseProxyPlugin(Kind kind, Settings s) : kind_(kind), s_(std::move(s)), l_(NewProxyListener()) {}
  ~ReverseProxyPlugin() override { Close(); }

  Error init() {
    if (kind_.tls_front) {
      auto tls = transport::NewServerTLSConfig(s_.crtPath, s_.keyPath, "");
      if (!tls) return errorf("gen TLS config error: %v", tls.error());
      SSL_CTX_set_alpn_select_cb(tls->context->native_handle(), s_.enableHTTP2 ? select_h2 : select_h1, nullptr);
      front_tls_ = std::move(*tls);
    }
    if (kind_.tls_local) {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_verify_mode(asio::ssl::verify_none);
      local_tls_.context = std::move(ctx);
      auto hp = split_host_port(s_.localAddr);
      local_tls_.server_name = hp && !hp->first.empty() ? hp->first : "localhost";
    }
    ServeOptions so;
    if (kind_.tls_front) so.header_timeout = kTLSHeaderTimeout;
    PrepareFn prepare;
    if (kind_.tls_front) {
      prepare = [cfg = front_tls_](StreamPtr conn) { return tls_prepare(conn, cfg); };
    }
    server_ = std::make_shared<HttpServer>(
        l_, [w = weak_from_this()](HttpRequest req) { return serve(w.lock(), std::move(req)); }, so,
        std::move(prepare));
    return {};
  }

  Error Close() override {
    if (server_) server_->close();
    std::vector<StreamPtr> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
      closed_ = true;
    }
    for (auto& c : idle) c->close();
    return {};
  }
  std::string Name() const override { return kind_.name; }

  asio::awaitable<void> Handle(Context ctx, proxy::ConnectionInfo info) override {
    auto conn = layer::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
    if (kind_.tls_front && info.SrcAddr) conn->SetRemoteAddr(*info.SrcAddr);
    server_->start(conn->get_executor());
    co_await l_->PutConn(ctx, conn);
  }

 private:
  static asio::awaitable<Result<Prepared>> tls_prepare(StreamPtr conn, transport::TLSConfig cfg) {
    auto tls = co_await transport::tls_server(Context::background().with_timeout(kHandshakeTimeout), conn, cfg);
    if (!tls) co_return tls.error();
    Prepared out{*tls, true};
    if (auto info = transport::tls_session_info(*tls)) {
      out.sni = info->server_name;
      out.h2 = info->alpn == "h2";
    }
    co_return out;
  }

  static asio::awaitable<HttpResponse> serve(std::shared_ptr<ReverseProxyPlugin> self, HttpRequest req) {
    if (!self) co_return HttpResponse::text(503, "Service Unavailable\n");
    co_return co_await self->proxy_request(std::move(req));
  }

  // ---- the local service's connections

  asio::awaitable<Result<StreamPtr>> dial_local() {
    auto hp = split_host_port(s_.localAddr);
    if (!hp) co_return hp.error();
    auto c = co_await dial_tcp(Context::background().with_timeout(kDialTimeout), hp->first, hp->second);
    if (!c || !kind_.tls_local) co_return c;
    auto t = co_await transport::tls_client(Context::background().with_timeout(kHandshakeTimeout), *c, local_tls_);
    if (!t) (*c)->close();
    co_return t;
  }

  StreamPtr take_idle() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return nullptr;
    auto c = idle_.back();
    idle_.pop_back();
    return c;
  }

  void put_idle(StreamPtr c) {
    {
      std::lock_guard lk(mu_);
      if (!closed_ && idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(c));
        return;
      }
    }
    c->close();
  }

  // ---- one request

  std::string outgoing_head(const HttpRequest& req, bool upgrade) const {
    std::string target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto p = target.find('/', target.find("//") + 2);
      target = p == std::string::npos ? "/" : target.substr(p);
    }
    if (target.empty() || (target[0] != '/' && target != "*")) target = "/" + target;
    std::vector<HttpHeader> hs;
    auto tokens = connection_tokens(req.headers);
    for (const auto& h : req.headers) {
      if (hop_by_hop(h.name) || listed(tokens, h.name)) continue;
      if (equal_fold(h.name, "Host") || equal_fold(h.name, "Content-Length") || equal_fold(h.name, "Forwarded") ||
          equal_fold(h.name, "X-Forwarded-For") || equal_fold(h.name, "X-Forwarded-Host") ||
          equal_fold(h.name, "X-Forwarded-Proto"))
        continue;
      hs.push_back(h);
    }
    std::string host = s_.hostHeaderRewrite.empty() ? req.host() : s_.hostHeaderRewrite;
    switch (kind_.fwd) {
      case Forwarding::None: break;
      case Forwarding::CopyIncoming:
        for (const char* n : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
          for (auto& v : req.header_values(n)) hs.push_back({n, v});
        break;
      case Forwarding::Append: {
        std::string ip = req.remote.address;
        if (auto hp = split_host_port(ip)) ip = hp->first;
        auto prior = req.header_values("X-Forwarded-For");
        std::string xff;
        for (const auto& v : prior) xff += v + ", ";
        if (!ip.empty()) hs.push_back({"X-Forwarded-For", xff + ip});
        else if (!prior.empty()) hs.push_back({"X-Forwarded-For", xff.substr(0, xff.size() - 2)});
        hs.push_back({"X-Forwarded-Host", req.host()});
        hs.push_back({"X-Forwarded-Proto", "https"});
        break;
      }
    }
    for (const auto& [k, v] : s_.set_headers) {
      auto key = canonical_header_key(k);
      std::erase_if(hs, [&](const HttpHeader& h) { return equal_fold(h.name, key); });
      if (equal_fold(key, "Host")) host = v;
      else hs.push_back({key, v});
    }
    if (upgrade) {
      hs.push_back({"Connection", "Upgrade"});
      hs.push_back({"Upgrade", req.header("Upgrade").value_or("")});
    }
    std::string out = format("%s %s HTTP/1.1\r\nHost: %s\r\n", req.method, target, host);
    for (const auto& h : hs) out += h.name + ": " + h.value + "\r\n";
    // The body streams on as it comes: with its announced length, else
    // chunked.
    if (req.body && req.body_length) out += format("Content-Length: %d\r\n", *req.body_length);
    else if (req.body) out += "Transfer-Encoding: chunked\r\n";
    else if (equal_fold(req.method, "POST") || equal_fold(req.method, "PUT") || equal_fold(req.method, "PATCH"))
      out += "Content-Length: 0\r\n";
    out += "\r\n";
    return out;
  }

  // Sends the request and reads the response head; a kept-alive connection
  // that the service closed meanwhile is replaced once, when the body sent
  // so far can be sent again.
  asio::awaitable<Result<std::shared_ptr<Upstream>>> exchange(std::string wire, bool head, OutBody* body) {
    // A body that may grow past what is kept could not go again: it takes a
    // new connection rather than risk a stale pooled one.
    bool may_pool = !body || (body->length && *body->length <= kKeptBody);
    for (int attempt = 0;; ++attempt) {
      auto up = std::make_shared<Upstream>();
      up->conn = attempt == 0 && may_pool ? take_idle() : nullptr;
      up->reused = up->conn != nullptr;
      if (!up->conn) {
        auto c = co_await dial_local();
        if (!c) co_return c.error();
        up->conn = *c;
      }
      up->p.emplace();
      up->p->header_limit(kMaxResponseHeader);
      up->p->body_limit(boost::none);
      if (head) up->p->skip(true);
      auto w = co_await up->conn->write(asio::buffer(wire));
      Error e = w.err;
      if (!e && body) e = co_await send_body(up->conn, body);
      if (body && body->user_failed) {
        // The user's upload broke off: the local service must not take the
        // part that came for the whole request.
        up->conn->close();
        co_return e;
      }
      // A service that answers before taking the whole body (an early
      // rejection) still gets its answer relayed; the connection ends
      // with it.
      Error he = co_await read_head(*up);
      if (!he) {
        if (e) up->no_reuse = true;
        co_return up;
      }
      if (!e) e = he;
      up->conn->close();
      bool nothing_came = up->buf.empty() && !up->p->got_some();
      bool again = up->reused && nothing_came && attempt == 0 && (!body || body->replayable);
      if (!again) co_return e;
    }
  }

  // One piece of a request body, in chunked framing when asked; `piece`
  // stays with the caller, which awaits this at once.
  static asio::awaitable<Error> write_piece(StreamPtr conn, bool chunked, asio::const_buffer piece) {
    if (piece.size() == 0) co_return Error{};
    if (chunked) {
      auto size = format("%x\r\n", piece.size());
      auto w = co_await conn->write(asio::buffer(size));
      if (w.err) co_return w.err;
    }
    auto w = co_await conn->write(piece);
    if (w.err || !chunked) co_return w.err;
    auto end = co_await conn->write(asio::buffer(std::string_view("\r\n")));
    co_return end.err;
  }

  // Writes the request body: what was kept of it first (a repeat on a new
  // connection), then the rest as the user sends it. Pieces stay kept while
  // they are few, so a stale pooled connection costs no request.
  // `b` is the caller's, which awaits this at once.
  static asio::awaitable<Error> send_body(StreamPtr conn, OutBody* b) {
    for (const auto& k : b->kept) {
      if (Error e = co_await write_piece(conn, b->chunked, asio::buffer(k))) co_return e;
    }
    while (!b->ended) {
      auto piece = co_await b->src();
      if (!piece) {
        b->user_failed = true;
        b->replayable = false;
        co_return errorf("read request body: %w", piece.error());
      }
      if (piece->empty()) {
        b->ended = true;
        break;
      }
      if (b->replayable) {
        b->kept_size += piece->size();
        if (b->kept_size <= kKeptBody) b->kept.push_back(*piece);
        else {
          b->replayable = false;
          b->kept.clear();
        }
      }
      if (Error e = co_await write_piece(conn, b->chunked, asio::buffer(*piece))) co_return e;
    }
    if (b->chunked) {
      auto w = co_await conn->write(asio::buffer(std::string_view("0\r\n\r\n")));
      co_return w.err;
    }
    co_return Error{};
  }

  // `up` is held by the caller's shared pointer across the await.
  static asio::awaitable<Error> read_head(Upstream& up) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
    char tmp[16 * 1024];
    for (;;) {
      // 1xx answers other than 101 are interim: skip them.
      while (!up.p->is_header_done()) {
        if (!up.buf.empty()) {
          boost::system::error_code ec;
          auto n = up.p->put(asio::buffer(up.buf), ec);
          up.buf.erase(0, n);
          if (!ec) continue;
          if (ec != bhttp::error::need_more) co_return errorf("malformed response: %s", ec.message());
        }
        auto r = co_await up.conn->read_some(asio::buffer(tmp));
        up.buf.append(tmp, r.n);
        if (r.n == 0 && r.err) co_return r.err;
      }
      int status = static_cast<int>(up.p->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        bool skip = up.p->skip();
        up.p.emplace();
        up.p->header_limit(kMaxResponseHeader);
        up.p->body_limit(boost::none);
        if (skip) up.p->skip(true);
        continue;
      }
      co_return Error{};
    }
  }

  // The body of the response, piece by piece; the connection goes back to
  // the pool once the body has been read whole.
  BodySource body_source(std::shared_ptr<Upstream> up) {
    return [self = shared_from_this(), up]() -> asio::awaitable<Result<std::string>> {
      return self->next_piece(up);
    };
  }

  asio::awaitable<Result<std::string>> next_piece(std::shared_ptr<Upstream> up) {
    if (!up->conn) co_return std::string();
    auto r = co_await pull_body<false>(up->conn, &up->buf, &*up->p);
    if (!r) {
      up->conn->close();
      up->conn = nullptr;
      co_return r.error();
    }
    if (r->empty()) co_return finish(up);
    co_return r;
  }

  std::string finish(const std::shared_ptr<Upstream>& up) {
    if (up->conn) {
      if (up->p->keep_alive() && up->buf.empty() && !up->no_reuse) put_idle(std::move(up->conn));
      else up->conn->close();
      up->conn = nullptr;
    }
    return {};
  }

  static HttpResponse bad_gateway() {
    HttpResponse r;
    r.status = 502;
    return r;
  }

  asio::awaitable<HttpResponse> proxy_request(HttpRequest req) {
    if (kind_.tls_front && !req.sni.empty() && CanonicalHost(req.sni) != CanonicalHost(req.host())) {
      HttpResponse r;
      r.status = 421;
      co_return r;
    }
    auto tokens = connection_tokens(req.headers);
    bool upgrade = req.version == 11 && listed(tokens, "Upgrade") && req.header("Upgrade").has_value();
    bool head = equal_fold(req.method, "HEAD");
    std::optional<OutBody> body;
    if (req.body) {
      body.emplace();
      body->src = req.body;
      body->length = req.body_length;
      body->chunked = !req.body_length;
    }
    auto up = co_await exchange(outgoing_head(req, upgrade), head, body ? &*body : nullptr);
    if (!up) {
      log::warnf("http: proxy error: %v", up.error());
      co_return bad_gateway();
    }
    auto& msg = (*up)->p->get();
    HttpResponse resp;
    resp.status = static_cast<int>(msg.result_int());
    resp.reason = std::string(msg.reason());
    if (resp.status == 101) {
      if (!upgrade) {
        (*up)->conn->close();
        log::warnf("http: proxy error: %v", errorf("unrequested protocol switch"));
        co_return bad_gateway();
      }
      std::string headtext = format("HTTP/1.1 101 %s\r\n", resp.reason.empty() ? "Switching Protocols" : resp.reason);
      for (const auto& h : msg) headtext += std::string(h.name_string()) + ": " + std::string(h.value()) + "\r\n";
      headtext += "\r\n";
      auto local = WithPrefix((*up)->conn, std::move((*up)->buf));
      resp.hijack = [headtext, local](StreamPtr client) { return relay_upgrade(headtext, local, client); };
      co_return resp;
    }
    auto rtokens = std::vector<std::string>{};
    for (const auto& h : msg)
      if (h.name() == bhttp::field::connection)
        for (auto t : split(std::string_view(h.value().data(), h.value().size()), ','))
          if (auto v = trim_space(t); !v.empty()) rtokens.emplace_back(v);
    for (const auto& h : msg) {
      std::string name(h.name_string());
      if (hop_by_hop(name) || listed(rtokens, name) || equal_fold(name, "Content-Length")) continue;
      resp.headers.push_back({name, std::string(h.value())});
    }
    bool chunked = msg.chunked();
    if (auto len = (*up)->p->content_length(); len && !chunked) resp.content_length = *len;
    if (head) {
      if (auto cl = msg.find(bhttp::field::content_length); cl != msg.end()) {
        resp.content_length = std::strtoull(std::string(cl->value()).c_str(), nullptr, 10);
      }
      finish(*up);
      resp.source = [] () -> asio::awaitable<Result<std::string>> { co_return std::string(); };
      co_return resp;
    }
    resp.source = body_source(*up);
    co_return resp;
  }

  static asio::awaitable<void> relay_upgrade(std::string head, StreamPtr local, StreamPtr client) {
    auto w = co_await client->write(asio::buffer(head));
    if (w.err) {
      local->close();
      client->close();
      co_return;
    }
    co_await layer::JoinStreams(local, client);
  }

  Kind kind_;
  Settings s_;
  std::shared_ptr<ProxyListener> l_;
  std::shared_ptr<HttpServer> server_;
  transport::TLSConfig front_tls_, local_tls_;
  std::mutex mu_;
  std::vector<StreamPtr> idle_;
  bool closed_ = false;
};

template <class Opts>
Settings settings_of(const Opts& o) {
  Settings s;
  s.localAddr = o.localAddr;
  s.hostHeaderRewrite = o.hostHeaderRewrite;
  s.set_headers = o.requestHeaders.set;
  if constexpr (requires { o.enableHTTP2; }) {
    s.enableHTTP2 = o.enableHTTP2.value_or(true);
    s.crtPath = o.crtPath;
    s.keyPath = o.keyPath;
  }
  return s;
}

template <class Opts>
Result<proxy::PluginPtr> make(Kind kind, const config::TypedClientPluginOptions& opts) {
  auto o = plugin_options<Opts>(opts);
  if (!o) return o.error();
  auto p = std::make_shared<ReverseProxyPlugin>(kind, settings_of(**o));
  if (auto e = p->init()) return e;
  return proxy::PluginPtr(p);
}

}  // namespace

Result<proxy::PluginPtr> NewHTTP2HTTPPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  return make<config::HTTP2HTTPPluginOptions>(kHTTP2HTTP, opts);
}
Result<proxy::PluginPtr> NewHTTP2HTTPSPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  return make<config::HTTP2HTTPSPluginOptions>(kHTTP2HTTPS, opts);
}
Result<proxy::PluginPtr> NewHTTPS2HTTPPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  return make<config::HTTPS2HTTPPluginOptions>(kHTTPS2HTTP, opts);
}
Result<proxy::PluginPtr> NewHTTPS2HTTPSPlugin(proxy::PluginContext, const config::TypedClientPluginOptions& opts) {
  return make<config::HTTPS2HTTPSPluginOptions>(kHTTPS2HTTPS, opts);
}

}  // namespace orb::plugin
