// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "core/text.hpp"
#include "transport/http_head.hpp"
#include "transport/kcp/kcp.hpp"
#include "transport/proxy_dial.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_stream.hpp"
#include "transport/websocket.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::client {

namespace tr = orb::transport;

std::string server_address(const config::ClientCommonConfig& cfg) {
  return join_host_port(cfg.serverAddr, static_cast<std::uint16_t>(cfg.serverPort));
}

namespace {

// Sorts after every other step, so TLS runs on whatever the earlier steps produced.
constexpr int kPriorityLast = INT_MAX;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One after-step of a dial: takes the connection so far, returns the next.
struct DialStep {
  int priority;
  std::function<asio::awaitable<Result<StreamPtr>>(Context, StreamPtr)> run;
};

asio::awaitable<Result<StreamPtr>> write_marker(StreamPtr s) {
  // Static, so the byte outlives the asynchronous write.
  static const unsigned char kMarker = 0x17;
  auto r = co_await s->write(asio::buffer(&kMarker, 1));
  if (r.err) co_return r.err;
  co_return s;
}

void set_keepalive(asio::ip::tcp::socket& sock, std::int64_t seconds) {
  if (seconds <= 0) return;
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  // Clamped to the range of int; the same period is the idle time before the first probe and the
  // interval between probes.
  int secs = static_cast<int>(std::min<std::int64_t>(seconds, INT_MAX));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// TCP to host:port, bound to `local_ip` when it resolves, within `timeout`.
asio::awaitable<Result<StreamPtr>> dial_tcp_bound(Context ctx, std::string address, std::string local_ip,
                                                  Duration timeout, std::int64_t keepalive) {
  auto hp = split_host_port(address);
  if (!hp) co_return hp.error();
  // Without a timeout a cancellable child is still made, so the cleanup below fires when the
  // caller's context ends.
  auto dctx = timeout > Duration::zero() ? ctx.with_timeout(timeout) : ctx.with_cancel();
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  // The cleanup is posted to the executor rather than run in the callback. It captures shared
  // pointers, so the resolver and socket outlive this frame if it ends first.
  auto reg = dctx.on_done([resolver, sock, ex] {
    asio::post(ex, [resolver, sock] {
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  });
  boost::system::error_code ec;
  auto results = co_await resolver->async_resolve(hp->first, std::to_string(hp->second),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec, so a timeout or cancellation is reported as the context's error rather than
  // as an aborted lookup.
  if (auto e = dctx.err()) co_return errorf("dial tcp %s: %w", address, e);
  if (ec) co_return system_error(ec, format("dial tcp: lookup %s", hp->first));
  std::optional<asio::ip::address> local;
  if (!local_ip.empty()) {
    // Best effort: a failed or empty lookup leaves the dial unbound, and ec is cleared so it
    // cannot be taken for a connect error.
    auto lr = co_await resolver->async_resolve(local_ip, "0", asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !lr.empty()) local = lr.begin()->endpoint().address();
    ec.clear();
  }
  Error last;
  // Endpoints are tried in resolver order; if none connects, the error of the last one is
  // returned.
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    boost::system::error_code ignored;
    // A failed attempt may leave the socket open, so it is closed before reopening for the next
    // endpoint's family.
    sock->close(ignored);
    sock->open(ep.protocol(), ec);
    if (ec) {
      last = system_error(ec, format("dial tcp %s", address));
      continue;
    }
    // A local address of the other family cannot be bound: dial unbound.
    if (local && local->is_v4() == ep.address().is_v4()) sock->bind({*local, 0}, ignored);
    co_await sock->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (auto e = dctx.err()) co_return errorf("dial tcp %s: %w", address, e);
    if (!ec) {
      // The cleanup registration is released once a connection succeeds, so a later end of the
      // context no longer triggers it.
      reg.reset();
      set_keepalive(*sock, keepalive);
      co_return StreamPtr(std::make_shared<TcpStream>(std::move(*sock)));
    }
    last = system_error(ec, format("dial tcp %s", address));
  }
  co_return last ? last : errorf("dial tcp %s: no address", address);
}

// "host:port" with the host looked up through the service's own DNS server;
// unchanged when the service uses the platform resolver (the dial resolves
// it then).
asio::awaitable<Result<std::string>> resolve_address(Context ctx, tr::Resolver resolver, std::string address) {
  // With no DNS server of its own, the dial resolves the name itself.
  if (resolver.server().empty()) co_return address;
  auto hp = split_host_port(address);
  if (!hp) co_return hp.error();
  auto ips = co_await resolver.LookupHost(ctx, hp->first);
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return errorf("lookup %s: no address", hp->first);
  co_return join_host_port(ips->front(), hp->second);
}

// Coroutines copy shared_from_this into self, so the connector stays alive while they are
// suspended.
class DefaultConnector final : public Connector, public std::enable_shared_from_this<DefaultConnector> {
 public:
  DefaultConnector(Context ctx, config::ClientCommonConfig cfg, log::Logger logger, tr::Resolver resolver)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), log_(std::move(logger)), resolver_(std::move(resolver)) {}

  asio::awaitable<Error> Open() override {
    auto self = shared_from_this();
    const auto& t = cfg_.transport;
    if (lower(t.protocol) == "quic") {
      warn_proxy_ignored();
      // QUIC always uses TLS; with tls.enable false only the certificate files are left out, and
      // the server name stays.
      auto tls = client_tls(t.tls.enable.value_or(true));
      if (!tls) co_return tls.error();
      tr::QuicSettings qs;
      qs.alpn = {"qrx"};
      qs.max_idle_timeout = std::chrono::seconds(t.quic.maxIdleTimeout);
      // Negative limits become 0.
      qs.max_incoming_streams = static_cast<std::uint64_t>(std::max<std::int64_t>(t.quic.maxIncomingStreams, 0));
      qs.keepalive_period = std::chrono::seconds(t.quic.keepalivePeriod);
      auto qc = tr::quic_client_config(*tls, qs);
      auto addr = co_await resolve_address(ctx_, resolver_, server_address(cfg_));
      if (!addr) co_return addr.error();
      auto conn = co_await tr::dial_quic(ctx_, *addr, qc);
      if (!conn) co_return conn.error();
      // Close may run while the dial is pending; checking closed_ under the lock after the dial
      // closes the fresh connection instead of storing it past Close.
      std::lock_guard l(mu_);
      if (closed_) {
        (*conn)->close(0, "");
        co_return errs::closed();
      }
      quic_ = *conn;
      co_return Error{};
    }
    // tcpMux defaults to on; when it is off, Open sets up nothing and each Connect dials its own
    // raw connection.
    if (t.tcpMux.value_or(true)) {
      auto raw = co_await realConnect();
      if (!raw) co_return raw.error();
      auto logger = log_;
      auto mux = tr::yamux::Session::client(
          *raw, tr::yamux::connector_config(std::chrono::seconds(t.tcpMuxKeepaliveInterval),
                                            [logger](std::string_view line) { logger.tracef("%s", line); }));
      std::lock_guard l(mu_);
      if (closed_) {
        mux->close();
        co_return errs::closed();
      }
      mux_ = mux;
    }
    co_return Error{};
  }

  asio::awaitable<Result<StreamPtr>> Connect() override {
    auto self = shared_from_this();
    std::shared_ptr<tr::QuicConnection> quic;
    std::shared_ptr<tr::yamux::Session> mux;
    {
      // The shared transport is read under the lock, and the stream is opened after releasing it,
      // so Close is never blocked by I/O.
      std::lock_guard l(mu_);
      if (closed_) co_return errs::closed();
      quic = quic_;
      mux = mux_;
    }
    if (quic) {
      // No deadline: waits as long as the server's stream limit requires.
      auto s = co_await quic->open_stream(ctx_);
      if (!s) co_return s.error();
      co_return tr::QuicStreamToNetConn(*s, quic);
    }
    if (mux) co_return co_await mux->open_stream(ctx_);
    // With neither shared transport set, each call makes a raw connection.
    co_return co_await realConnect();
  }

  Error Close() override {
    std::shared_ptr<tr::QuicConnection> quic;
    std::shared_ptr<tr::yamux::Session> mux;
    {
      std::lock_guard l(mu_);
      // A second call returns at once; the transports are swapped out under the lock and closed
      // after it.
      if (closed_) return {};
      closed_ = true;
      quic.swap(quic_);
      mux.swap(mux_);
    }
    if (quic) quic->close(0, "");
    if (mux) mux->close();
    return {};
  }

 private:
  Result<tr::TLSConfig> client_tls(bool with_files) {
    const auto& tls = cfg_.transport.tls.tls;
    // The TLS server name falls back to the server address.
    std::string name = tls.serverName.empty() ? cfg_.serverAddr : tls.serverName;
    auto c = with_files ? tr::NewClientTLSConfig(tls.certFile, tls.keyFile, tls.trustedCaFile, name)
                        : tr::NewClientTLSConfig("", "", "", name);
    if (!c) log_.warnf("fail to build tls configuration, err: %v", c.error());
    return c;
  }

  // UDP transports cannot go through an HTTP or SOCKS proxy.
  void warn_proxy_ignored() {
    if (cfg_.transport.proxyURL.empty()) return;
    // exchange lets exactly one caller log, even when several race.
    if (proxy_warned_.exchange(true)) return;
    log_.warnf("proxy [%s] is ignored for protocol [%s]: only TCP-based protocols go through a proxy",
               redact_proxy(cfg_.transport.proxyURL), cfg_.transport.protocol);
  }

  // The proxy URL without its password, for the log.
  static std::string redact_proxy(const std::string& url) {
    auto at = url.rfind('@');
    auto scheme = url.find("://");
    if (at == std::string::npos || scheme == std::string::npos || at < scheme) return url;
    auto colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
  }

  asio::awaitable<Result<StreamPtr>> realConnect() {
    auto self = shared_from_this();
    const auto& t = cfg_.transport;
    // An empty protocol means plain TCP.
    const std::string protocol = t.protocol.empty() ? "tcp" : t.protocol;
    // wss always gets TLS, even with tls.enable false; the certificate files are then left out of
    // it.
    const bool tls_wanted = t.tls.enable.value_or(true) || protocol == "wss";
    std::optional<tr::TLSConfig> tls;
    if (tls_wanted) {
      auto c = client_tls(t.tls.enable.value_or(true));
      if (!c) co_return c.error();
      tls = *c;
    }
    // Parsing yields an optional; when it holds nothing, no proxy step is added and the server is
    // dialed directly.
    auto parsed = tr::parse_proxy_url(t.proxyURL);
    if (!parsed) {
      log_.errorf("fail to parse proxy url");
      co_return parsed.error();
    }
    std::optional<tr::ProxyURL> proxy = *parsed;
    std::string dial_protocol = protocol;
    // Both WebSocket variants are dialed over TCP.
    if (protocol == "wss" || protocol == "websocket") dial_protocol = "tcp";
    // KCP runs over UDP, so the proxy is dropped with a one-time warning.
    if (proxy && dial_protocol == "kcp") {
      warn_proxy_ignored();
      proxy.reset();
    }

    const std::string target = server_address(cfg_);
    std::vector<DialStep> steps;
    if (proxy) {
      steps.push_back({0, [target, p = *proxy](Context c, StreamPtr s) { return tr::proxy_handshake(c, s, target, p); }});
    }
    auto marker = [](Context, StreamPtr s) { return write_marker(std::move(s)); };
    // disableCustomTLSFirstByte defaults to true, so the marker is written only when TLS is wanted
    // and that option is set to false.
    const bool send_marker = tls_wanted && !t.tls.disableCustomTLSFirstByte.value_or(true);
    auto tls_step = [tls](Context c, StreamPtr s) { return tr::tls_client(c, s, *tls); };
    if (protocol == "wss") {
      steps.push_back({100, tls_step});
      // Here the WebSocket handshake names the TLS server name as host; the plain variant names
      // the target address.
      steps.push_back({110, [host = tls->server_name](Context c, StreamPtr s) { return tr::websocket_client(c, s, host); }});
    } else {
      if (protocol == "websocket")
        steps.push_back({10, [target](Context c, StreamPtr s) { return tr::websocket_client(c, s, target); }});
      if (send_marker) steps.push_back({10, marker});
      if (tls_wanted) steps.push_back({kPriorityLast, tls_step});
    }
    // stable_sort keeps equal priorities in insertion order. Example: "websocket" with TLS and the
    // marker runs WebSocket 10, marker 10, TLS last; "wss" behind a proxy runs proxy 0, TLS 100,
    // WebSocket 110.
    std::stable_sort(steps.begin(), steps.end(), [](const DialStep& a, const DialStep& b) { return a.priority < b.priority; });

    if (proxy) {
      if (auto e = tr::check_proxy_type(*proxy)) co_return e;
    }
    // Behind a proxy the dial reaches the proxy, and the handshake step then carries the stream on
    // to the target.
    auto resolved = co_await resolve_address(ctx_, resolver_, proxy ? proxy->addr : target);
    if (!resolved) co_return resolved.error();
    const std::string dial_addr = *resolved;
    Result<StreamPtr> conn = errs::closed();
    if (dial_protocol == "tcp") {
      conn = co_await dial_tcp_bound(ctx_, dial_addr, t.connectServerLocalIP, std::chrono::seconds(t.dialServerTimeout),
                                     t.dialServerKeepalive);
    } else if (dial_protocol == "kcp") {
      conn = co_await tr::dial_kcp(ctx_, dial_addr, tr::connector_kcp_options(), t.connectServerLocalIP);
    } else {
      // Any protocol other than tcp, kcp, websocket or wss ends here.
      co_return errorf("unsupport protocol: %s", dial_protocol);
    }
    if (!conn) co_return conn.error();
    StreamPtr s = *conn;
    for (auto& step : steps) {
      // Each step receives the stream produced by the one before it; on failure the current
      // stream, possibly already wrapped, is closed.
      auto next = co_await tr::run_step(ctx_, step.run(ctx_, s));
      if (!next) {
        s->close();
        co_return next.error();
      }
      s = *next;
    }
    co_return s;
  }

  Context ctx_;
  const config::ClientCommonConfig cfg_;
  log::Logger log_;
  const tr::Resolver resolver_;
  // Guards closed_, quic_ and mux_.
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<tr::QuicConnection> quic_;
  std::shared_ptr<tr::yamux::Session> mux_;
  // Set by the first proxy warning.
  std::atomic<bool> proxy_warned_{false};
};

}  // namespace

// Only stores its arguments; the first I/O happens in Open or Connect.
ConnectorPtr NewConnector(Context ctx, config::ClientCommonConfig cfg, log::Logger logger, tr::Resolver resolver) {
  return std::make_shared<DefaultConnector>(std::move(ctx), std::move(cfg), std::move(logger), std::move(resolver));
}

}  // namespace orb::client
