// Forwarder: one connected local socket per remote peer.
// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "proxy/udp_forward.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "core/stream.hpp"
#include "layer/proxy_protocol.hpp"
#include "msg/udp.hpp"

namespace orb::proxy {
namespace {

using asio::ip::udp;
using SocketPtr = std::shared_ptr<udp::socket>;

struct State {
  ForwarderArgs a;
  // Touched only on the shared strand.
  std::unordered_map<std::string, SocketPtr> conns;
};

std::string endpoint_text(const udp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), ep.port());
}

// Datagrams taken from a ready socket before the strand is offered to the
// other tasks (the forwarder, the other peers): fairness between peers
// without a trip through the scheduler per datagram.
constexpr int kReceiveBurst = 64;
// Socket buffers of the sockets that face local services and users (the
// kernel caps them at net.core.rmem_max / wmem_max). A reply burst that
// arrives while the strand serves others waits here instead of being
// dropped by the kernel, which the default buffers do after ~90 datagrams.
constexpr int kSocketBuffer = 4 << 20;

using ErrorCode = boost::system::error_code;

bool would_block(const ErrorCode& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// Sockets here are non-blocking: receiving and sending are tried at once,
// and only a socket with nothing to give (or no room) waits in the reactor.
void prepare(udp::socket& s) {
  ErrorCode ignored;
  s.non_blocking(true, ignored);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

asio::awaitable<void> wait_readable(SocketPtr s, ErrorCode* ec) {
  auto [e] = co_await s->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  *ec = e;
}

asio::awaitable<void> yield_to(asio::any_io_executor ex) { co_await asio::post(ex, asio::use_awaitable); }

asio::awaitable<void> peer_reader(std::shared_ptr<State> st, SocketPtr s, std::string key,
                                  std::optional<msg::UDPAddr> remote) {
  auto& a = st->a;
  std::string buf(a.buffer_size, '\0');
  int burst = 0;
  for (;;) {
    // MSG_TRUNC makes the kernel report a datagram's full length even when
    // only the buffer's worth is copied, so a cut can be noticed.
    ErrorCode ec;
    auto n = s->receive(asio::buffer(buf.data(), buf.size()), MSG_TRUNC, ec);
    if (would_block(ec)) {
      burst = 0;
      // Idle for `idle`: the peer's socket is given up.
      co_await run_with_context(a.ctx.with_timeout(a.idle), wait_readable(s, &ec));
      if (ec) break;
      continue;
    }
    if (ec) break;
    if (n > buf.size()) {
      a.xl.debugf("udp datagram of %d bytes from local service cut to %d bytes", n, buf.size());
      n = buf.size();
    }
    msg::Message m = NewUDPPacket(std::string(buf.data(), n), std::nullopt, remote);
    // Never wait here: a full tunnel drops replies instead of stalling the
    // local service.
    if (a.out->try_send(m) == ChannelStatus::closed) break;
    if (++burst == kReceiveBurst) {
      burst = 0;
      co_await yield_to(s->get_executor());
    }
  }
  auto it = st->conns.find(key);
  if (it != st->conns.end() && it->second == s) st->conns.erase(it);
  ErrorCode ignored;
  s->close(ignored);
}

asio::awaitable<void> forward(std::shared_ptr<State> st, asio::any_io_executor strand) {
  auto& a = st->a;
  auto local_text = endpoint_text(a.local);
  for (;;) {
    auto p = co_await a.in->receive(a.ctx);
    if (!p) break;
    std::string key;
    std::optional<udp::endpoint> remote_ep;
    if (p->remote) {
      auto ep = msg::FromUDPAddr(*p->remote);
      if (ep) {
        remote_ep = *ep;
        key = endpoint_text(*ep);
      }
    }
    SocketPtr s;
    bool created = false;
    if (auto it = st->conns.find(key); it != st->conns.end()) {
      s = it->second;
    } else {
      s = std::make_shared<udp::socket>(strand);
      boost::system::error_code ec;
      s->open(a.local.protocol(), ec);
      if (!ec) s->connect(a.local, ec);
      if (ec) continue;
      prepare(*s);
      st->conns[key] = s;
      created = true;
    }
    std::string datagram = std::move(p->content.data);
    if (!a.proxy_protocol_version.empty() && remote_ep) {
      auto h = layer::BuildProxyProtocolHeader(Addr{"udp", key}, Addr{"udp", local_text}, a.proxy_protocol_version);
      if (h) datagram.insert(0, *h);
    }
    ErrorCode ec;
    s->send(asio::buffer(datagram), 0, ec);
    if (would_block(ec)) {
      auto [e, n] = co_await s->async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
      (void)n;
      ec = e;
    }
    if (ec) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    if (created) spawn(strand, a.ctx, peer_reader(st, s, key, p->remote));
  }
  for (auto& [k, s] : st->conns) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
  st->conns.clear();
}

asio::awaitable<void> send_to_users(std::shared_ptr<udp::socket> sock, UDPPacketQueue in) {
  for (;;) {
    auto p = co_await in->receive(Context::background());
    if (!p) co_return;
    if (!p->remote) continue;
    auto to = msg::FromUDPAddr(*p->remote);
    if (!to) continue;
    ErrorCode ec;
    sock->send_to(asio::buffer(p->content.data), *to, 0, ec);
    if (would_block(ec)) {
      auto [e, n] = co_await sock->async_send_to(asio::buffer(p->content.data), *to, asio::as_tuple(asio::use_awaitable));
      (void)e;
      (void)n;
    }
  }
}

}  // namespace

asio::awaitable<void> ForwardUserConn(std::shared_ptr<udp::socket> sock, UDPPacketQueue in, MessageQueue out,
                                      std::size_t buffer_size) {
  prepare(*sock);
  spawn(sock->get_executor(), Context::background(), send_to_users(sock, in));
  std::string buf(buffer_size, '\0');
  int burst = 0;
  for (;;) {
    udp::endpoint from;
    ErrorCode ec;
    auto n = sock->receive_from(asio::buffer(buf), from, 0, ec);
    if (would_block(ec)) {
      burst = 0;
      co_await wait_readable(sock, &ec);
      if (ec) break;
      continue;
    }
    if (ec) break;
    msg::Message m = NewUDPPacket(std::string(buf.data(), n), std::nullopt, msg::ToUDPAddr(from));
    if (out->try_send(m) == ChannelStatus::closed) break;
    if (++burst == kReceiveBurst) {
      burst = 0;
      co_await yield_to(sock->get_executor());
    }
  }
}

msg::UDPPacket NewUDPPacket(std::string data, std::optional<msg::UDPAddr> local, std::optional<msg::UDPAddr> remote) {
  msg::UDPPacket p;
  p.content.data = std::move(data);
  p.local = std::move(local);
  p.remote = std::move(remote);
  return p;
}

Task Forwarder(ForwarderArgs a) {
  asio::any_io_executor strand = asio::make_strand(a.ex);
  auto ctx = a.ctx;
  auto st = std::make_shared<State>(State{std::move(a), {}});
  return spawn(strand, ctx, forward(st, strand));
}

}  // namespace orb::proxy
