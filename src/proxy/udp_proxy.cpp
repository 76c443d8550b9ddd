// UDPProxy: wrapping a work connection and its sender, reader and heartbeat.
// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "proxy/udp_proxy.hpp"

#include <boost/asio/io_context.hpp>

#include "core/stream.hpp"
#include "core/text.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/limiter.hpp"
#include "msg/codec.hpp"
#include "msg/frame_reader.hpp"

namespace orb::proxy {

using asio::ip::udp;

struct UDPProxy::Session {
  StreamPtr conn;
  UDPPacketQueue readCh = std::make_shared<Channel<msg::UDPPacket>>(kUDPQueueCapacity);
  MessageQueue sendCh = std::make_shared<Channel<msg::Message>>(kUDPQueueCapacity);
  Waiter done;  // set by close: ends the heartbeat's wait at once
  std::mutex mu;
  bool closed = false;
  // Closes the connection and both queues, once.
  void close() {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      conn->close();
      readCh->close();
      sendCh->close();
    }
    done.set();
  }
};

namespace {

constexpr std::size_t kDefaultUDPPacketSize = 1500;
// One write carries the queued messages up to about this many bytes (about
// 150 datagrams of 1,200 bytes): what queues while a write is under way goes
// in the next, and on a loaded machine 64 KiB writes bounded the tunnel
// below what its CPU carries.
constexpr std::size_t kBatchBytes = 256 * 1024;

using SessionPtr = std::shared_ptr<UDPProxy::Session>;

// Trace lines carry the datagram as base64: built only when they are wanted.
bool tracing() { return log::enabled(log::Level::Trace); }

// Appends one framed message to a batch, with its trace line. A message
// that cannot be framed (a datagram too large for a frame) is dropped by
// itself: it must not end the connection's outgoing direction.
void append_message(std::string& batch, const msg::Message& m, const log::Logger& xl, bool secret,
                    const std::string& name) {
  if (tracing()) {
    if (std::holds_alternative<msg::Ping>(m)) {
      xl.tracef(secret ? "rizu send ping message to qrxc visitor" : "send ping message to udp workConn");
    } else if (auto* p = std::get_if<msg::UDPPacket>(&m)) {
      if (secret) {
        xl.tracef("rizu send udp packet over tunnel [%s]", name);
      } else {
        xl.tracef("send udp package to workConn: %s", base64_encode(p->content.data));
      }
    }
  }
  if (auto e = msg::AppendFrame(batch, m)) xl.debugf("a udp packet that does not fit in a message is dropped: %v", e);
}

asio::awaitable<void> sender(SessionPtr s, log::Logger xl, bool secret, std::string name) {
  std::string batch;
  for (;;) {
    auto m = co_await s->sendCh->receive(Context::background());
    if (!m) break;
    // Whatever else is queued goes in the same write: one trip through the
    // stream layers for a burst instead of one per datagram. Frames stay in
    // queue order.
    batch.clear();
    append_message(batch, *m, xl, secret, name);
    while (batch.size() < kBatchBytes) {
      auto more = s->sendCh->try_receive();
      if (!more) break;
      append_message(batch, *more, xl, secret, name);
    }
    if (batch.empty()) continue;
    auto w = co_await s->conn->write(asio::buffer(batch));
    if (w.err) {
      xl.errorf(secret ? "sudp work write error: %v" : "udp work write error: %v", w.err);
      break;
    }
  }
  if (secret) s->close();
  xl.infof(secret ? "writer task for sudp work connection closed" : "writer task for udp work connection closed");
}

asio::awaitable<void> reader(SessionPtr s, log::Logger xl, bool secret, Waiter closed) {
  msg::FrameReader frames(s->conn);
  for (;;) {
    if (secret && closed.is_set()) {
      xl.tracef("rizu sudp proxy is closed");
      s->close();
      co_return;
    }
    auto f = co_await frames.next();
    if (!f) {
      xl.warnf(secret ? "read from workConn for sudp error: %v" : "read from workConn for udp error: %v", f.error());
      if (secret) s->close();
      co_return;
    }
    msg::UDPPacket p;
    if (auto e = msg::DecodeMsgInto(f->body, p)) {
      // One bad frame (content that is not base64, say) costs only itself.
      xl.tracef("skip undecodable udp packet: %v", e);
      continue;
    }
    if (!secret && tracing()) xl.tracef("get udp package from workConn: %s", base64_encode(p.content.data));
    Error e = co_await s->readCh->send(Context::background(), std::move(p));
    if (e) {
      if (secret) {
        xl.warnf("reader task for sudp work connection closed: %v", e);
        s->close();
      } else {
        xl.infof("reader task for udp work connection closed: %v", e);
      }
      co_return;
    }
  }
}

asio::awaitable<void> heartbeat(SessionPtr s, log::Logger xl, bool secret, Duration every) {
  for (;;) {
    // A closed connection ends the wait at once rather than at the next
    // tick, so nothing outlives the connection by up to 30 s.
    auto tick = Context::background().with_timeout(every);
    Error e = co_await s->done.wait(tick);
    if (!e || s->done.is_set()) {
      if (secret) xl.tracef("rizu sudp proxy is closed");
      break;
    }
    msg::Message ping = msg::Ping{};
    Error se = co_await s->sendCh->send(Context::background(), std::move(ping));
    if (se) {
      if (secret) {
        xl.warnf("heartbeat task for sudp work connection closed");
      } else {
        xl.tracef("heartbeat task for udp work connection closed");
      }
      break;
    }
  }
  if (secret) s->close();
}

}  // namespace

UDPProxy::UDPProxy(BaseProxy b, bool secret, UDPTimings t)
    : base_(std::move(b)), secret_(secret), timings_(t) {}

Error UDPProxy::Run() {
  const auto& be = base_.baseCfg().backend;
  auto port = static_cast<std::uint16_t>(be.localPort);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(be.localIP, ec);
  if (!ec) {
    localAddr_ = udp::endpoint(ip, port);
    return {};
  }
  asio::io_context io;
  udp::resolver r(io);
  auto res = r.resolve(be.localIP, std::to_string(port), ec);
  if (ec || res.empty()) return from_asio(ec, orb::format("resolve udp address %s", join_host_port(be.localIP, port)));
  localAddr_ = res.begin()->endpoint();
  return {};
}

void UDPProxy::Close() {
  std::vector<SessionPtr> to_close;
  {
    std::lock_guard lk(mu_);
    if (secret_) {
      closeCh_.set();
      for (auto& w : sessions_) {
        if (auto s = w.lock()) to_close.push_back(s);
      }
      sessions_.clear();
    } else if (current_) {
      to_close.push_back(std::move(current_));
    }
  }
  for (auto& s : to_close) s->close();
  base_.Close();
}

asio::awaitable<void> UDPProxy::InWorkConn(StreamPtr conn, msg::StartWorkConn) {
  auto& xl = base_.xl;
  const auto& cfg = base_.baseCfg();
  xl.infof(secret_ ? "incoming a new work connection for sudp tunnel [%s]"
                   : "incoming a new work connection for udp tunnel [%s]",
           cfg.name);
  if (!secret_) {
    // One work connection at a time: the previous one and its tasks end.
    SessionPtr old;
    {
      std::lock_guard lk(mu_);
      old = std::move(current_);
    }
    if (old) old->close();
  }
  StreamPtr rw = conn;
  if (base_.limiter) rw = layer::NewLimitedStream(rw, base_.limiter);
  if (cfg.transport.useEncryption) {
    auto enc = layer::NewCryptoReadWriter(rw, base_.clientCfg.auth.token);
    if (!enc) {
      conn->close();
      xl.errorf("create encryption stream error: %v", enc.error());
      co_return;
    }
    rw = *enc;
  }
  if (cfg.transport.useCompression) rw = layer::CompressStream(rw);

  auto s = std::make_shared<Session>();
  s->conn = rw;
  {
    std::lock_guard lk(mu_);
    if (secret_) {
      if (closeCh_.is_set()) {
        s->close();
        co_return;
      }
      std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      sessions_.push_back(s);
    } else {
      current_ = s;
    }
  }
  auto ex = conn->get_executor();
  auto size = base_.clientCfg.udpPacketSize > 0 ? static_cast<std::size_t>(base_.clientCfg.udpPacketSize)
                                                 : kDefaultUDPPacketSize;
  // The tasks are not tied to the session context: closing the queues is
  // what ends them (Close, a newer connection, a broken one).
  spawn(ex, Context::background(), sender(s, xl, secret_, cfg.name));
  spawn(ex, Context::background(), reader(s, xl, secret_, closeCh_));
  spawn(ex, Context::background(), heartbeat(s, xl, secret_, timings_.heartbeat));
  Forwarder(ForwarderArgs{.ex = ex,
                          .ctx = Context::background(),
                          .local = localAddr_,
                          .in = s->readCh,
                          .out = s->sendCh,
                          .buffer_size = size,
                          .proxy_protocol_version = cfg.transport.proxyProtocolVersion,
                          .idle = timings_.peer_idle,
                          .xl = xl});
}

ProxyPtr NewUDPProxy(BaseProxy b, const config::TypedProxyConfig&) {
  return std::make_shared<UDPProxy>(std::move(b), false);
}

ProxyPtr NewSUDPProxy(BaseProxy b, const config::TypedProxyConfig&) {
  return std::make_shared<UDPProxy>(std::move(b), true);
}

}  // namespace orb::proxy
