// Forwarder: one connected local socket per remote peer.
// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "proxy/udp_forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/packet.hpp"
#include "core/stream.hpp"
#include "layer/proxy_protocol.hpp"
#include "msg/udp.hpp"

namespace orb::proxy {
namespace {

using asio::ip::udp;
using SocketPtr = std::shared_ptr<udp::socket>;

// Datagrams taken from a ready socket per system call, and before the strand
// is offered to the other tasks (the forwarder, the other peers): fairness
// between peers without a trip through the scheduler per datagram.
constexpr std::size_t kReceiveBurst = 64;
// Packets taken from the incoming queue, and sent, in one go.
constexpr std::size_t kSendBurst = 64;
// Socket buffers of the sockets that face local services and users. A
// reply burst that arrives while the strand serves others (or while the
// process waits for a CPU) waits here instead of being dropped by the
// kernel, which the default buffers do after ~90 datagrams. The receive
// side asks for 16 MiB, which a privileged process gets past the kernel's
// cap (net.core.rmem_max) and any other gets up to the cap.
constexpr int kReceiveBuffer = 16 << 20;
constexpr int kSendBuffer = 4 << 20;

struct State {
  explicit State(ForwarderArgs args) : a(std::move(args)), rx(kReceiveBurst, a.buffer_size) {}
  ForwarderArgs a;
  // Touched only on the shared strand.
  std::unordered_map<std::string, SocketPtr> conns;
  // Shared by every peer reader: each takes a batch and has turned it into
  // packets before it next gives up the strand.
  UdpBatchReceiver rx;
  // Replies dropped because the queue to the work connection was full, and
  // whether the current run of drops has been logged.
  std::uint64_t dropped = 0;
  bool full_logged = false;
};

// A peer socket's idle deadline. The reader notes when it last went to wait;
// one timer, armed once per idle period rather than per wait, closes the
// socket once the service has stayed silent for `idle` since then.
struct Idle {
  explicit Idle(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  TimePoint waiting_since = SteadyClock::now();
  bool waiting = false;
};

std::string endpoint_text(const udp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), ep.port());
}

using ErrorCode = boost::system::error_code;

// Sockets here are tried at once (recvmmsg / sendmmsg without waiting), and
// only a socket with nothing to give (or no room) waits in the reactor.
void prepare(udp::socket& s) {
  ErrorCode ignored;
  size_receive_buffer(s, kReceiveBuffer);
  s.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
}

asio::awaitable<void> wait_readable(SocketPtr s, ErrorCode* ec) {
  auto [e] = co_await s->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  *ec = e;
}

asio::awaitable<void> yield_to(asio::any_io_executor ex) { co_await asio::post(ex, asio::use_awaitable); }

// Ends with the reader: the reader cancels the timer and closes the socket.
asio::awaitable<void> idle_watch(std::shared_ptr<Idle> idle, SocketPtr s, Duration limit) {
  // A zero limit would re-arm at once for as long as the peer is busy.
  limit = std::max<Duration>(limit, std::chrono::milliseconds(1));
  auto deadline = SteadyClock::now() + limit;
  for (;;) {
    idle->timer.expires_at(deadline);
    auto [ec] = co_await idle->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !s->is_open()) co_return;
    // Busy since the timer was armed: the deadline moves on.
    deadline = idle->waiting_since + limit;
    if (idle->waiting && SteadyClock::now() >= deadline) {
      // Silent for `limit`: the pending wait ends with operation_aborted
      // and the reader gives the socket up.
      ErrorCode ignored;
      s->close(ignored);
      co_return;
    }
    if (!idle->waiting) deadline = SteadyClock::now() + limit;
  }
}

void note_dropped(State& st) {
  ++st.dropped;
  // Once per run of drops: the queue filling up is the news, not each reply.
  if (!st.full_logged)
    st.a.xl.debugf("the queue to the udp work connection is full; replies are dropped (%d so far)", st.dropped);
  st.full_logged = true;
}

asio::awaitable<void> peer_reader(std::shared_ptr<State> st, SocketPtr s, std::string key,
                                  std::optional<msg::UDPAddr> remote) {
  auto& a = st->a;
  auto& rx = st->rx;
  auto idle = std::make_shared<Idle>(s->get_executor());
  spawn(s->get_executor(), Context::background(), idle_watch(idle, s, a.idle));
  for (;;) {
    ErrorCode ec;
    auto n = rx.receive(*s, ec);
    if (ec) break;
    if (n == 0) {
      idle->waiting_since = SteadyClock::now();
      idle->waiting = true;
      co_await wait_readable(s, &ec);
      idle->waiting = false;
      if (ec) break;
      continue;
    }
    bool open = true;
    for (std::size_t i = 0; i < n && open; ++i) {
      auto data = rx.data(i);
      if (rx.truncated(i))
        a.xl.debugf("udp datagram of %d bytes from local service cut to %d bytes", rx.full_size(i), data.size());
      msg::Message m = NewUDPPacket(std::string(data), std::nullopt, remote);
      // Never wait here: a full tunnel drops replies instead of stalling the
      // local service.
      auto sent = a.out->try_send(m);
      open = sent != ChannelStatus::closed;
      if (sent == ChannelStatus::full) {
        note_dropped(*st);
      } else if (st->full_logged && a.out->size() < a.out->capacity() / 2) {
        st->full_logged = false;
      }
    }
    if (!open) break;
    if (n == rx.slots()) co_await yield_to(s->get_executor());
  }
  idle->timer.cancel();
  auto it = st->conns.find(key);
  if (it != st->conns.end() && it->second == s) st->conns.erase(it);
  ErrorCode ignored;
  s->close(ignored);
}

// Where one packet from the tunnel goes.
struct Outgoing {
  SocketPtr s;
  std::string datagram;
  bool created = false;  // its peer reader starts once the packet is sent
  std::string key;       // for the reader, set only when created
  std::optional<msg::UDPAddr> remote;
};

// The socket for a peer, opened (and connected to the local service) on
// first use; null when it cannot be opened.
SocketPtr socket_for(State& st, const std::string& key, asio::any_io_executor strand, bool* created) {
  if (auto it = st.conns.find(key); it != st.conns.end()) return it->second;
  auto s = std::make_shared<udp::socket>(strand);
  boost::system::error_code ec;
  s->open(st.a.local.protocol(), ec);
  if (!ec) s->connect(st.a.local, ec);
  if (ec) return nullptr;
  prepare(*s);
  st.conns[key] = s;
  *created = true;
  return s;
}

// `first` and whatever else the queue holds now, up to kSendBurst packets:
// the packets for one peer then leave in one system call.
void take_burst(Channel<msg::UDPPacket>& q, msg::UDPPacket first, std::vector<msg::UDPPacket>* out) {
  out->clear();
  out->push_back(std::move(first));
  while (out->size() < kSendBurst) {
    auto more = q.try_receive();
    if (!more) break;
    out->push_back(std::move(*more));
  }
}

asio::awaitable<void> forward(std::shared_ptr<State> st, asio::any_io_executor strand) {
  auto& a = st->a;
  auto local_text = endpoint_text(a.local);
  std::vector<msg::UDPPacket> packets;
  std::vector<Outgoing> batch;
  std::vector<OutDatagram> run;
  for (;;) {
    auto first = co_await a.in->receive(a.ctx);
    if (!first) break;
    take_burst(*a.in, std::move(*first), &packets);
    batch.clear();
    // Consecutive packets mostly come from one peer: its address is parsed
    // once per run.
    std::optional<msg::UDPAddr> last_remote;
    std::string key;
    bool has_remote = false;
    for (auto& p : packets) {
      if (!last_remote || p.remote != last_remote) {
        last_remote = p.remote;
        key.clear();
        has_remote = false;
        if (p.remote) {
          auto ep = msg::FromUDPAddr(*p.remote);
          if (ep) {
            has_remote = true;
            key = endpoint_text(*ep);
          }
        }
      }
      bool created = false;
      if (auto s = socket_for(*st, key, strand, &created)) {
        std::string datagram = std::move(p.content.data);
        if (!a.proxy_protocol_version.empty() && has_remote) {
          auto h =
              layer::BuildProxyProtocolHeader(Addr{"udp", key}, Addr{"udp", local_text}, a.proxy_protocol_version);
          if (h) datagram.insert(0, *h);
        }
        Outgoing o{std::move(s), std::move(datagram), created, {}, {}};
        if (created) {
          o.key = key;
          o.remote = std::move(p.remote);
        }
        batch.push_back(std::move(o));
      }
    }
    // Runs of packets for the same socket, in queue order.
    for (std::size_t i = 0; i < batch.size();) {
      std::size_t j = i;
      run.clear();
      for (; j < batch.size() && batch[j].s == batch[i].s; ++j)
        run.push_back(OutDatagram{asio::buffer(batch[j].datagram), {}});
      auto s = batch[i].s;
      std::size_t failed = 0;
      auto ec = co_await send_all(*s, run, &failed);
      if (ec || failed) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
      for (std::size_t k = i; k < j; ++k) {
        // Started even for a socket closed above: its reader removes it.
        if (batch[k].created) spawn(strand, a.ctx, peer_reader(st, s, batch[k].key, batch[k].remote));
      }
      i = j;
    }
    // A full burst means more is queued, and the queue hands it over without
    // giving up the strand: let the peer readers take the replies first, or
    // a backlog from the tunnel overflows their sockets' buffers while the
    // service answers it.
    if (packets.size() == kSendBurst) co_await yield_to(strand);
  }
  for (auto& [k, s] : st->conns) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
  st->conns.clear();
}

asio::awaitable<void> send_to_users(std::shared_ptr<udp::socket> sock, UDPPacketQueue in) {
  std::vector<msg::UDPPacket> batch;
  std::vector<OutDatagram> out;
  for (;;) {
    auto first = co_await in->receive(Context::background());
    if (!first) co_return;
    take_burst(*in, std::move(*first), &batch);
    out.clear();
    for (auto& q : batch) {
      if (!q.remote) continue;
      auto to = msg::FromUDPAddr(*q.remote);
      if (!to) continue;
      out.push_back(OutDatagram{asio::buffer(q.content.data), *to});
    }
    // A datagram the kernel refuses costs only itself.
    auto ec = co_await send_all(*sock, out);
    if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) co_return;
    // As in the forwarder: a backlog must not keep the receiving half off
    // the strand.
    if (batch.size() == kSendBurst) co_await yield_to(sock->get_executor());
  }
}

}  // namespace

asio::awaitable<void> ForwardUserConn(std::shared_ptr<udp::socket> sock, UDPPacketQueue in, MessageQueue out,
                                      std::size_t buffer_size) {
  prepare(*sock);
  spawn(sock->get_executor(), Context::background(), send_to_users(sock, in));
  UdpBatchReceiver rx(kReceiveBurst, buffer_size);
  for (;;) {
    ErrorCode ec;
    auto n = rx.receive(*sock, ec);
    if (ec) break;
    if (n == 0) {
      co_await wait_readable(sock, &ec);
      if (ec) break;
      continue;
    }
    bool open = true;
    for (std::size_t i = 0; i < n && open; ++i) {
      msg::Message m = NewUDPPacket(std::string(rx.data(i)), std::nullopt, msg::ToUDPAddr(rx.from(i)));
      open = out->try_send(m) != ChannelStatus::closed;
    }
    if (!open) break;
    if (n == rx.slots()) co_await yield_to(sock->get_executor());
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
  auto st = std::make_shared<State>(std::move(a));
  return spawn(strand, ctx, forward(st, strand));
}

}  // namespace orb::proxy
