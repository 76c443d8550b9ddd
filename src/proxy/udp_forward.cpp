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

struct Received {
  std::size_t n = 0;
  boost::system::error_code ec;
};

asio::awaitable<void> receive_into(SocketPtr s, std::string* buf, Received* r) {
  // MSG_TRUNC makes the kernel report a datagram's full length even when
  // only the buffer's worth is copied, so a cut can be noticed.
  auto [ec, n] = co_await s->async_receive(asio::buffer(buf->data(), buf->size()), MSG_TRUNC,
                                           asio::as_tuple(asio::use_awaitable));
  r->ec = ec;
  r->n = n;
}

asio::awaitable<void> peer_reader(std::shared_ptr<State> st, SocketPtr s, std::string key,
                                  std::optional<msg::UDPAddr> remote) {
  auto& a = st->a;
  std::string buf(a.buffer_size, '\0');
  for (;;) {
    Received r;
    co_await run_with_context(a.ctx.with_timeout(a.idle), receive_into(s, &buf, &r));
    if (r.ec) break;
    auto n = r.n;
    if (n > buf.size()) {
      a.xl.debugf("udp datagram of %d bytes from local service cut to %d bytes", n, buf.size());
      n = buf.size();
    }
    msg::Message m = NewUDPPacket(buf.substr(0, n), std::nullopt, remote);
    // Never wait here: a full tunnel drops replies instead of stalling the
    // local service.
    if (a.out->try_send(m) == ChannelStatus::closed) break;
  }
  auto it = st->conns.find(key);
  if (it != st->conns.end() && it->second == s) st->conns.erase(it);
  boost::system::error_code ignored;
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
      st->conns[key] = s;
      created = true;
    }
    std::string datagram = std::move(p->content.data);
    if (!a.proxy_protocol_version.empty() && remote_ep) {
      auto h = layer::BuildProxyProtocolHeader(Addr{"udp", key}, Addr{"udp", local_text}, a.proxy_protocol_version);
      if (h) datagram.insert(0, *h);
    }
    auto [ec, n] = co_await s->async_send(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
    (void)n;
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
    auto [ec, n] = co_await sock->async_send_to(asio::buffer(p->content.data), *to, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
}

}  // namespace

asio::awaitable<void> ForwardUserConn(std::shared_ptr<udp::socket> sock, UDPPacketQueue in, MessageQueue out,
                                      std::size_t buffer_size) {
  spawn(sock->get_executor(), Context::background(), send_to_users(sock, in));
  std::string buf(buffer_size, '\0');
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    msg::Message m = NewUDPPacket(buf.substr(0, n), std::nullopt, msg::ToUDPAddr(from));
    if (out->try_send(m) == ChannelStatus::closed) break;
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
