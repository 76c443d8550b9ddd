// The stream API of QUIC streams: reads and writes touch only the stream's
// buffers under the connection lock and leave the packets to the send
// path; deadlines are timers on the connection's strand.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/format.hpp"
#include "transport/quic/quic_internal.hpp"

namespace orb::transport {

using quic_detail::park;
using State = QuicStream::State;

namespace {

// Bytes written but not yet acknowledged count against kSendBufferLimit. For example, written 100
// and acked 40 leave 60 in use, so the room is the limit minus 60. The >= test returns 0 instead
// of letting the unsigned subtraction wrap once use reaches the limit.
std::uint64_t send_room(const State& st) {
  std::uint64_t used = st.written - st.acked;
  return used >= quic_detail::kSendBufferLimit ? 0 : quic_detail::kSendBufferLimit - used;
}

// Copies into the send blocks at the stream's write offset (under mu).
void append(State& st, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // block_base is the stream offset where blocks[0] starts, so an offset of block_base +
    // kSendBlock + 5 maps to block 1 at position 5.
    std::size_t idx = static_cast<std::size_t>((st.written - st.block_base) / quic_detail::kSendBlock);
    std::size_t pos = static_cast<std::size_t>((st.written - st.block_base) % quic_detail::kSendBlock);
    // Each pass fills at most to the end of a block, so idx can only reach one past the last
    // block. A new block is then added, taking a spare one before allocating.
    if (idx == st.blocks.size()) {
      if (!st.spare.empty()) {
        st.blocks.push_back(std::move(st.spare.back()));
        st.spare.pop_back();
      } else {
        st.blocks.push_back(std::make_unique<std::uint8_t[]>(quic_detail::kSendBlock));
      }
    }
    // A write that crosses a block boundary is split here: the first pass fills the current block
    // and the next pass starts at position 0 of a new one.
    std::size_t k = std::min(n, quic_detail::kSendBlock - pos);
    std::memcpy(st.blocks[idx].get() + pos, p, k);
    st.written += k;
    p += k;
    n -= k;
  }
}

// Idempotent through read_cancelled. Unread bytes are dropped, and because they were never
// reported as consumed, they are credited back to both the stream and the connection flow-control
// windows. For example, with rbuf of 100 bytes and rpos 30, the windows grow by 70.
void cancel_read_locked(QuicConnection::Impl& c, State& st, std::uint64_t code) {
  if (st.read_cancelled) return;
  st.read_cancelled = true;
  std::size_t discarded = st.rbuf.size() - st.rpos;
  st.rbuf.clear();
  st.rpos = 0;
  // Once the stream is gone or the connection is dead, no ngtcp2 call is made. Only the waiting
  // readers are woken.
  if (!st.gone && !c.dead) {
    if (discarded > 0) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, discarded);
      ngtcp2_conn_extend_max_offset(c.conn, discarded);
    }
    // STOP_SENDING is sent only while the peer's side is still open, that is, when neither a FIN
    // nor a read error has ended it.
    if (!st.fin_received && !st.read_err) ngtcp2_conn_shutdown_stream_read(c.conn, st.id, code);
    c.schedule_write_locked();
  }
  // Wakes any read_some parked on this stream, so it sees read_cancelled and returns the closed
  // error.
  st.readers.notify();
}

// Idempotent through write_closed. Waiting writers are woken first, so they fail with the closed
// error. When the stream is still live, fin_requested and enqueuing let the send path emit FIN
// after the data already buffered. The shared_ptr is needed because enqueue_locked takes it.
void close_write_locked(QuicConnection::Impl& c, const std::shared_ptr<State>& st) {
  if (st->write_closed) return;
  st->write_closed = true;
  st->writers.notify();
  if (st->write_err || st->gone || c.dead) return;
  st->fin_requested = true;
  c.enqueue_locked(st);
  c.schedule_write_locked();
}

// Arms the read or write deadline of a stream on the connection's strand.
Error arm_deadline(const QuicConnectionPtr& conn, const std::shared_ptr<State>& st, bool read,
                   std::optional<TimePoint> t) {
  auto& c = conn->impl();
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(c.mu);
    auto& g = read ? st->rd_gen : st->wr_gen;
    auto& expired = read ? st->rd_expired : st->wr_expired;
    // Every call bumps the generation. A timer callback that finds a different generation does
    // nothing, so a timer from an earlier call can never expire a later deadline.
    gen = ++g;
    expired = false;
    // has_timers tells close() that a strand hop is needed to cancel the timers.
    if (t) st->has_timers = true;
    // A deadline that has already passed expires at once under the lock, with no timer. Waiters
    // are woken so they return io_timeout.
    if (t && *t <= SteadyClock::now()) {
      expired = true;
      (read ? st->readers : st->writers).notify();
      t.reset();  // still cancel an armed timer below
    }
  }
  // The timer objects are created, set and cancelled only on the connection's strand. The expired
  // flags and waiter lists are touched only under mu.
  asio::post(c.strand, [conn, st, read, t, gen] {
    auto& timer = read ? st->rd_timer : st->wr_timer;
    // A cleared deadline, or one that expired immediately above, only cancels a pending wait. Its
    // callback then gets an error and returns.
    if (!t) {
      if (timer) timer->cancel();
      return;
    }
    // The timer is created lazily on first use and then reused. expires_at cancels any earlier
    // wait on it.
    if (!timer) timer = std::make_unique<asio::steady_timer>(conn->impl().strand);
    timer->expires_at(*t);
    timer->async_wait([conn, st, read, gen](const boost::system::error_code& ec) {
      // A cancelled or replaced wait arrives here with an error code and leaves the expired flag
      // untouched.
      if (ec) return;
      auto& ci = conn->impl();
      std::lock_guard lk(ci.mu);
      if ((read ? st->rd_gen : st->wr_gen) != gen) return;
      (read ? st->rd_expired : st->wr_expired) = true;
      (read ? st->readers : st->writers).notify();
    });
  });
  return {};
}

}  // namespace

QuicStream::QuicStream(QuicConnectionPtr conn, std::shared_ptr<State> st) : conn_(std::move(conn)), st_(std::move(st)) {}

// Dropping the stream closes both directions, so the peer gets FIN and, while its side is still
// open, STOP_SENDING with code 0.
QuicStream::~QuicStream() { close(); }

std::int64_t QuicStream::id() const { return st_->id; }
asio::any_io_executor QuicStream::get_executor() { return conn_->get_executor(); }
Addr QuicStream::local_addr() const { return conn_->local_addr(); }
Addr QuicStream::remote_addr() const { return conn_->remote_addr(); }

asio::awaitable<IoResult> QuicStream::read_some(asio::mutable_buffer buf) {
  // A zero-length read succeeds at once without looking at the stream's state.
  if (buf.size() == 0) co_return IoResult{};
  auto& c = conn_->impl();
  State* st = st_.get();
  // Must stay true in every case the loop below returns on; otherwise park would not wake for that
  // case.
  const auto ready = [&c, st] {
    return st->closed || st->read_cancelled || st->rd_expired || st->read_err || st->rpos < st->rbuf.size() ||
           st->fin_received || c.dead;
  };
  for (;;) {
    {
      std::lock_guard lk(c.mu);
      // Check order matters. Closed or cancelled wins over a timeout, and a timeout over a read
      // error. A read error is reported even while data is still buffered, but buffered data is
      // returned before FIN turns into eof.
      if (st->closed || st->read_cancelled) co_return IoResult{0, errs::closed()};
      if (st->rd_expired) co_return IoResult{0, errs::io_timeout()};
      if (st->read_err) co_return IoResult{0, st->read_err};
      if (st->rpos < st->rbuf.size()) {
        std::size_t n = std::min(buf.size(), st->rbuf.size() - st->rpos);
        std::memcpy(buf.data(), st->rbuf.data() + st->rpos, n);
        st->rpos += n;
        // Resets the buffer once it is drained, so rbuf does not grow without bound across reads.
        if (st->rpos == st->rbuf.size()) {
          st->rbuf.clear();
          st->rpos = 0;
        }
        // Reports the n bytes taken, which lets the connection extend the peer's flow-control
        // credit.
        c.consumed_locked(*st, n);
        co_return IoResult{n, {}};
      }
      if (st->fin_received) co_return IoResult{0, errs::eof()};
      if (c.dead) co_return IoResult{0, c.conn_error_locked()};
    }
    // Waits until ready() holds, then loops to re-check under the lock. An error from park is
    // returned as is.
    if (auto e = co_await park(c.mu, st->readers, ready)) co_return IoResult{0, e};
  }
}

// Writes the whole buffer in pieces bounded by the send room and returns how much was buffered
// together with any error. For example, 10 bytes with 4 bytes of room append 4, enqueue the
// stream, then park until acknowledgements free room for the other 6.
asio::awaitable<IoResult> QuicStream::write(asio::const_buffer buf) {
  auto& c = conn_->impl();
  // A reference to st_ is used because enqueue_locked needs the shared_ptr itself.
  const std::shared_ptr<State>& st = st_;
  const auto ready = [&c, p = st_.get()] {
    return p->closed || p->write_closed || p->write_err || c.dead || p->wr_expired || p->gone || send_room(*p) > 0;
  };
  const auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    {
      std::lock_guard lk(c.mu);
      if (st->closed || st->write_closed) co_return IoResult{done, errs::closed()};
      if (st->write_err) co_return IoResult{done, st->write_err};
      if (c.dead) co_return IoResult{done, c.conn_error_locked()};
      if (st->wr_expired) co_return IoResult{done, errs::io_timeout()};
      if (st->gone) co_return IoResult{done, errorf("quic: stream %d closed", st->id)};
      std::uint64_t room = send_room(*st);
      if (room > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, buf.size() - done));
        append(*st, p + done, n);
        done += n;
        c.enqueue_locked(st);
        c.schedule_write_locked();
        // Loops back to take the lock again, so a buffer larger than the room is appended in
        // several pieces.
        continue;
      }
    }
    if (auto e = co_await park(c.mu, st->writers, ready)) co_return IoResult{done, e};
  }
  co_return IoResult{done, {}};
}

Error QuicStream::close_write() {
  auto& c = conn_->impl();
  std::lock_guard lk(c.mu);
  // After close() this reports closed. Otherwise repeated calls succeed and do nothing more.
  if (st_->closed) return errs::closed();
  close_write_locked(c, st_);
  return {};
}

void QuicStream::cancel_read(std::uint64_t code) {
  auto& c = conn_->impl();
  std::lock_guard lk(c.mu);
  cancel_read_locked(c, *st_, code);
}

void QuicStream::cancel_write(std::uint64_t code) {
  auto& c = conn_->impl();
  std::lock_guard lk(c.mu);
  auto& st = *st_;
  // Nothing is left to do once writing has ended with a FIN sent or an error recorded.
  if (st.write_closed && (st.fin_sent || st.write_err)) return;
  st.write_closed = true;
  // The error makes any later write fail with closed. An error set earlier, for example by the
  // peer, is kept.
  if (!st.write_err) st.write_err = errs::closed();
  // A RESET_STREAM is sent only if FIN has not gone out yet.
  if (!st.gone && !c.dead && !st.fin_sent) {
    ngtcp2_conn_shutdown_stream_write(c.conn, st.id, code);
    c.schedule_write_locked();
  }
  st.writers.notify();
}

void QuicStream::close() {
  auto& c = conn_->impl();
  {
    std::lock_guard lk(c.mu);
    // Idempotent. Reading is cancelled with code 0 and FIN is requested before closed is set.
    if (st_->closed) return;
    cancel_read_locked(c, *st_, 0);
    close_write_locked(c, st_);
    st_->closed = true;
    st_->readers.notify();
    st_->writers.notify();
    // A stream that never had a deadline set needs no hop to the strand.
    if (!st_->has_timers) return;
  }
  // Pending deadline timers would keep the stream alive until they fire.
  asio::post(c.strand, [st = st_] {
    if (st->rd_timer) st->rd_timer->cancel();
    if (st->wr_timer) st->wr_timer->cancel();
  });
}

Error QuicStream::set_read_deadline(std::optional<TimePoint> t) { return arm_deadline(conn_, st_, true, t); }
Error QuicStream::set_write_deadline(std::optional<TimePoint> t) { return arm_deadline(conn_, st_, false, t); }

// ---------------------------------------------------------------- as a connection

namespace {

// Exposes a QuicStream as a generic Stream. It also holds the connection so that the addresses can
// be taken from it.
class QuicNetConn final : public Stream {
 public:
  QuicNetConn(QuicStreamPtr s, QuicConnectionPtr c) : s_(std::move(s)), c_(std::move(c)) {}
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override { return s_->read_some(b); }
  asio::awaitable<IoResult> write(asio::const_buffer b) override { return s_->write(b); }
  // STOP_SENDING with code 0 for what the peer still sends, FIN after
  // what we wrote.
  void close() override { s_->close(); }
  Error close_write() override { return s_->close_write(); }
  // Without a connection, the addresses fall back to an empty "tcp" address.
  Addr local_addr() const override { return c_ ? c_->local_addr() : Addr{"tcp", ""}; }
  Addr remote_addr() const override { return c_ ? c_->remote_addr() : Addr{"tcp", ""}; }
  Error set_read_deadline(std::optional<TimePoint> t) override { return s_->set_read_deadline(t); }
  Error set_write_deadline(std::optional<TimePoint> t) override { return s_->set_write_deadline(t); }

 private:
  QuicStreamPtr s_;
  QuicConnectionPtr c_;
};

}  // namespace

StreamPtr QuicStreamToNetConn(QuicStreamPtr stream, QuicConnectionPtr conn) {
  return std::make_shared<QuicNetConn>(std::move(stream), std::move(conn));
}

}  // namespace orb::transport
