/*
 * Runs KCP sessions over a packet connection. A KcpCore holds one engine, the optional FEC encoder
 * and decoder, and a queue of outgoing datagrams, all guarded by one mutex. Incoming datagrams
 * reach input() either from the core's own read_loop or from a KcpListener reader, which routes
 * them by canonical source address. Engine output passes through the FEC encoder into tx_ and is
 * sent by the single drive task, which also runs the flush timer. Readers, writers and accepters
 * wait on Waiter epochs and are notified whenever data, window room, an error, a deadline or close
 * may let them go on.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "core/byte_order.hpp"
#include "core/format.hpp"
#include "layer/adapters.hpp"
#include "transport/kcp/engine.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/kcp/kcp.hpp"

namespace orb::transport {
namespace detail {
namespace {

using le::get16;
using le::get32;

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry.
UdpEndpoint canonical(const UdpEndpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  return ep;
}

// Where to send for `remote`: an IPv6 socket reaches an IPv4 peer through
// the IPv4-mapped address.
UdpEndpoint send_endpoint(const PacketConn& conn, const UdpEndpoint& remote) {
  // Only an IPv4 peer needs mapping, and only when this socket's local address is IPv6. If the
  // local address does not resolve, the peer address is used as it is.
  if (!remote.address().is_v4()) return remote;
  auto local = resolve_udp_addr(conn.local_addr().address);
  if (!local || !local->address().is_v6()) return remote;
  return UdpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()), remote.port());
}

}  // namespace

// Holds the state of one session. mu_ guards the engine, the FEC state, the queues and the flags.
// strand_ runs the drive task, the reader and all three timers, so the timers are touched from
// other threads only through asio::post.
class KcpCore : public std::enable_shared_from_this<KcpCore> {
 public:
  // send_to_ is computed from remote_ after canonical(), so it depends on conn_, remote_ and
  // send_to_ being declared in that order. filter_source_ is on only for a socket without a fixed
  // remote.
  KcpCore(PacketConnPtr conn, const UdpEndpoint& remote, const KcpOptions& o, bool own_socket)
      : conn_(std::move(conn)),
        remote_(canonical(remote)),
        send_to_(send_endpoint(*conn_, remote_)),
        own_socket_(own_socket),
        filter_source_(conn_->remote_addr().address.empty()),
        write_delay_(o.write_delay),
        ack_nodelay_(o.ack_nodelay),
        stream_mode_(o.stream_mode),
        strand_(asio::make_strand(conn_->get_executor())),
        ctx_(Context::background().with_cancel()),
        wake_timer_(strand_),
        rd_timer_(strand_),
        wd_timer_(strand_),
        engine_(o.conv, [this](std::uint8_t* p, std::size_t n) { on_output(p, n); }),
        epoch_(SteadyClock::now()) {
    // FEC needs both shard counts above 0. The engine then reserves 8 bytes at the front of every
    // output datagram, where FecEncoder writes the seqid, type and size.
    std::uint32_t header = 0;
    if (o.data_shards > 0 && o.parity_shards > 0) {
      enc_.emplace(o.data_shards, o.parity_shards);
      dec_.emplace(o.data_shards, o.parity_shards);
      header = kcp::kFecHeaderSizePlus2;
    }
    header_ = header;
    engine_.reserve_bytes(header);
    engine_.set_mtu(static_cast<std::uint32_t>(o.mtu));
    engine_.set_stream(o.stream_mode);
    engine_.set_nodelay(o.nodelay, o.interval, o.resend, o.nc);
    engine_.set_window(static_cast<std::uint32_t>(std::max(o.snd_wnd, 0)), static_cast<std::uint32_t>(std::max(o.rcv_wnd, 0)));
    // Rebuilt shards hold bare KCP segments and go to the engine with false, where received
    // datagrams pass true. This runs inside decode(), with mu_ already held by input().
    recovered_fn_ = [this](const std::uint8_t* p, std::size_t n) { engine_.input(p, n, false, ack_nodelay_, now_); };
    rbuf_.resize(kcp::kMaxDatagram);
  }

  // Starts the timer (and the socket reader unless a listener feeds us).
  void start(bool own_reader) {
    // drive gets the background context, so cancelling ctx_ in close() ends only the reader while
    // the driver still sends what close flushed.
    auto self = shared_from_this();
    spawn(strand_, Context::background(), drive(self));
    // A session fed by a listener gets no reader of its own.
    if (own_reader) spawn(strand_, ctx_, read_loop(self));
  }

  asio::any_io_executor executor() const { return strand_; }
  std::uint32_t conv() const { return engine_.conv(); }
  const UdpEndpoint& remote() const { return remote_; }
  Addr local_addr() const { return conn_->local_addr(); }
  Addr remote_addr() const { return {"udp", endpoint_text(remote_)}; }
  void set_on_close(std::function<void()> fn) { on_close_ = std::move(fn); }

  KcpSession::Stats stats() {
    std::lock_guard lk(mu_);
    KcpSession::Stats s = stats_;
    // Both counts are read live, under the same lock as the copied counters.
    s.fec_recovered = dec_ ? dec_->recovered_count() : 0;
    s.retransmits = engine_.retransmits();
    return s;
  }

  // One datagram from the peer.
  void input(const std::uint8_t* p, std::size_t n) {
    // A datagram shorter than one KCP header is dropped before the lock is taken.
    if (n < kcp::kOverhead) return;
    std::lock_guard lk(mu_);
    if (closed_) return;
    ++stats_.datagrams_in;
    now_ = now_ms();
    const std::uint16_t flag = get16(p + 4);
    // KCP's cmd (81..84) and frg bytes never form these two values.
    if (flag == kcp::kFecTypeData || flag == kcp::kFecTypeParity) {
      // Parity datagrams go only to the decoder. Data datagrams also go straight to the engine
      // with the 8-byte header stripped, so an arriving shard is used at once and rebuilding
      // serves only the lost ones.
      if (n < kcp::kFecHeaderSizePlus2) return;
      if (dec_) dec_->decode(p, n, now_, recovered_fn_);
      if (flag == kcp::kFecTypeData) engine_.input(p + kcp::kFecHeaderSizePlus2, n - kcp::kFecHeaderSizePlus2, true, ack_nodelay_, now_);
    } else {
      engine_.input(p, n, true, ack_nodelay_, now_);
    }
    // Acks and window updates can free send window or make the engine queue output, so each
    // waiting side is woken only when it may proceed.
    if (engine_.peek_size() > 0) readers_.notify();
    if (writable()) writers_.notify();
    if (!tx_.empty()) kick_locked();
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return IoResult{};
    auto* out = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return IoResult{0, errs::closed()};
        // Leftover from an earlier oversized message is served first. Example: a 3000-byte message
        // read with 1000-byte buffers comes out as three reads of 1000 bytes, the last two from
        // left_.
        if (left_off_ < left_.size()) {
          std::size_t n = std::min(buf.size(), left_.size() - left_off_);
          std::memcpy(out, left_.data() + left_off_, n);
          left_off_ += n;
          co_return IoResult{n, {}};
        }
        const int size = engine_.peek_size();
        if (size > 0) {
          if (buf.size() >= static_cast<std::size_t>(size)) {
            // In stream mode, as many whole segments as fit; in message
            // mode one message per read, as the Go sessions do.
            std::size_t n = 0;
            // next is the size of the following segment. The loop stops at 0 (nothing ready, or
            // message mode) or when the segment would overflow buf.
            for (int next = size; next > 0 && n + static_cast<std::size_t>(next) <= buf.size();
                 next = stream_mode_ ? engine_.peek_size() : 0)
              n += static_cast<std::size_t>(engine_.recv(out + n, buf.size() - n));
            co_return IoResult{n, {}};
          }
          // The message does not fit, so all of it moves from the engine into left_ and its first
          // buf.size() bytes are returned.
          left_.resize(static_cast<std::size_t>(size));
          engine_.recv(left_.data(), left_.size());
          std::memcpy(out, left_.data(), buf.size());
          left_off_ = buf.size();
          co_return IoResult{buf.size(), {}};
        }
        // Data already received is returned before a reader error or an expired deadline is
        // reported.
        if (read_err_) co_return IoResult{0, read_err_};
        if (rd_ && SteadyClock::now() >= *rd_) co_return IoResult{0, errs::io_timeout()};
        // The epoch is read under mu_, so a notify made after the lock is released still ends the
        // wait.
        seen = readers_.epoch();
      }
      if (auto e = co_await readers_.wait(seen)) co_return IoResult{0, e};
    }
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) {
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    for (;;) {
      // A zero-length write sends nothing and only reports close or a stored send error.
      if (buf.size() == 0) {
        std::lock_guard lk(mu_);
        co_return IoResult{0, closed_ ? errs::closed() : write_err_};
      }
      std::uint64_t seen;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return IoResult{done, errs::closed()};
        if (write_err_) co_return IoResult{done, write_err_};
        if (writable()) {
          // Fill the window; a bigger write waits for room, so a session
          // never holds more than a window of unsent data.
          while (done < buf.size() && writable()) {
            // Each engine send takes at most one mss. writable() compares the waiting segments
            // with min(own window, peer window): with 128 and 512 that allows 128 segments.
            const std::size_t n = std::min<std::size_t>(engine_.mss(), buf.size() - done);
            engine_.send(p + done, n);
            done += n;
          }
          // Flushes when the window is full, so the queued segments start moving now, or always
          // when write_delay is off. Otherwise the timer flushes within one interval.
          if (!writable() || !write_delay_) {
            engine_.flush(false, now_ms());
            if (!tx_.empty()) kick_locked();
          }
          if (done == buf.size()) co_return IoResult{done, {}};
          // Goes round again so that close and send errors are checked before waiting for room.
          continue;
        }
        // The deadline is checked only when there is no room, so a write that fits completes even
        // past its deadline.
        if (wd_ && SteadyClock::now() >= *wd_) co_return IoResult{done, errs::io_timeout()};
        seen = writers_.epoch();
      }
      if (auto e = co_await writers_.wait(seen)) co_return IoResult{done, e};
    }
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      // Best effort: what is queued goes out once more before the end.
      engine_.flush(false, now_ms());
      // Waiters wake to see closed_. The kick lets the driver drain tx_ and then exit, closing an
      // owned socket.
      readers_.notify();
      writers_.notify();
      kick_locked();
    }
    // Ends read_loop, which was spawned with ctx_.
    ctx_.cancel();
    // The timers belong to the strand, so they are cancelled there.
    asio::post(strand_, [self = shared_from_this()] {
      self->rd_timer_.cancel();
      self->wd_timer_.cancel();
    });
    // Runs after mu_ is released. For listener sessions it erases the map entry under the
    // listener's own mutex.
    if (on_close_) on_close_();
  }

  Error set_deadline(bool read, std::optional<TimePoint> t) {
    {
      // Storing the deadline and notifying makes a waiter check again at once, so a deadline
      // already past fails it now.
      std::lock_guard lk(mu_);
      (read ? rd_ : wd_) = t;
      (read ? readers_ : writers_).notify();
    }
    // The timer is set on its strand. A weak pointer keeps a pending wait from holding the core
    // alive, and expires_at ends the previous wait, whose handler then sees an error and returns.
    asio::post(strand_, [w = weak_from_this(), read, t] {
      auto self = w.lock();
      if (!self) return;
      auto& timer = read ? self->rd_timer_ : self->wd_timer_;
      if (!t) {
        timer.cancel();
        return;
      }
      timer.expires_at(*t);
      // On expiry the waiters are notified and compare the clock with rd_ or wd_ themselves.
      timer.async_wait([w, read](const boost::system::error_code& ec) {
        auto s = w.lock();
        if (ec || !s) return;
        std::lock_guard lk(s->mu_);
        (read ? s->readers_ : s->writers_).notify();
      });
    });
    return {};
  }

 private:
  // Milliseconds since construction, as the 32-bit clock the engine takes. It wraps after about
  // 49.7 days.
  std::uint32_t now_ms() const {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - epoch_).count());
  }

  bool writable() const {
    const std::size_t wnd = std::min(engine_.snd_wnd(), engine_.rmt_wnd());
    return engine_.wait_snd() < wnd;
  }

  // Datagram buffers are pooled: drive returns every sent buffer to free_, so storage_ grows only
  // to the most datagrams ever queued at once.
  std::uint8_t* take_buf() {
    if (free_.empty()) {
      storage_.emplace_back(new std::uint8_t[kcp::kMaxDatagram]);
      return storage_.back().get();
    }
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }

  void queue_copy(const std::uint8_t* p, std::size_t n) {
    auto* b = take_buf();
    std::memcpy(b, p, n);
    tx_.push_back(Dgram{b, n});
  }

  // Called by the engine, under the lock.
  void on_output(std::uint8_t* p, std::size_t n) {
    // Output too short to hold a KCP header plus the reserved FEC bytes is dropped. encode fills
    // the first 8 bytes, and when it closes a group the parity datagrams are queued right behind
    // the data datagram that closed it. Parity is copied because its buffers stay valid only until
    // the next encode.
    if (n < kcp::kOverhead + header_) return;
    if (enc_) {
      const int parity = enc_->encode(p, n);
      queue_copy(p, n);
      for (int i = 0; i < parity; ++i) queue_copy(enc_->parity(i), enc_->parity_size());
    } else {
      queue_copy(p, n);
    }
  }

  // Wakes the driver to send or flush; under the lock.
  void kick_locked() {
    // kicked_ makes a driver that is between its locked sections loop again instead of sleeping.
    // Only a sleeping driver needs its timer cancelled, and the posted cancel runs after that
    // async_wait has begun because both run on the strand.
    kicked_ = true;
    if (!driver_waiting_) return;
    driver_waiting_ = false;
    asio::post(strand_, [w = weak_from_this()] {
      if (auto s = w.lock()) s->wake_timer_.cancel();
    });
  }

  // The one task that sends datagrams and runs the flush timer.
  static asio::awaitable<void> drive(std::shared_ptr<KcpCore> self) {
    auto& s = *self;
    std::vector<Dgram> batch;
    TimePoint next = SteadyClock::now();
    for (;;) {
      bool closing;
      {
        std::lock_guard lk(s.mu_);
        // kicked_ is cleared before tx_ is collected, so any kick from here on is seen by the
        // check after sending.
        s.kicked_ = false;
        closing = s.closed_;
        auto now = SteadyClock::now();
        // Flushes only on schedule; flush returns the milliseconds until it is next needed. A kick
        // alone only sends what is queued. Once closing, the flush done in close() is the last
        // one.
        if (!closing && now >= next) {
          const std::uint32_t wait = s.engine_.flush(false, s.now_ms());
          next = now + std::chrono::milliseconds(wait);
          // Acks handled by the flush may have freed window room.
          if (s.writable()) s.writers_.notify();
        }
        while (!s.tx_.empty()) {
          batch.push_back(s.tx_.front());
          s.tx_.pop_front();
        }
      }
      // Datagrams are sent outside mu_, so input and writers are not held up by the socket.
      for (auto& d : batch) {
        // After the first send error the remaining datagrams are skipped, but their buffers are
        // still recycled below.
        if (s.send_failed_) break;
        auto r = co_await s.conn_->write_to(asio::buffer(d.p, d.n), s.send_to_);
        // A cancelled send is not recorded as a send error.
        if (r.err && !is_canceled(r.err)) {
          std::lock_guard lk(s.mu_);
          s.send_failed_ = true;
          s.write_err_ = r.err;
          s.writers_.notify();
        }
      }
      {
        std::lock_guard lk(s.mu_);
        s.stats_.datagrams_out += batch.size();
        for (auto& d : batch) s.free_.push_back(d.p);
        batch.clear();
        // The loop ends only when closed and nothing is left in tx_.
        if (closing && s.tx_.empty()) break;
        if (s.kicked_ || !s.tx_.empty()) continue;
        // Sleeps until the next flush or a kick. driver_waiting_ tells kick_locked to cancel this
        // timer.
        s.driver_waiting_ = true;
      }
      s.wake_timer_.expires_at(next);
      boost::system::error_code ec;
      // redirect_error lets a kick's cancel end the wait without an exception.
      co_await s.wake_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lk(s.mu_);
      s.driver_waiting_ = false;
    }
    // Runs after the last queued datagram was sent.
    if (s.own_socket_) s.conn_->close();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<KcpCore> self) {
    auto& s = *self;
    for (;;) {
      auto r = co_await s.conn_->read_from(asio::buffer(s.rbuf_));
      // A cancel from close, or an error after close, ends the loop without recording an error.
      if (r.err) {
        std::lock_guard lk(s.mu_);
        if (!s.closed_ && !is_canceled(r.err)) {
          s.read_err_ = r.err;
          s.readers_.notify();
        }
        co_return;
      }
      // Only the peer's datagrams count; others are dropped.
      if (s.filter_source_ && canonical(r.from) != s.remote_) continue;
      s.input(s.rbuf_.data(), r.n);
    }
  }

  struct Dgram {
    std::uint8_t* p = nullptr;
    std::size_t n = 0;
  };

  PacketConnPtr conn_;
  UdpEndpoint remote_;   // the peer, IPv4 when it is one
  UdpEndpoint send_to_;  // the peer as this socket addresses it
  const bool own_socket_;
  const bool filter_source_;  // a connected socket hears only its peer anyway
  const bool write_delay_, ack_nodelay_, stream_mode_;
  asio::strand<asio::any_io_executor> strand_;
  Context ctx_;
  asio::steady_timer wake_timer_, rd_timer_, wd_timer_;
  std::function<void()> on_close_;

  std::mutex mu_;  // everything below
  kcp::Engine engine_;
  std::optional<kcp::FecEncoder> enc_;
  std::optional<kcp::FecDecoder> dec_;
  kcp::FecDecoder::Recovered recovered_fn_;
  std::uint32_t header_ = 0;
  std::uint32_t now_ = 0;
  TimePoint epoch_;
  // Datagrams ready to send, in order. on_output fills it, and only drive empties it.
  kcp::Ring<Dgram> tx_;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
  std::vector<std::uint8_t*> free_;
  std::vector<std::uint8_t> rbuf_;  // reader task only
  std::vector<std::uint8_t> left_;  // rest of a message larger than the reader's buffer
  std::size_t left_off_ = 0;
  // Notified (under mu_, which orders them with the epochs read) whenever
  // reading or writing may have become possible.
  Waiter readers_, writers_;
  // kicked_ and driver_waiting_ coordinate kick_locked with drive. send_failed_ stops every later
  // send.
  bool closed_ = false, kicked_ = false, driver_waiting_ = false, send_failed_ = false;
  Error read_err_, write_err_;
  // Read and write deadlines; empty means none.
  std::optional<TimePoint> rd_, wd_;
  KcpSession::Stats stats_;
};

}  // namespace detail

// ------------------------------------------------------------ KcpSession

KcpSession::KcpSession(std::shared_ptr<detail::KcpCore> core) : core_(std::move(core)) {}
// close() returns at once if the session is already closed, so an explicit close before
// destruction is fine.
KcpSession::~KcpSession() { core_->close(); }
asio::any_io_executor KcpSession::get_executor() { return core_->executor(); }
asio::awaitable<IoResult> KcpSession::read_some(asio::mutable_buffer buf) { return core_->read_some(buf); }
asio::awaitable<IoResult> KcpSession::write(asio::const_buffer buf) { return core_->write(buf); }
void KcpSession::close() { core_->close(); }
Addr KcpSession::local_addr() const { return core_->local_addr(); }
Addr KcpSession::remote_addr() const { return core_->remote_addr(); }
Error KcpSession::set_read_deadline(std::optional<TimePoint> t) { return core_->set_deadline(true, t); }
Error KcpSession::set_write_deadline(std::optional<TimePoint> t) { return core_->set_deadline(false, t); }
KcpSession::Stats KcpSession::stats() const { return core_->stats(); }
std::uint32_t KcpSession::conv() const { return core_->conv(); }

namespace {

// mtu must lie in 50..kMaxDatagram. A shard count of 0 turns FEC off, and the sum is capped at 256
// as ReedSolomon requires.
Error check_options(const KcpOptions& o) {
  if (o.mtu < 50 || o.mtu > static_cast<int>(kcp::kMaxDatagram)) return errorf("kcp: mtu %d out of range", o.mtu);
  if (o.data_shards < 0 || o.parity_shards < 0 || o.data_shards + o.parity_shards > 256)
    return errorf("kcp: bad FEC shard counts %d/%d", o.data_shards, o.parity_shards);
  return {};
}

}  // namespace

// The direct-tunnel defaults, but with windows of 128 and 512 segments and 4 MiB socket buffers.
KcpOptions connector_kcp_options() {
  KcpOptions o;
  o.snd_wnd = 128;
  o.rcv_wnd = 512;
  o.read_buffer = 4 * 1024 * 1024;
  o.write_buffer = 4 * 1024 * 1024;
  return o;
}

Result<std::shared_ptr<KcpSession>> new_kcp_session(PacketConnPtr conn, const UdpEndpoint& remote,
                                                    const KcpOptions& opts, bool own_socket) {
  if (auto e = check_options(opts)) return e;
  auto core = std::make_shared<detail::KcpCore>(std::move(conn), remote, opts, own_socket);
  // A standalone session reads its own socket.
  core->start(true);
  return std::make_shared<KcpSession>(std::move(core));
}

Result<StreamPtr> NewKCPConnFromUDP(std::shared_ptr<UdpPacketConn> sock, bool connected, const std::string& remote_addr) {
  auto remote = resolve_udp_addr(remote_addr);
  if (!remote) return remote.error();
  PacketConnPtr conn = sock;
  // A connected socket is wrapped, so its datagrams go to the peer without a destination.
  if (connected) conn = std::make_shared<ConnectedUDPConn>(sock);
  KcpOptions o;  // the defaults are exactly the direct-tunnel settings
  auto s = new_kcp_session(std::move(conn), *remote, o, false);
  if (!s) return s.error();
  return StreamPtr(*s);
}

asio::awaitable<Result<StreamPtr>> dial_kcp(Context ctx, std::string address, KcpOptions opts,
                                            std::string local_ip) {
  if (ctx.done()) co_return ctx.err();
  auto remote = resolve_udp_addr(address);
  if (!remote) co_return remote.error();
  auto ex = co_await asio::this_coro::executor;
  // On a strand of its own, like every UDP socket: closing it then never
  // runs beside the session's use of it.
  asio::any_io_executor sock_ex = asio::make_strand(ex);
  asio::ip::udp::socket sock(sock_ex);
  boost::system::error_code ec;
  sock.open(remote->protocol(), ec);
  if (!ec && !local_ip.empty()) {
    auto local = resolve_udp_addr(join_host_port(local_ip, 0));
    // Binds only when the local address resolves to the same family as the server; otherwise the
    // socket stays unbound.
    if (local && local->protocol() == remote->protocol()) sock.bind(*local, ec);
  }
  if (ec) co_return system_error(ec, format("dial udp %s", address));
  // Buffer sizes are set only when positive.
  if (opts.read_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(opts.read_buffer), ec);
  if (opts.write_buffer > 0) sock.set_option(asio::socket_base::send_buffer_size(opts.write_buffer), ec);
  KcpOptions o = opts;
  std::random_device rd;
  // A random conversation id from random_device.
  o.conv = static_cast<std::uint32_t>(rd());
  auto s = new_kcp_session(std::make_shared<UdpPacketConn>(std::move(sock)), *remote, o, true);
  if (!s) co_return s.error();
  co_return StreamPtr(*s);
}

// ----------------------------------------------------------- KcpListener

struct KcpListener::State {
  std::mutex mu;
  bool closed = false;
  // Keyed by canonical source endpoint. Entries are weak, so the sessions' users set their
  // lifetime, and on_close erases the entry.
  std::map<UdpEndpoint, std::weak_ptr<detail::KcpCore>> sessions;
  std::deque<std::shared_ptr<KcpSession>> backlog;
  Waiter accepters;
  bool own_socket = false;
  Context ctx = Context::background().with_cancel();  // ends the reader
};

namespace {
// Once this many sessions wait for accept(), datagrams from new sources are ignored.
constexpr std::size_t kAcceptBacklog = 128;
}

KcpListener::KcpListener(PacketConnPtr conn, bool own_socket)
    : conn_(std::move(conn)), st_(std::make_shared<State>()) {
  st_->own_socket = own_socket;
}

KcpListener::~KcpListener() { close(); }

Result<std::shared_ptr<KcpListener>> KcpListener::serve(PacketConnPtr conn, const KcpOptions& opts, bool own_socket) {
  if (auto e = check_options(opts)) return e;
  std::shared_ptr<KcpListener> l(new KcpListener(conn, own_socket));
  auto st = l->st_;
  auto body = [](PacketConnPtr conn, std::shared_ptr<State> st, KcpOptions opts, bool own) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kcp::kMaxDatagram);
    for (;;) {
      auto r = co_await conn->read_from(asio::buffer(buf));
      if (r.err) break;
      if (r.n < kcp::kOverhead) continue;
      const auto* p = buf.data();
      const auto from = detail::canonical(r.from);
      // The conversation id (and sequence number) of the first segment, if
      // this datagram carries one in the clear.
      std::uint32_t conv = 0, sn = 0;
      bool has_conv = false;
      const std::uint16_t flag = detail::get16(p + 4);
      // Parity datagrams carry no readable conversation. Data datagrams carry the KCP segment
      // after the 8-byte header, with conv at segment offset 0 and sn at offset 12.
      if (flag == kcp::kFecTypeData || flag == kcp::kFecTypeParity) {
        if (flag == kcp::kFecTypeData && r.n >= kcp::kFecHeaderSizePlus2 + kcp::kOverhead) {
          conv = detail::get32(p + kcp::kFecHeaderSizePlus2);
          sn = detail::get32(p + kcp::kFecHeaderSizePlus2 + 12);
          has_conv = true;
        }
      } else {
        conv = detail::get32(p);
        sn = detail::get32(p + 12);
        has_conv = true;
      }
      std::shared_ptr<detail::KcpCore> core;
      {
        std::lock_guard lk(st->mu);
        // A closed listener stops reading.
        if (st->closed) break;
        auto it = st->sessions.find(from);
        if (it != st->sessions.end()) core = it->second.lock();
      }
      // Datagrams without a readable conversation (parity) go to the existing session whatever its
      // conversation is.
      if (core && has_conv && conv != core->conv()) {
        // A new conversation from the same address replaces the old one
        // only when it starts from the beginning.
        if (sn != 0) continue;
        // close() runs on_close, which takes st->mu to erase the old entry, so that lock is not
        // held here.
        core->close();
        core.reset();
      }
      if (core) {
        core->input(p, r.n);
        continue;
      }
      if (!has_conv) continue;
      std::unique_lock lk(st->mu);
      // A new source is ignored while the backlog is full.
      if (st->backlog.size() >= kAcceptBacklog) continue;
      if (st->sessions.size() >= static_cast<std::size_t>(opts.max_sessions > 0 ? opts.max_sessions : 1)) continue;
      KcpOptions o = opts;
      o.conv = conv;
      // These sessions share the listener's socket and never close it.
      auto c = std::make_shared<detail::KcpCore>(conn, from, o, false);
      std::weak_ptr<State> wst = st;
      // The entry is erased only if it still belongs to this core, or its core is gone, so a
      // replacement session registered for the same address stays.
      c->set_on_close([wst, from, wc = std::weak_ptr<detail::KcpCore>(c)] {
        auto s = wst.lock();
        if (!s) return;
        std::lock_guard lk2(s->mu);
        auto it = s->sessions.find(from);
        if (it != s->sessions.end() && (it->second.expired() || it->second.lock() == wc.lock())) s->sessions.erase(it);
      });
      c->start(false);
      st->sessions[from] = c;
      st->backlog.push_back(std::make_shared<KcpSession>(c));
      st->accepters.notify();
      // The first datagram is fed after the listener lock is dropped. input() takes the core's own
      // mutex.
      lk.unlock();
      c->input(p, r.n);
    }
    // Reached on a read error or close. Accepters wake to see closed.
    std::lock_guard lk(st->mu);
    st->closed = true;
    st->accepters.notify();
    if (own) conn->close();
  };
  // The reader is spawned with st->ctx, so close() can end it by cancelling.
  spawn(asio::make_strand(conn->get_executor()), st->ctx, body(conn, st, opts, own_socket));
  return l;
}

asio::awaitable<Result<StreamPtr>> KcpListener::accept() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(st_->mu);
      // Sessions already queued are handed out first; closed is reported only once the backlog is
      // empty.
      if (!st_->backlog.empty()) {
        auto s = st_->backlog.front();
        st_->backlog.pop_front();
        co_return StreamPtr(s);
      }
      if (st_->closed) co_return errs::closed();
      seen = st_->accepters.epoch();
    }
    if (auto e = co_await st_->accepters.wait(seen)) co_return e;
  }
}

void KcpListener::close() {
  std::deque<std::shared_ptr<KcpSession>> pending;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    st_->accepters.notify();
    // Sessions never accepted leave the backlog here. pending is destroyed as close() returns, and
    // each KcpSession destructor closes its core.
    pending.swap(st_->backlog);
  }
  // Sessions already accepted keep running but hear nothing more, as with
  // the Go listener; the socket closes only if it is ours.
  st_->ctx.cancel();
  if (st_->own_socket) conn_->close();
}

}  // namespace orb::transport
