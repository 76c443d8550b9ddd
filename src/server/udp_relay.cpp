// g++ 12 misreports the frames of nested coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/udp_relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "msg/codec.hpp"
#include "msg/frame_reader.hpp"
#include "msg/udp.hpp"

namespace orb::server {

namespace {

// The largest UDP payload: nothing an outside peer sends is cut here.
constexpr std::size_t kMaxDatagram = 65536;
// One write to the work connection carries at most this many queued
// packets (or about this many bytes), so a burst costs few writes without
// holding one packet back for long. While a write is under way the queue
// fills; on a loaded machine a write can take milliseconds, and 64
// packets a write then bound the relay below what its CPU carries.
constexpr std::size_t kBatchPackets = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;
// Replies sent in one visit to the socket's strand, at most.
constexpr std::size_t kReplyBatch = 64;
// Datagrams taken from the public socket per system call.
constexpr std::size_t kReceiveBatch = 32;
// Socket buffers of the public socket: a burst that arrives while the
// receive loop waits for a thread is kept rather than dropped by the kernel.
// On a loaded machine the loop can be away for 50-100 ms at a time; near
// the relay's capacity the backlog of one absence has not drained before
// the next, and 4 MiB (about 3,600 datagrams of 1,200 bytes) overflows at
// 40,000 datagrams a second. 16 MiB where the process may pass the
// kernel's cap, the cap (often far less) elsewhere.
constexpr int kReceiveBuffer = 16 << 20;
constexpr int kSendBuffer = 4 << 20;

std::int64_t steady_ns() { return SteadyClock::now().time_since_epoch().count(); }

// Appends one framed packet; on a failure (a datagram too large for a
// frame) the batch is left as it was and the datagram is dropped.
bool append_packet(std::string& batch, const msg::UDPPacket& p, const UdpRelayOptions& o) {
  auto size = batch.size();
  if (auto e = msg::AppendFrame(batch, p)) {
    batch.resize(size);
    o.log.debugf("proxy [%s]: a datagram of %d bytes does not fit in a message and is dropped: %v", o.proxy_name,
                 p.content.data.size(), e);
    return false;
  }
  return true;
}

}  // namespace

std::string udp_peer_key(const msg::UDPAddr& a) {
  std::string key = join_host_port(a.IP, static_cast<std::uint16_t>(a.Port));
  if (!a.Zone.empty()) key += "%" + a.Zone;
  return key;
}

std::shared_ptr<UdpRelay> UdpRelay::Start(asio::any_io_executor ex, Context ctx, std::shared_ptr<UdpPacketConn> sock,
                                          OpenWorkConn open, UdpRelayOptions opts, std::function<void(Task)> track) {
  std::shared_ptr<UdpRelay> self(new UdpRelay());
  self->ex_ = ex;
  self->ctx_ = ctx.with_cancel();
  self->sock_ = std::move(sock);
  self->open_ = std::move(open);
  self->opts_ = std::move(opts);
  self->track_ = std::move(track);
  self->queue_ = std::make_shared<Channel<msg::UDPPacket>>(self->opts_.queue_capacity);
  boost::system::error_code ec;
  size_receive_buffer(self->sock_->socket(), kReceiveBuffer);
  self->sock_->socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  auto local = self->sock_->socket().local_endpoint(ec);
  if (!ec) self->local_ = msg::ToUDPAddr(local);
  // The receiving task runs on the socket's strand: it calls the socket
  // directly, which must never meet a close.
  auto t1 = spawn(self->sock_->get_executor(), self->ctx_, receive_loop(self));
  auto t2 = spawn(ex, self->ctx_, dispatch_loop(self));
  if (self->track_) {
    self->track_(std::move(t1));
    self->track_(std::move(t2));
  }
  return self;
}

void UdpRelay::Close() {
  ctx_.cancel();
  sock_->close();
  queue_->close(errs::closed());
}

void UdpRelay::remember(const std::string& key, const UdpEndpoint& ep) {
  auto now = SteadyClock::now();
  std::lock_guard lk(mu_);
  auto& p = peers_[key];
  p.ep = ep;
  p.last = now;
  if (now - last_prune_ > opts_.peer_forget / 2) {
    last_prune_ = now;
    std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.last > opts_.peer_forget; });
  }
}

std::optional<UdpEndpoint> UdpRelay::known_peer(const std::string& key) {
  auto now = SteadyClock::now();
  std::lock_guard lk(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end() || now - it->second.last > opts_.peer_forget) return std::nullopt;
  it->second.last = now;
  return it->second.ep;
}

asio::awaitable<void> UdpRelay::receive_loop(std::shared_ptr<UdpRelay> self) {
  // Runs on the socket's strand (read_batch asks for it). Slots hold the
  // largest datagram, so nothing is cut; untouched slot space costs no memory.
  UdpBatchReceiver batch(kReceiveBatch, kMaxDatagram);
  bool full_logged = false;
  bool open = true;
  while (open) {
    auto r = co_await self->sock_->read_batch(batch);
    if (self->ctx_.done()) break;
    if (!r) {
      if (is(r.error(), errs::closed()) || is_canceled(r.error())) break;
      // A stray error (an ICMP report on the socket, say) ends nothing.
      self->opts_.log.debugf("proxy [%s]: udp receive: %v", self->opts_.proxy_name, r.error());
      continue;
    }
    // A burst mostly comes from one peer: its address is turned into text,
    // and its entry refreshed, once per run of datagrams rather than each.
    std::optional<UdpEndpoint> last;
    msg::UDPAddr last_addr;
    for (std::size_t i = 0; i < *r; ++i) {
      auto from = batch.from(i);
      if (from != last) {
        last = from;
        last_addr = msg::ToUDPAddr(from);
        self->remember(udp_peer_key(last_addr), from);
      }
      msg::UDPPacket p;
      p.content.data.assign(batch.data(i));
      p.local = self->local_;
      p.remote = last_addr;
      auto st = self->queue_->try_send(p);
      if (st == ChannelStatus::closed) {
        open = false;
        break;
      }
      if (st == ChannelStatus::full) {
        ++self->dropped_in_;
        // Once per burst: the queue filling up is the news, not each datagram.
        if (!full_logged)
          self->opts_.log.debugf("proxy [%s]: the queue to the client is full; datagrams are dropped",
                                 self->opts_.proxy_name);
        full_logged = true;
      } else if (self->queue_->size() < self->queue_->capacity() / 2) {
        full_logged = false;
      }
    }
    // A full batch means more is waiting: let the replies, which share the
    // strand, go out first.
    if (open && *r == batch.slots()) co_await asio::post(self->sock_->get_executor(), asio::use_awaitable);
  }
  self->queue_->close(errs::closed());
}

asio::awaitable<void> UdpRelay::dispatch_loop(std::shared_ptr<UdpRelay> self) {
  for (;;) {
    auto first = co_await self->queue_->receive(self->ctx_);
    if (!first) break;
    UserConnInfo info;
    if (first->remote) {
      info.src_addr = first->remote->IP;
      info.src_port = static_cast<std::uint16_t>(first->remote->Port);
    }
    info.dst_addr = self->local_.IP;
    info.dst_port = static_cast<std::uint16_t>(self->local_.Port);
    auto conn = co_await self->open_(self->ctx_, info);
    if (!conn) {
      if (self->ctx_.done()) break;
      self->opts_.log.warnf("proxy [%s]: no work connection for udp, a datagram is dropped: %v",
                            self->opts_.proxy_name, conn.error());
      continue;
    }
    self->opts_.log.debugf("proxy [%s]: udp work connection opened", self->opts_.proxy_name);
    co_await serve(self, *conn, std::move(*first));
    self->opts_.log.debugf("proxy [%s]: udp work connection ended", self->opts_.proxy_name);
  }
  self->sock_->close();
}

asio::awaitable<void> UdpRelay::serve(std::shared_ptr<UdpRelay> self, StreamPtr conn, msg::UDPPacket first) {
  auto wctx = self->ctx_.with_cancel();
  auto reg = wctx.on_done([conn] { conn->close(); });
  self->last_read_ns_ = steady_ns();
  auto ex = co_await asio::this_coro::executor;
  // The replies are read on the socket's strand: they go out of the socket
  // without a hop there and back per batch.
  auto reader = spawn(self->sock_->get_executor(), wctx, read_replies(self, conn, wctx));
  auto dog = spawn(ex, wctx, watchdog(self, wctx));

  // The writer: the first packet, then whatever the queue holds, a batch per
  // write. A packet taken when the write fails is lost with the connection.
  std::string batch;
  std::size_t n = append_packet(batch, first, self->opts_) ? 1 : 0;
  for (;;) {
    while (n < kBatchPackets && batch.size() < kBatchBytes) {
      auto more = self->queue_->try_receive();
      if (!more) break;
      if (append_packet(batch, *more, self->opts_)) ++n;
    }
    if (!batch.empty()) {
      if (auto e = co_await msg::WriteFrame(conn, std::move(batch))) {
        if (!wctx.done())
          self->opts_.log.debugf("proxy [%s]: udp work connection write: %v", self->opts_.proxy_name, e);
        break;
      }
      batch.clear();
    }
    auto next = co_await self->queue_->receive(wctx);
    if (!next) break;
    n = append_packet(batch, *next, self->opts_) ? 1 : 0;
  }
  wctx.cancel();
  co_await reader.wait();
  co_await dog.wait();
}

asio::awaitable<bool> UdpRelay::send_replies(std::shared_ptr<UdpRelay> self, std::vector<Reply>* replies) {
  // Called on the socket's strand (read_replies runs there), where its close
  // runs too, so the sends never meet a socket being closed.
  std::vector<OutDatagram> out;
  out.reserve(replies->size());
  for (auto& r : *replies) out.push_back(OutDatagram{asio::buffer(r.data), r.to});
  // A closed socket ends the replies; any other error costs one datagram.
  auto ec = co_await send_all(self->sock_->socket(), out);
  replies->clear();
  co_return !ec && !self->ctx_.done();
}

asio::awaitable<void> UdpRelay::read_replies(std::shared_ptr<UdpRelay> self, StreamPtr conn, Context wctx) {
  bool unknown_logged = false;
  // The replies of a busy proxy arrive many to a read; those that came
  // together leave together, once no further whole frame is buffered.
  msg::FrameReader frames(conn);
  std::vector<Reply> out;
  bool open = true;
  for (;;) {
    if (!out.empty() && (!frames.has_frame() || out.size() >= kReplyBatch)) {
      open = co_await send_replies(self, &out);
      if (!open) break;
    }
    auto f = co_await frames.next();
    Result<msg::Message> m = f ? msg::DecodeMsg(f->letter, f->body) : Result<msg::Message>(f.error());
    if (!m) {
      if (!wctx.done())
        self->opts_.log.debugf("proxy [%s]: udp work connection read: %v", self->opts_.proxy_name, m.error());
      break;
    }
    self->last_read_ns_ = steady_ns();
    auto* p = std::get_if<msg::UDPPacket>(&*m);
    if (!p) continue;  // the client's Ping, or nothing this side knows
    std::optional<UdpEndpoint> to;
    if (p->remote) to = self->known_peer(udp_peer_key(*p->remote));
    if (!to) {
      ++self->dropped_replies_;
      if (!unknown_logged)
        self->opts_.log.debugf("proxy [%s]: a reply for %s, which is not a peer of this proxy, is dropped",
                               self->opts_.proxy_name, p->remote ? udp_peer_key(*p->remote) : std::string("nobody"));
      unknown_logged = true;
      continue;
    }
    out.push_back(Reply{std::move(p->content.data), *to});
  }
  // Replies read before the connection failed still go out.
  if (open && !out.empty()) co_await send_replies(self, &out);
  wctx.cancel();
}

asio::awaitable<void> UdpRelay::watchdog(std::shared_ptr<UdpRelay> self, Context wctx) {
  auto period = std::max<Duration>(std::min<Duration>(self->opts_.dead_after / 4, std::chrono::seconds(5)),
                                   std::chrono::milliseconds(10));
  Ticker ticker(co_await asio::this_coro::executor, period);
  for (;;) {
    if (co_await ticker.tick(wctx)) co_return;
    auto since = std::chrono::nanoseconds(steady_ns() - self->last_read_ns_.load());
    if (since > self->opts_.dead_after) {
      self->opts_.log.infof("proxy [%s]: nothing from the client on the udp work connection for %d s; closed",
                            self->opts_.proxy_name,
                            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()));
      wctx.cancel();
      co_return;
    }
  }
}

}  // namespace orb::server
