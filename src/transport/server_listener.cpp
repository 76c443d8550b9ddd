/*
 * Accepts connections for one protocol and hands each resulting stream to accept() through a
 * bounded channel. For TCP and KCP, the accept loop starts one coroutine per connection; that
 * coroutine runs the marker, TLS and WebSocket steps under a handshake timeout and then either
 * sends the stream on or serves a yamux session over it. For QUIC, every stream of every accepted
 * connection is sent on. All of these coroutines share the State through a shared_ptr and stop
 * when its context is cancelled. close() cancels that context, closes the listeners, the channel
 * and the tracked sessions and connections, and closes streams left unread in the channel.
 */
#include "transport/server_listener.hpp"

#include <mutex>
#include <vector>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/packet.hpp"
#include "transport/http_head.hpp"
#include "transport/tls_stream.hpp"
#include "transport/websocket.hpp"

namespace orb::transport {

namespace {
// A byte that may precede a connection's data. sniff drops it.
constexpr unsigned char kTlsMarker = 0x17;
// The first byte of a TLS handshake record. Seen first, it selects the TLS step.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
}  // namespace

struct ServerListener::State {
  asio::any_io_executor ex;
  ServerListenerOptions opts;
  // Cancelled by close(). It ends every loop and handshake, and every channel send that is
  // waiting.
  Context ctx = Context::background().with_cancel();
  // With 256 unread streams in the channel, the serving coroutines wait in send until accept()
  // takes one.
  Channel<StreamPtr> accepted{256};
  std::shared_ptr<TcpListener> tcp;
  std::shared_ptr<KcpListener> kcp;
  QuicListenerPtr quic;
  Addr addr;
  std::uint16_t port = 0;

  std::mutex mu;
  bool closed = false;
  // Weak, so tracking does not keep a session or connection alive. Expired entries are pruned each
  // time a new one is tracked.
  std::vector<std::weak_ptr<yamux::Session>> sessions;
  std::vector<std::weak_ptr<QuicConnection>> quic_conns;

  // False once closed (the caller then closes what it would have kept).
  bool track(const std::shared_ptr<yamux::Session>& s) {
    std::lock_guard l(mu);
    if (closed) return false;
    std::erase_if(sessions, [](auto& w) { return w.expired(); });
    sessions.push_back(s);
    return true;
  }
  bool track(const QuicConnectionPtr& c) {
    std::lock_guard l(mu);
    if (closed) return false;
    std::erase_if(quic_conns, [](auto& w) { return w.expired(); });
    quic_conns.push_back(c);
    return true;
  }
};

namespace {

using StatePtr = std::shared_ptr<ServerListener::State>;

// Reads the first byte of a connection (after an optional marker byte) and
// hands back a stream that still returns it.
asio::awaitable<Result<StreamPtr>> sniff(StreamPtr s, std::shared_ptr<unsigned char> first) {
  // For example, the bytes 0x17 0x16 drop the marker, store 0x16 in first and return a stream that
  // yields 0x16 again before the rest.
  unsigned char b = 0;
  auto r = co_await read_full(s, asio::buffer(&b, 1));
  if (r.err) co_return r.err;
  if (b == kTlsMarker) {
    r = co_await read_full(s, asio::buffer(&b, 1));
    if (r.err) co_return r.err;
  }
  *first = b;
  co_return prepend(s, std::string(1, static_cast<char>(b)));
}

asio::awaitable<Result<StreamPtr>> server_steps(Context ctx, StatePtr st, StreamPtr s) {
  const auto& o = st->opts;
  // "wss" always runs TLS and then the WebSocket upgrade, and never sniffs. Without configured
  // TLS, it uses a throw-away certificate.
  if (o.protocol == "wss") {
    auto tls = o.tls;
    if (!tls) {
      auto t = NewServerTLSConfig("", "", "");
      if (!t) co_return t.error();
      tls = *t;
    }
    auto t = co_await run_step(ctx, tls_server(ctx, s, *tls));
    if (!t) co_return t.error();
    co_return co_await run_step(ctx, websocket_server(ctx, *t));
  }
  if (o.protocol == "websocket") {
    auto w = co_await run_step(ctx, websocket_server(ctx, s));
    if (!w) co_return w.error();
    // For "websocket", the sniff and optional TLS below run inside the upgraded stream.
    s = *w;
  }
  auto first = std::make_shared<unsigned char>(0);
  auto p = co_await run_step(ctx, sniff(s, first));
  if (!p) co_return p.error();
  // TLS runs only when the first byte opens a handshake record and TLS is configured. Any other
  // byte, or no TLS config, leaves the stream plain with its first byte replayed.
  if (*first == kTlsHandshakeRecord && o.tls) co_return co_await run_step(ctx, tls_server(ctx, *p, *o.tls));
  co_return *p;
}

asio::awaitable<void> serve_conn(StatePtr st, StreamPtr conn) {
  // The timeout bounds only the steps. The session and the sends below use the listener's own
  // context.
  auto hctx = st->ctx.with_timeout(st->opts.handshake_timeout);
  auto r = co_await server_steps(hctx, st, conn);
  if (!r) {
    log::debugf("server listener: connection from %s dropped: %v", conn->remote_addr().address, r.error());
    conn->close();
    co_return;
  }
  if (!st->opts.tcp_mux) {
    // A failed send, because the channel is closed or the context cancelled, means no one will
    // take the stream, so it is closed here.
    if (co_await st->accepted.send(st->ctx, *r)) (*r)->close();
    co_return;
  }
  auto session = yamux::Session::server(*r, st->opts.mux);
  // After close() the session is not tracked and would never be closed by the listener, so it is
  // closed at once.
  if (!st->track(session)) {
    session->close();
    co_return;
  }
  for (;;) {
    // The loop ends when the session stops accepting, or when a send fails and the stream and loop
    // are dropped.
    auto a = co_await session->accept(st->ctx);
    if (!a) break;
    if (co_await st->accepted.send(st->ctx, *a)) {
      (*a)->close();
      break;
    }
  }
}

asio::awaitable<void> accept_loop(StatePtr st, ListenerPtr l) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) {
      // A failed accept after close() ends the loop. Other failures are logged and retried after
      // 100ms, and a cancelled sleep ends it too.
      if (st->ctx.done()) co_return;
      log::debugf("server listener: accept: %v", c.error());
      if (auto e = co_await sleep_for(st->ctx, 100ms)) co_return;
      continue;
    }
    spawn(st->ex, st->ctx, serve_conn(st, *c));
  }
}

asio::awaitable<void> serve_quic_conn(StatePtr st, QuicConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->accept_stream(st->ctx);
    // Runs until the connection stops yielding streams. A stream that cannot be sent on is closed,
    // and the loop stops.
    if (!s) co_return;
    auto c = QuicStreamToNetConn(*s, conn);
    if (co_await st->accepted.send(st->ctx, c)) {
      c->close();
      co_return;
    }
  }
}

asio::awaitable<void> quic_accept_loop(StatePtr st) {
  for (;;) {
    auto c = co_await st->quic->accept(st->ctx);
    if (!c) {
      if (st->ctx.done()) co_return;
      continue;
    }
    // A connection that arrives after close() is closed at once, and the loop ends.
    if (!st->track(*c)) {
      (*c)->close();
      co_return;
    }
    spawn(st->ex, st->ctx, serve_quic_conn(st, *c));
  }
}

}  // namespace

Result<std::shared_ptr<ServerListener>> ServerListener::listen(asio::any_io_executor ex, const std::string& host,
                                                               std::uint16_t port, ServerListenerOptions opts) {
  auto st = std::make_shared<State>();
  st->ex = ex;
  st->opts = std::move(opts);
  const auto& proto = st->opts.protocol;
  if (proto == "tcp" || proto == "websocket" || proto == "wss") {
    auto l = TcpListener::listen(ex, host, port);
    if (!l) return l.error();
    st->tcp = *l;
    st->addr = st->tcp->addr();
    st->port = st->tcp->port();
    spawn(ex, st->ctx, accept_loop(st, st->tcp));
  } else if (proto == "kcp") {
    auto u = listen_udp(ex, host, port);
    if (!u) return u.error();
    auto l = KcpListener::serve(*u, st->opts.kcp, true);
    if (!l) return l.error();
    st->kcp = *l;
    st->addr = st->kcp->addr();
    auto hp = split_host_port(st->addr.address);
    // For KCP and QUIC, the port is parsed from the bound address text and stays 0 if that parse
    // fails.
    if (hp) st->port = hp->second;
    spawn(ex, st->ctx, accept_loop(st, st->kcp));
  } else if (proto == "quic") {
    auto l = listen_quic_addr(ex, host, port, st->opts.quic);
    if (!l) return l.error();
    st->quic = *l;
    st->addr = st->quic->addr();
    auto hp = split_host_port(st->addr.address);
    if (hp) st->port = hp->second;
    spawn(ex, st->ctx, quic_accept_loop(st));
  } else {
    // Any other protocol name fails before anything is spawned.
    return errorf("unsupport protocol: %s", proto);
  }
  return std::shared_ptr<ServerListener>(new ServerListener(std::move(st)));
}

ServerListener::~ServerListener() { close(); }

asio::awaitable<Result<StreamPtr>> ServerListener::accept() {
  // Uses the background context, so it waits until a stream arrives or close() closes the channel.
  co_return co_await st_->accepted.receive(Context::background());
}

void ServerListener::close() {
  std::vector<std::weak_ptr<yamux::Session>> sessions;
  std::vector<std::weak_ptr<QuicConnection>> conns;
  {
    std::lock_guard l(st_->mu);
    // Idempotent. The lists are swapped out under the lock so that no later track() can add to
    // them, and they are closed outside the lock.
    if (st_->closed) return;
    st_->closed = true;
    sessions.swap(st_->sessions);
    conns.swap(st_->quic_conns);
  }
  // Cancelling first ends the accept loops and the handshakes still running before their listeners
  // close.
  st_->ctx.cancel();
  if (st_->tcp) st_->tcp->close();
  if (st_->kcp) st_->kcp->close();
  if (st_->quic) st_->quic->close();
  st_->accepted.close();
  for (auto& w : sessions)
    if (auto s = w.lock()) s->close();
  for (auto& w : conns)
    if (auto c = w.lock()) c->close();
  // Streams accepted but never taken.
  while (auto s = st_->accepted.try_receive()) (*s)->close();
}

Addr ServerListener::addr() const { return st_->addr; }
std::uint16_t ServerListener::port() const { return st_->port; }

}  // namespace orb::transport
