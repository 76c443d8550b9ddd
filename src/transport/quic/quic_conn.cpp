// The QUIC connection state machine on ngtcp2: callbacks, the receive
// loop, the send path, the expiry timer, dialling and the listener.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "layer/adapters.hpp"
#include "transport/quic/quic_internal.hpp"
#include "transport/tls_config.hpp"

namespace orb::transport {

using quic_detail::park;
using State = QuicStream::State;

namespace {

// Size of one packet slot. It is the largest packet ngtcp2 may write and also the size of the
// close-packet buffer.
constexpr std::size_t kMaxPacket = 1500;
// Number of packets one send pass produces at most. The writer's buffer holds kBatch slots of
// kMaxPacket, which is 24000 bytes.
constexpr std::size_t kBatch = 16;
// Length of our source connection IDs. The listener decodes short-header destination IDs with this
// length.
constexpr std::size_t kScidLen = 16;
// Flow-control windows, used both as ngtcp2's auto-tuning ceilings and as the initial limits we
// grant the peer: 6 MiB per stream, 15 MiB per connection.
constexpr std::uint64_t kStreamWindow = 6 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 15 * 1024 * 1024;

// Steady-clock nanoseconds. to_time_point converts ngtcp2 deadlines back on the same base.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

ngtcp2_duration to_ngtcp2(Duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// ngtcp2 hands back the Impl pointer that was given as user data when the connection was created.
QuicConnection::Impl* impl_of(void* user_data) { return static_cast<QuicConnection::Impl*>(user_data); }

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string close_error_text(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string kind;
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      kind = format("application error 0x%x", cc.error_code);
      break;
    default:
      // Transport codes 0x100..0x1ff are crypto errors that carry a TLS alert in the low byte; for
      // example, 0x12a gives alert 0x2a.
      if (cc.error_code >= 0x100 && cc.error_code < 0x200) {
        kind = format("tls alert %s", quic_detail::alert_name(static_cast<std::uint8_t>(cc.error_code - 0x100)));
      } else {
        kind = format("transport error 0x%x", cc.error_code);
      }
  }
  if (!reason.empty()) kind += ": " + reason;
  return kind;
}

// ---------------------------------------------------------------- callbacks

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = impl_of(ud);
  gnutls_datum_t sel{};
  // The ALPN selected during the handshake becomes the connection's alpn().
  if (gnutls_alpn_get_selected_protocol(c->tls, &sel) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(sel.data), sel.size);
  }
  c->handshake_done = true;
  c->handshake_waiters.notify();
  // For connections created by the listener, this hook moves the connection from pending to ready.
  if (c->on_handshake) c->on_handshake();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = impl_of(ud);
  auto it = c->streams.find(id);
  // The data of an unknown or read-cancelled stream is dropped. Its credit is returned at once so
  // the peer's windows do not shrink for good.
  if (it == c->streams.end() || it->second->read_cancelled) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto& st = *it->second;
  if (len > 0) {
    // Drop what the reader consumed once it is half the buffer, so a
    // reader that never quite drains it does not grow it without bound.
    if (st.rpos > 0 && st.rpos * 2 >= st.rbuf.size()) {
      st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos));
      st.rpos = 0;
    }
    st.rbuf.insert(st.rbuf.end(), data, data + len);
  }
  // A FIN may come with no data, which is why this lies outside the length check.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.fin_received = true;
  // Readers are woken for both data and FIN.
  st.readers.notify();
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = impl_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  // The acknowledged offset only moves forward.
  st.acked = std::max(st.acked, offset + len);
  // A front block is freed once all of it is acknowledged, and up to two spares are kept for
  // reuse. For example, when acked reaches block_base plus two blocks, two blocks go and
  // block_base moves forward by two blocks.
  while (!st.blocks.empty() && st.acked >= st.block_base + quic_detail::kSendBlock) {
    if (st.spare.size() < 2) st.spare.push_back(std::move(st.blocks.front()));
    st.blocks.pop_front();
    st.block_base += quic_detail::kSendBlock;
  }
  // Freed room wakes writers waiting for space in the send buffer.
  st.writers.notify();
  return 0;
}

// ngtcp2 reports streams opened by the peer here; only bidirectional ones are tracked and queued
// for accept_stream.
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = impl_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<State>();
  st->id = id;
  c->streams.emplace(id, st);
  c->accept_queue.push_back(st);
  c->accept_waiters.notify();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = impl_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    auto st = it->second;
    st->gone = true;
    // An end without FIN becomes a read error, unless a read error is already set or reading was
    // cancelled. The error says "reset" when the peer set an application code.
    if (!st->fin_received && !st->read_err && !st->read_cancelled) {
      st->read_err = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                         ? errorf("quic: stream %d reset by peer (error code %d)", id, code)
                         : errorf("quic: stream %d closed", id);
    }
    // Writing fails if data was written but not yet acknowledged, or if a FIN was asked for but
    // not sent.
    if (!st->write_err && (st->acked < st->written || (st->fin_requested && !st->fin_sent))) {
      st->write_err = errorf("quic: stream %d closed before its data was delivered", id);
    }
    st->readers.notify();
    st->writers.notify();
    // The map entry goes away, but open QuicStream handles keep the State and now see the errors
    // set above.
    c->streams.erase(it);
  }
  // The peer may open another stream in place of this one.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = impl_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  // A reset affects only the receiving side; a read error already set is kept.
  if (!st.read_err) st.read_err = errorf("quic: stream %d reset by peer (error code %d)", id, code);
  st.readers.notify();
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  // More stream credit from the peer wakes open_stream callers that are waiting on the limit.
  impl_of(ud)->open_waiters.notify();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = impl_of(ud);
  auto it = c->streams.find(id);
  // This covers stream-level credit only. Streams blocked by the connection window are retried in
  // feed.
  if (it != c->streams.end() && it->second->blocked) {
    it->second->blocked = false;
    c->enqueue_locked(it->second);
  }
  return 0;
}

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// A fresh random ID of the requested length, with a random reset token. It is recorded in `cids`
// so on_dead can later remove every ID from the listener's map.
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  random_bytes(buf, cidlen);
  ngtcp2_cid_init(cid, buf, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto* c = impl_of(ud);
  c->cids.push_back(*cid);
  // For connections created by the listener, the hook maps the new ID to this connection.
  if (c->on_cid_added) c->on_cid_added(*cid);
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = impl_of(ud);
  // The ID stays in `cids`; only the listener hook is told.
  if (c->on_cid_removed) c->on_cid_removed(*cid);
  return 0;
}

// Lets the ngtcp2 crypto helpers find the ngtcp2 connection from the TLS session.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return impl_of(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // A server decodes the client's first Initial; a client creates its Initial and handles Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  return cb;
}

// Initial timestamp, window ceilings and handshake timeout come from the configuration or the
// constants above.
void fill_settings(ngtcp2_settings& s, const QuicSettings& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = kConnWindow;
  s.max_stream_window = kStreamWindow;
  s.handshake_timeout = to_ngtcp2(cfg.handshake_timeout);
  // Punched paths are not probed: packets keep the default size.
  s.no_pmtud = 1;
}

// Unidirectional streams are refused entirely: no credit and no stream count. Bidirectional
// streams get the full windows in both directions.
void fill_params(ngtcp2_transport_params& p, const QuicSettings& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  // How many bidirectional streams the peer may open; cb_stream_close then tops this up one at a
  // time.
  p.initial_max_streams_bidi = cfg.max_incoming_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = to_ngtcp2(cfg.max_idle_timeout);
}

// Our own sockets are also used directly, in non-blocking mode, from the
// connection's strand: a datagram the kernel takes (or has) at once then
// costs no round through the executor.
bool try_send(UdpPacketConn& u, const std::uint8_t* p, std::size_t n, const UdpEndpoint& to) {
  boost::system::error_code ec;
  // A connected socket must use send; an unconnected one needs the explicit destination.
  if (u.connected()) {
    u.socket().send(asio::buffer(p, n), 0, ec);
  } else {
    u.socket().send_to(asio::buffer(p, n), to, 0, ec);
  }
  // Other failures count as loss; QUIC recovers.
  return ec != asio::error::would_block && ec != asio::error::try_again;
}

std::size_t try_receive(UdpPacketConn& u, std::vector<std::uint8_t>& buf, UdpEndpoint& from) {
  boost::system::error_code ec;
  std::size_t n = u.socket().receive_from(asio::buffer(buf), from, 0, ec);
  // Any error, including would_block, yields 0, and 0 ends the caller's drain loop.
  return ec ? 0 : n;
}

std::shared_ptr<UdpPacketConn> direct_socket(std::shared_ptr<UdpPacketConn> u) {
  boost::system::error_code ec;
  u->socket().non_blocking(true, ec);
  // Returns null when non-blocking mode cannot be set; callers then use only the packet
  // connection's interface.
  return ec ? nullptr : u;
}

Result<UdpEndpoint> endpoint_of(const Addr& a) {
  // An empty local address cannot give ngtcp2 a path, so it is rejected.
  if (a.address.empty()) return make_error("quic: packet connection has no local address");
  return resolve_udp_addr(a.address);
}

}  // namespace

// ---------------------------------------------------------------- Impl

QuicConnection::Impl::Impl(asio::strand<asio::any_io_executor> st, PacketConnPtr p, bool owns, bool srv,
                           const QuicSettings& s)
    : strand(std::move(st)), pc(std::move(p)), owns_pc(owns), server(srv), settings(s), timer(strand) {
  // No deadline yet: timer_loop waits until rearm_locked brings the timer forward.
  timer.expires_at(TimePoint::max());
  conn_ref.get_conn = get_conn;
  // `conn_ref` is the link the crypto callbacks use to reach this Impl through get_conn.
  conn_ref.user_data = this;
}

QuicConnection::Impl::~Impl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// A connection closed locally has no stored cause and reports errs::closed().
Error QuicConnection::Impl::conn_error_locked() const { return err ? err : errs::closed(); }

void QuicConnection::Impl::schedule_write_locked() {
  // The flag is what writer_loop's wait checks. Notifying alone would not wake a writer that is
  // between two checks.
  want_write = true;
  writer_wake.notify();
}

void QuicConnection::Impl::enqueue_locked(const std::shared_ptr<State>& st) {
  // A stream sits in send_queue at most once. Blocked streams wait in `blocked`, and gone streams
  // are never queued.
  if (st->queued || st->blocked || st->gone) return;
  st->queued = true;
  send_queue.push_back(st);
}

void QuicConnection::Impl::consumed_locked(State& st, std::size_t n) {
  // Nothing is credited after the stream closed or the connection died.
  if (st.gone || dead) return;
  ngtcp2_conn_extend_max_stream_offset(conn, st.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  st.unreported += n;
  // Window updates go out once enough was read or the reader drained the
  // buffer (the peer may be waiting for exactly that credit).
  if (st.unreported >= 64 * 1024 || st.rpos == st.rbuf.size()) {
    st.unreported = 0;
    schedule_write_locked();
  }
}

namespace {
TimePoint to_time_point(ngtcp2_tstamp t) {
  // ngtcp2 uses UINT64_MAX for "no expiry", which maps to a timer that never fires.
  if (t == UINT64_MAX) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t)));
}
}  // namespace

void QuicConnection::Impl::rearm_locked() {
  if (dead) return;
  // The expiry moves with nearly every packet, mostly later. Moving the
  // timer costs a system call each time, so it is only ever brought
  // forward; a timer that fires early is set again to the current expiry.
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  // `armed` holds the deadline the timer is set to. Example: armed at 5 ms and a new expiry of 8
  // ms leaves the timer alone; when it fires at 5 ms, timer_loop sets it to 8 ms.
  if (exp >= armed) return;
  armed = exp;
  timer.expires_at(to_time_point(exp));
}

void QuicConnection::Impl::fail_locked(Error e) {
  // Only the first failure is kept, and later calls do nothing.
  if (dead) return;
  dead = true;
  err = std::move(e);
  open_waiters.notify();
  accept_waiters.notify();
  handshake_waiters.notify();
  writer_wake.notify();
  // Every stream is woken so that pending reads and writes see `dead`; streams still waiting in
  // accept_queue are woken too.
  for (auto& [id, st] : streams) {
    st->readers.notify();
    st->writers.notify();
  }
  for (auto& st : accept_queue) {
    st->readers.notify();
    st->writers.notify();
  }
  // The listener hook removes the connection's IDs and releases it if it was never accepted.
  if (on_dead) on_dead();
  closed_event.set();
  // Socket, timer and receive loop are torn down on the strand, after the
  // closing packet (if any) went out.
  auto keep = weak_from_this().lock();
  // When no shared owner is left the Impl is being destroyed, and teardown has nothing to keep
  // alive.
  if (!keep) return;
  // Posted: co_spawn on the strand we may be running on would start the
  // coroutine right here, under the lock.
  asio::post(strand, [keep] { asio::co_spawn(keep->strand, teardown(keep), asio::detached); });
}

asio::awaitable<void> QuicConnection::Impl::teardown(std::shared_ptr<Impl> k) {
  auto& c = *k;
  std::vector<std::uint8_t> pkt;
  {
    std::lock_guard lk(c.mu);
    pkt.swap(c.close_pkt);
  }
  // The close packet is prepared by whoever failed the connection under the lock, and is sent here
  // once, through the packet connection's interface.
  if (!pkt.empty()) co_await c.pc->write_to(asio::buffer(pkt), c.remote_ep);
  c.timer.cancel();
  // Stops reader_loop through the cancellation slot it was spawned with; connections without their
  // own reader ignore this.
  c.reader_cancel.emit(asio::cancellation_type::terminal);
  // A packet connection that was passed in, such as a punched socket, stays open.
  if (c.owns_pc) c.pc->close();
}

void QuicConnection::Impl::feed(const std::uint8_t* data, std::size_t n, const UdpEndpoint& from) {
  std::lock_guard lk(mu);
  if (dead) return;
  if (from != remote_ep) return;  // stray datagram on a shared or punched socket
  ngtcp2_pkt_info pi{};
  // ngtcp2 calls back into this Impl from here, while `mu` is held.
  int rv = ngtcp2_conn_read_pkt(conn, &ps.path, &pi, data, n, now_ts());
  if (rv == 0) {
    // Any packet may carry MAX_DATA or MAX_STREAM_DATA: retry blocked
    // streams (there is no callback for the connection-level window).
    for (auto& st : blocked) {
      if (st->blocked) {
        st->blocked = false;
        enqueue_locked(st);
      }
    }
    blocked.clear();
    // Each packet may need an answer, such as an ACK, so a send pass is always asked for.
    schedule_write_locked();
    rearm_locked();
    return;
  }
  // The peer sent CONNECTION_CLOSE; its code and reason go into the error.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    fail_locked(errorf("quic: peer closed the connection: %s", close_error_text(cc)));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_DISCARD_PKT) {
    // A dropped connection ends without a close packet; a discarded packet is simply ignored.
    if (rv == NGTCP2_ERR_DROP_CONN) fail_locked(make_error("quic: connection dropped"));
    return;
  }
  // A fatal error: tell the peer why, then end.
  ngtcp2_connection_close_error cc{};
  Error e;
  // On a TLS failure the close carries the TLS alert, and the error text describes it.
  if (rv == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    e = errorf("quic: %s", quic_detail::tls_failure_text(tls, alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    e = errorf("quic: %s", ngtcp2_strerror(rv));
  }
  // The packet is only built here; teardown sends it after fail_locked.
  close_pkt.resize(kMaxPacket);
  ngtcp2_ssize w =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(), &cc, now_ts());
  close_pkt.resize(w > 0 ? static_cast<std::size_t>(w) : 0);
  fail_locked(e);
}

namespace {

// Fills `batch` with up to kBatch packets; returns how many (under mu).
std::size_t produce_packets(QuicConnection::Impl& c, std::vector<std::uint8_t>& batch, std::vector<std::size_t>& lens) {
  lens.clear();
  auto ts = now_ts();
  ngtcp2_pkt_info pi{};
  // Each pass of this loop fills one packet slot.
  while (lens.size() < kBatch && !c.dead) {
    std::uint8_t* dest = batch.data() + lens.size() * kMaxPacket;
    ngtcp2_ssize nwrite = 0;
    for (;;) {
      std::shared_ptr<State> st;
      // Streams at the front with nothing to send, or that are gone or blocked, leave the queue
      // and lose their queued mark.
      while (!c.send_queue.empty()) {
        auto& f = c.send_queue.front();
        bool has = f->sent < f->written || (f->fin_requested && !f->fin_sent);
        if (has && !f->gone && !f->blocked) {
          st = f;
          break;
        }
        f->queued = false;
        c.send_queue.pop_front();
      }
      ngtcp2_vec vec[16];
      std::size_t nvec = 0;
      // MORE lets ngtcp2 add data of further streams to the same packet by returning WRITE_MORE.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t id = -1;
      if (st) {
        id = st->id;
        std::uint64_t off = st->sent;
        // Written data lies in blocks of kSendBlock bytes starting at block_base. Example: with
        // block_base 0 and `sent` one and a half blocks in, `bi` is 1 and `pos` is half a block.
        // At most 16 pieces are offered.
        while (off < st->written && nvec < 16) {
          std::size_t bi = static_cast<std::size_t>((off - st->block_base) / quic_detail::kSendBlock);
          std::size_t pos = static_cast<std::size_t>((off - st->block_base) % quic_detail::kSendBlock);
          std::size_t len = static_cast<std::size_t>(
              std::min<std::uint64_t>(quic_detail::kSendBlock - pos, st->written - off));
          vec[nvec++] = ngtcp2_vec{st->blocks[bi].get() + pos, len};
          off += len;
        }
        // FIN is set only when every written byte was offered in this call.
        if (st->fin_requested && off == st->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        // With no stream to send, the call still produces ACKs and control frames.
        flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      }
      ngtcp2_ssize pdatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(c.conn, &c.ps.path, &pi, dest, kMaxPacket, &pdatalen, flags, id,
                                         nvec ? vec : nullptr, nvec, ts);
      // `pdatalen` is how many stream bytes ngtcp2 took; FIN counts as sent only if all the data
      // went too.
      if (st && pdatalen >= 0) {
        st->sent += static_cast<std::uint64_t>(pdatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->fin_sent = true;
      }
      if (st && (nwrite >= 0 || nwrite == NGTCP2_ERR_WRITE_MORE)) {
        // Round robin: a stream with more to send goes to the back.
        c.send_queue.pop_front();
        bool more = st->sent < st->written || (st->fin_requested && !st->fin_sent);
        if (more) {
          c.send_queue.push_back(st);
        } else {
          st->queued = false;
        }
      }
      // The packet still has room, so the loop fills the same slot from the next stream.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream is out of credit. It waits in `blocked` until feed or
        // cb_extend_max_stream_data queues it again.
        st->blocked = true;
        st->queued = false;
        c.send_queue.pop_front();
        c.blocked.push_back(st);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // ngtcp2 answered the peer's STOP_SENDING with RESET_STREAM: what
        // is still buffered will never be delivered.
        if (!st->write_err) st->write_err = errorf("quic: stream %d: peer stopped reading", st->id);
        st->writers.notify();
        st->queued = false;
        c.send_queue.pop_front();
        continue;
      }
      // Reached with a finished packet or with an error handled below.
      break;
    }
    if (nwrite < 0) {
      // Closing and draining are not new failures: whatever closed the connection already recorded
      // its error.
      if (nwrite == NGTCP2_ERR_DRAINING || nwrite == NGTCP2_ERR_CLOSING) break;
      ngtcp2_connection_close_error cc{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
      c.close_pkt.resize(kMaxPacket);
      auto w = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, c.close_pkt.data(), kMaxPacket, &cc, ts);
      c.close_pkt.resize(w > 0 ? static_cast<std::size_t>(w) : 0);
      c.fail_locked(errorf("quic: %s", ngtcp2_strerror(static_cast<int>(nwrite))));
      break;
    }
    // Zero means nothing is left to send.
    if (nwrite == 0) break;
    lens.push_back(static_cast<std::size_t>(nwrite));
  }
  if (!c.dead) {
    // Tells ngtcp2 the transmit time of this pass and sets the timer to the new expiry.
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    c.rearm_locked();
  }
  return lens.size();
}

asio::awaitable<void> writer_loop(std::shared_ptr<QuicConnection::Impl> self) {
  auto& c = *self;
  std::vector<std::uint8_t> batch(kBatch * kMaxPacket);
  std::vector<std::size_t> lens;
  lens.reserve(kBatch);
  // A set `want_write` survives a wake-up the writer misses, and `dead` lets the loop end.
  const auto ready = [&c] { return c.want_write || c.dead; };
  for (;;) {
    // A cancelled wait falls through to the check below, like a wake-up.
    (void)co_await park(c.mu, c.writer_wake, ready);
    std::size_t n = 0;
    {
      std::lock_guard lk(c.mu);
      // teardown sends the close packet; the writer only stops.
      if (c.dead) co_return;
      c.want_write = false;
      n = produce_packets(c, batch, lens);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* pkt = batch.data() + i * kMaxPacket;
      // Datagrams go straight to our own socket when the kernel takes them; otherwise they fall
      // back to the asynchronous write.
      if (c.udp && try_send(*c.udp, pkt, lens[i], c.remote_ep)) continue;
      auto r = co_await c.pc->write_to(asio::buffer(pkt, lens[i]), c.remote_ep);
      // A closed or cancelled packet connection ends the batch, and the next wait then sees
      // `dead`.
      if (r.err && (is(r.err, errs::closed()) || is_canceled(r.err))) break;
      // Other send failures (a full socket buffer, an ICMP error) count
      // as loss; QUIC recovers.
    }
    // A full batch may have left packets behind, so the loop runs again without waiting for a
    // wake-up.
    if (n == kBatch) {
      std::lock_guard lk(c.mu);
      c.want_write = true;  // there may be more
    }
  }
}

asio::awaitable<void> timer_loop(std::shared_ptr<QuicConnection::Impl> self) {
  auto& c = *self;
  for (;;) {
    boost::system::error_code ec;
    co_await c.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lk(c.mu);
    if (c.dead) co_return;
    // Moving or cancelling the timer ends the pending wait with an error, which is not an expiry.
    if (ec) continue;  // re-armed
    auto ts = now_ts();
    auto exp = ngtcp2_conn_get_expiry(c.conn);
    // The timer was only ever brought forward, so it may fire before the real expiry; it is then
    // set to that expiry.
    if (ts < exp) {
      c.armed = exp;
      c.timer.expires_at(to_time_point(exp));
      continue;
    }
    int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
    // The send path re-arms after it wrote what the expiry asked for.
    c.armed = UINT64_MAX;
    c.timer.expires_at(TimePoint::max());
    if (rv == 0) {
      c.schedule_write_locked();
      continue;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      c.fail_locked(make_error("quic: idle timeout: no recent network activity"));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      c.fail_locked(make_error("quic: handshake timeout"));
    } else {
      c.fail_locked(errorf("quic: %s", ngtcp2_strerror(rv)));
    }
    co_return;
  }
}

asio::awaitable<void> reader_loop(std::shared_ptr<QuicConnection::Impl> self) {
  auto& c = *self;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await c.pc->read_from(asio::buffer(buf));
    if (r.err) {
      std::lock_guard lk(c.mu);
      if (c.dead) co_return;
      // Before the handshake a refused port is an answer; later an ICMP
      // error is only a lost packet.
      if (is(r.err, errs::closed()) || is_canceled(r.err) || !c.handshake_done) {
        c.fail_locked(errorf("quic: %w", r.err));
        co_return;
      }
      continue;
    }
    // feed takes `mu` itself, so it is called without the lock held.
    c.feed(buf.data(), r.n, r.from);
    // Take what else is queued before the send path runs, so one pass
    // answers many datagrams.
    if (c.udp) {
      UdpEndpoint from;
      // Up to 64 datagrams already queued are read without waiting, so the send pass that follows
      // answers them all.
      for (int i = 0; i < 64; ++i) {
        std::size_t n = try_receive(*c.udp, buf, from);
        if (n == 0) break;
        c.feed(buf.data(), n, from);
      }
    }
    // Checked after each round, so a connection that died during feed stops reading.
    std::lock_guard lk(c.mu);
    if (c.dead) co_return;
  }
}

}  // namespace

void QuicConnection::Impl::start() {
  // Each coroutine holds a shared Impl, which keeps it alive until the coroutine ends.
  auto keep = shared_from_this();
  asio::co_spawn(strand, writer_loop(keep), asio::detached);
  asio::co_spawn(strand, timer_loop(keep), asio::detached);
  // Connections created by the listener do not read; the listener's loop feeds them.
  if (run_reader) {
    asio::co_spawn(strand, reader_loop(keep), asio::bind_cancellation_slot(reader_cancel.slot(), asio::detached));
  }
  std::lock_guard lk(mu);
  if (settings.keepalive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, to_ngtcp2(settings.keepalive_period));
  }
  // The first pass sends the client's Initial, or the server's answer to the Initial that was fed.
  schedule_write_locked();
}

// ---------------------------------------------------------------- QuicConnection

QuicConnection::QuicConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// With the handle gone, the connection ends with application code 0.
QuicConnection::~QuicConnection() { close(0, ""); }

Error QuicConnection::err() const {
  std::lock_guard lk(impl_->mu);
  // While the connection is open the result is no error, even if a close is pending.
  return impl_->dead ? impl_->conn_error_locked() : Error{};
}

asio::awaitable<void> QuicConnection::wait_closed() const { (void)co_await impl_->closed_event.wait(); }

Addr QuicConnection::local_addr() const { return impl_->local_addr; }
Addr QuicConnection::remote_addr() const { return impl_->remote_addr; }
std::string QuicConnection::alpn() const {
  std::lock_guard lk(impl_->mu);
  return impl_->alpn;
}
asio::any_io_executor QuicConnection::get_executor() const { return impl_->strand; }

void QuicConnection::close(std::uint64_t code, const std::string& reason) {
  std::lock_guard lk(impl_->mu);
  impl_->close_locked(code, reason);
}

void QuicConnection::Impl::close_locked(std::uint64_t code, const std::string& reason) {
  auto& c = *this;
  if (c.dead) return;
  // A connection that is already closing or draining must not send another CONNECTION_CLOSE, so
  // `close_pkt` is left as it is.
  if (!ngtcp2_conn_is_in_closing_period(c.conn) && !ngtcp2_conn_is_in_draining_period(c.conn)) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_pkt_info pi{};
    c.close_pkt.resize(kMaxPacket);
    auto w = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, c.close_pkt.data(), kMaxPacket, &cc,
                                                now_ts());
    c.close_pkt.resize(w > 0 ? static_cast<std::size_t>(w) : 0);
  }
  // fail_locked wakes every waiter and starts teardown, which sends `close_pkt`.
  c.fail_locked(errs::closed());
}

namespace {

// Waits for a condition of the connection, failing when it dies, `ctx`
// ends or the task is cancelled. The wait list is named by member: it lives
// inside the connection, which `self` keeps alive for the whole wait.
template <class Ready>
asio::awaitable<Error> wait_conn(std::shared_ptr<QuicConnection> self, Context ctx, Waiter list, Ready ready) {
  auto& c = self->impl();
  // A context that has already ended fails before any wait.
  if (ctx.done()) co_return ctx.err();
  const auto parked = [&] { return ready() || c.dead; };
  if (auto e = co_await park(c.mu, list, parked, ctx)) co_return e;
  std::lock_guard lk(c.mu);
  // A connection that died while the condition became true still gives the caller success;
  // otherwise the wait ended through `dead`.
  if (ready()) co_return Error{};
  co_return c.conn_error_locked();
}

}  // namespace

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::open_stream(Context ctx) {
  auto self = shared_from_this();
  auto& c = *impl_;
  for (;;) {
    {
      std::lock_guard lk(c.mu);
      // Checked on every turn, because the wait can end through `dead` or credit arriving.
      if (c.dead) co_return c.conn_error_locked();
      if (ctx.done()) co_return ctx.err();
      auto st = std::make_shared<State>();
      // On success ngtcp2 fills in the new stream's ID.
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &st->id, nullptr);
      if (rv == 0) {
        c.streams.emplace(st->id, st);
        co_return std::make_shared<QuicStream>(self, st);
      }
      // Any error other than the stream limit is final.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return errorf("quic: open stream: %s", ngtcp2_strerror(rv));
    }
    // The peer's stream limit is reached: wait for MAX_STREAMS.
    auto e = co_await wait_conn(self, ctx, c.open_waiters,
                                [&c] { return ngtcp2_conn_get_streams_bidi_left(c.conn) > 0; });
    if (e) co_return e;
  }
}

asio::awaitable<Result<QuicStreamPtr>> QuicConnection::accept_stream(Context ctx) {
  auto self = shared_from_this();
  auto& c = *impl_;
  // The wait fails when the connection dies, even if accept_queue still holds streams.
  auto e = co_await wait_conn(self, ctx, c.accept_waiters, [&c] { return !c.accept_queue.empty(); });
  if (e) co_return e;
  std::lock_guard lk(c.mu);
  auto st = c.accept_queue.front();
  c.accept_queue.pop_front();
  co_return std::make_shared<QuicStream>(self, st);
}

// ---------------------------------------------------------------- client

namespace {

Result<QuicConnectionPtr> new_client(asio::strand<asio::any_io_executor> strand, PacketConnPtr pc, bool owns,
                                     const UdpEndpoint& remote, const QuicClientConfig& cfg) {
  // Credentials are checked before the Impl exists, so a bad configuration leaves nothing to
  // close.
  auto cred = quic_detail::client_credentials(cfg);
  if (!cred) return cred.error();
  auto local = endpoint_of(pc->local_addr());
  if (!local) return local.error();
  auto impl = std::make_shared<QuicConnection::Impl>(std::move(strand), pc, owns, false, cfg);
  auto& c = *impl;
  c.cred = *cred;
  c.local_ep = *local;
  c.remote_ep = remote;
  c.local_addr = pc->local_addr();
  // The remote address is always reported as UDP, with the endpoint's text.
  c.remote_addr = {"udp", endpoint_text(remote)};
  ngtcp2_path_storage_init(&c.ps, c.local_ep.data(), static_cast<ngtcp2_socklen>(c.local_ep.size()),
                           remote.data(), static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  auto sess = quic_detail::client_session(c.cred, cfg, &c.conn_ref);
  if (!sess) return sess.error();
  c.tls = *sess;
  std::uint8_t buf[NGTCP2_MAX_CIDLEN];
  ngtcp2_cid dcid, scid;
  // The client picks a random 18-byte destination ID for its first Initial; its own source ID is
  // kScidLen bytes.
  random_bytes(buf, 18);
  ngtcp2_cid_init(&dcid, buf, 18);
  random_bytes(buf, kScidLen);
  ngtcp2_cid_init(&scid, buf, kScidLen);
  ngtcp2_settings settings;
  fill_settings(settings, cfg);
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  auto cb = make_callbacks(false);
  // `&c` becomes the user data that every callback gets back through impl_of.
  int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &c.ps.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, &c);
  if (rv != 0) return errorf("quic: new connection: %s", ngtcp2_strerror(rv));
  // Links the TLS session to the ngtcp2 connection; the crypto callbacks need this before start
  // sends the Initial.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return std::make_shared<QuicConnection>(std::move(impl));
}

asio::awaitable<Result<QuicConnectionPtr>> handshake(Context ctx, QuicConnectionPtr conn, std::string what) {
  auto& c = conn->impl();
  // start spawns the loops and sends the Initial; `ctx` applies only to the wait for
  // handshake_done.
  c.start();
  auto e = co_await wait_conn(conn, ctx, c.handshake_waiters, [&c] { return c.handshake_done; });
  if (e) {
    // A failed or cancelled handshake closes the connection, so it never outlives the dial.
    conn->close(0, "");
    co_return errorf("dial quic %s: %w", what, e);
  }
  co_return conn;
}

}  // namespace

asio::awaitable<Result<QuicConnectionPtr>> quic_client_on(Context ctx, PacketConnPtr pc, UdpEndpoint remote,
                                                          QuicClientConfig cfg) {
  auto what = endpoint_text(remote);
  // The strand is made from the packet connection's executor. The connection does not own it, so
  // teardown leaves it open.
  auto conn = new_client(asio::make_strand(pc->get_executor()), pc, false, remote, cfg);
  if (!conn) co_return errorf("dial quic %s: %w", what, conn.error());
  co_return co_await handshake(ctx, *conn, what);
}

asio::awaitable<Result<QuicConnectionPtr>> dial_quic(Context ctx, std::string address, QuicClientConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.done()) co_return ctx.err();
  // Build the TLS side first: a bad configuration needs no socket.
  if (cfg.server_name.empty()) {
    co_return errorf("dial quic %s: %w", address,
                     make_error("tls: no server name to verify the server certificate against"));
  }
  // The socket lives on the connection's strand, which alone uses it.
  auto strand = asio::make_strand(ex);
  auto sock = dial_udp(strand, address);
  if (!sock) co_return errorf("dial quic %s: %w", address, sock.error());
  boost::system::error_code ec;
  // The connected socket's peer becomes remote_ep, which feed uses to filter incoming datagrams.
  auto remote = (*sock)->socket().remote_endpoint(ec);
  if (ec) co_return errorf("dial quic %s: %w", address, system_error(ec));
  auto pc = std::make_shared<ConnectedUDPConn>(*sock);
  auto conn = new_client(strand, pc, true, remote, cfg);
  if (!conn) {
    // No connection took ownership, so the socket is closed here.
    pc->close();
    co_return errorf("dial quic %s: %w", address, conn.error());
  }
  (*conn)->impl().udp = direct_socket(*sock);
  co_return co_await handshake(ctx, *conn, address);
}

QuicClientConfig quic_client_config(const TLSConfig& tls, QuicSettings settings) {
  QuicClientConfig c;
  // Assigns only the QuicSettings part; the TLS fields follow.
  static_cast<QuicSettings&>(c) = std::move(settings);
  c.cert_file = tls.cert_file;
  c.key_file = tls.key_file;
  c.ca_file = tls.ca_file;
  c.server_name = tls.server_name;
  return c;
}

// ---------------------------------------------------------------- listener

struct QuicListener::Impl : std::enable_shared_from_this<QuicListener::Impl> {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  std::mutex mu;
  asio::strand<asio::any_io_executor> strand;
  PacketConnPtr pc;
  bool owns_pc = false;
  QuicServerConfig cfg;
  std::shared_ptr<TlsCred> cred;
  UdpEndpoint local_ep;
  std::shared_ptr<UdpPacketConn> udp;  // our own socket, for direct I/O
  // Maps raw connection-ID bytes to connections. Weak pointers leave ownership to `pending` and to
  // accepting callers.
  std::map<std::string, std::weak_ptr<QuicConnection::Impl>> by_cid;
  // The listener owns a connection until it is accepted; afterwards it
  // only remembers it, to close it with the listener.
  std::map<QuicConnection::Impl*, QuicConnectionPtr> pending;
  // Connections whose handshake completed and that accept() has not yet returned.
  std::deque<QuicConnectionPtr> ready;
  // Connections already returned by accept(), kept only so close() can end them.
  std::vector<std::weak_ptr<QuicConnection::Impl>> accepted;
  Waiter acceptors;
  bool closed = false;
  Error err;
  asio::cancellation_signal reader_cancel;

  // Turns connection-ID bytes into a map key.
  static std::string key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

  void handle(const std::uint8_t* data, std::size_t n, const UdpEndpoint& from);
  void close();
};

namespace {

asio::awaitable<void> listener_loop(std::shared_ptr<QuicListener::Impl> self) {
  auto& l = *self;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await l.pc->read_from(asio::buffer(buf));
    if (r.err) {
      std::lock_guard lk(l.mu);
      if (l.closed) co_return;
      // Only a closed or cancelled packet connection ends the listener; its error is kept for
      // accept().
      if (is(r.err, errs::closed()) || is_canceled(r.err)) {
        l.closed = true;
        l.err = r.err;
        l.acceptors.notify();
        co_return;
      }
      continue;  // an ICMP error for one of the clients
    }
    l.handle(buf.data(), r.n, r.from);
    if (l.udp) {
      UdpEndpoint from;
      for (int i = 0; i < 64; ++i) {
        std::size_t n = try_receive(*l.udp, buf, from);
        if (n == 0) break;
        l.handle(buf.data(), n, from);
      }
    }
  }
}

}  // namespace

void QuicListener::Impl::handle(const std::uint8_t* data, std::size_t n, const UdpEndpoint& from) {
  ngtcp2_version_cid vc{};
  // Short headers carry no ID length, so a destination ID of kScidLen bytes is assumed; datagrams
  // that cannot be decoded are dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen) != 0) return;
  std::shared_ptr<QuicConnection::Impl> known;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    auto it = by_cid.find(key(vc.dcid, vc.dcidlen));
    // A connection that has died yields null here, and its datagram is treated like one for a new
    // connection.
    if (it != by_cid.end()) known = it->second.lock();
  }
  // The datagram is fed outside the listener's lock: feed takes the connection's lock, and hooks
  // then take the listener's, which keeps the lock order.
  if (known) {
    known->feed(data, n, from);
    return;
  }
  ngtcp2_pkt_hd hd{};
  // Only a valid client Initial starts a connection; anything else is dropped without reply.
  if (ngtcp2_accept(&hd, data, n) != 0) return;

  auto impl = std::make_shared<QuicConnection::Impl>(strand, pc, false, true, cfg);
  auto& c = *impl;
  c.run_reader = false;
  c.udp = udp;
  c.cred = cred;
  c.local_ep = local_ep;
  c.remote_ep = from;
  c.local_addr = pc->local_addr();
  c.remote_addr = {"udp", endpoint_text(from)};
  ngtcp2_path_storage_init(&c.ps, c.local_ep.data(), static_cast<ngtcp2_socklen>(c.local_ep.size()), from.data(),
                           static_cast<ngtcp2_socklen>(from.size()), nullptr);
  auto sess = quic_detail::server_session(cred, cfg, &c.conn_ref);
  // A failed TLS session or connection setup drops the datagram silently.
  if (!sess) return;
  c.tls = *sess;
  std::uint8_t buf[kScidLen];
  random_bytes(buf, kScidLen);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, buf, kScidLen);
  ngtcp2_settings settings;
  fill_settings(settings, cfg);
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  // The server's transport parameters must echo the client's first destination ID and carry a
  // reset token.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cb = make_callbacks(true);
  // The client's source ID becomes our destination ID, and the version is the one the client used.
  if (ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &c.ps.path, hd.version, &cb, &settings, &params, nullptr, &c) !=
      0) {
    return;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  auto conn = std::make_shared<QuicConnection>(impl);
  std::weak_ptr<QuicConnection::Impl> weak = impl;
  std::weak_ptr<Impl> lweak = shared_from_this();
  // The raw Impl pointer is the key in `pending` and lets the hooks find the connection without
  // owning it.
  auto* id = impl.get();
  // The hooks run under the connection's lock, which may be taken before
  // the listener's, never after.
  c.on_cid_added = [lweak, weak](const ngtcp2_cid& cid) {
    if (auto l = lweak.lock()) {
      std::lock_guard lk(l->mu);
      l->by_cid[key(cid.data, cid.datalen)] = weak;
    }
  };
  c.on_cid_removed = [lweak](const ngtcp2_cid& cid) {
    if (auto l = lweak.lock()) {
      std::lock_guard lk(l->mu);
      l->by_cid.erase(key(cid.data, cid.datalen));
    }
  };
  c.on_handshake = [lweak, id] {
    auto l = lweak.lock();
    if (!l) return;
    std::lock_guard lk(l->mu);
    auto it = l->pending.find(id);
    if (it == l->pending.end()) return;
    l->ready.push_back(std::move(it->second));
    l->pending.erase(it);
    l->acceptors.notify();
  };
  auto orig_dcid = hd.dcid;
  c.on_dead = [lweak, id, orig_dcid] {
    auto l = lweak.lock();
    if (!l) return;
    QuicConnectionPtr unclaimed;
    {
      std::lock_guard lk(l->mu);
      // Every ID the connection ever had is removed, plus the client's original destination ID.
      for (auto& cid : id->cids) l->by_cid.erase(key(cid.data, cid.datalen));
      l->by_cid.erase(key(orig_dcid.data, orig_dcid.datalen));
      if (auto it = l->pending.find(id); it != l->pending.end()) {
        unclaimed = std::move(it->second);
        l->pending.erase(it);
      }
    }
    // Released on the strand: dropping the last handle closes the
    // connection, which takes the lock held here.
    if (unclaimed) asio::post(l->strand, [unclaimed] {});
  };
  c.cids.push_back(scid);
  {
    std::lock_guard lk(mu);
    // Both our ID and the client's original destination ID map to the connection, so repeated
    // Initials still addressed to the original ID reach it.
    by_cid[key(scid.data, scid.datalen)] = impl;
    by_cid[key(hd.dcid.data, hd.dcid.datalen)] = impl;
    pending.emplace(id, conn);
  }
  // Started before the first datagram is fed, so the answer to it goes out through the send path.
  c.start();
  c.feed(data, n, from);
}

void QuicListener::Impl::close() {
  std::vector<QuicConnectionPtr> owned;
  std::vector<std::shared_ptr<QuicConnection::Impl>> others;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    acceptors.notify();
    // Handles not yet accepted are taken out under the lock and closed after it is released,
    // because closing takes each connection's lock.
    for (auto& [id, c] : pending) owned.push_back(std::move(c));
    pending.clear();
    for (auto& c : ready) owned.push_back(std::move(c));
    ready.clear();
    for (auto& w : accepted) {
      if (auto c = w.lock()) others.push_back(std::move(c));
    }
    accepted.clear();
  }
  for (auto& c : owned) c->close(0, "");
  for (auto& c : others) {
    std::lock_guard lk(c->mu);
    // Accepted connections have owners elsewhere, so they are closed through their Impl without
    // taking a handle.
    c->close_locked(0, "");
  }
  auto keep = shared_from_this();
  // Stopping the reader and closing the socket run on the strand, where listener_loop and the
  // direct socket I/O also run.
  asio::post(strand, [keep] {
    keep->reader_cancel.emit(asio::cancellation_type::terminal);
    if (keep->owns_pc) keep->pc->close();
  });
}

QuicListener::QuicListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicListener::~QuicListener() { close(); }

Addr QuicListener::addr() const { return impl_->pc->local_addr(); }

asio::awaitable<Result<QuicConnectionPtr>> QuicListener::accept(Context ctx) {
  auto& l = *impl_;
  const auto parked = [&] { return !l.ready.empty() || l.closed; };
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    if (auto e = co_await park(l.mu, l.acceptors, parked, ctx)) co_return e;
    std::lock_guard lk(l.mu);
    if (!l.ready.empty()) {
      auto c = std::move(l.ready.front());
      l.ready.pop_front();
      // Accepted connections that have ended are pruned here, on each accept.
      std::erase_if(l.accepted, [](auto& w) { return w.expired(); });
      l.accepted.push_back(c->impl().weak_from_this());
      co_return c;
    }
    // A listener ended by a read error reports that error; a listener closed with close() reports
    // errs::closed().
    if (l.closed) co_return l.err ? errorf("quic: listener: %w", l.err) : errs::closed();
  }
}

void QuicListener::close() { impl_->close(); }

namespace {

Result<QuicListenerPtr> listen_on(PacketConnPtr pc, const QuicServerConfig& cfg, std::shared_ptr<UdpPacketConn> own) {
  // The listener owns the packet connection only when it made the socket itself.
  bool owns = own != nullptr;
  auto cred = quic_detail::server_credentials(cfg);
  if (!cred) return cred.error();
  auto local = endpoint_of(pc->local_addr());
  if (!local) return local.error();
  auto impl = std::make_shared<QuicListener::Impl>(pc->get_executor());
  // Direct I/O is set up only on the listener's own socket; a null result leaves just the
  // interface.
  if (own) impl->udp = direct_socket(own);
  impl->pc = std::move(pc);
  impl->owns_pc = owns;
  impl->cfg = cfg;
  impl->cred = *cred;
  impl->local_ep = *local;
  // The loop holds a shared Impl; close() stops it through `reader_cancel`.
  asio::co_spawn(impl->strand, listener_loop(impl), asio::bind_cancellation_slot(impl->reader_cancel.slot(), asio::detached));
  return std::make_shared<QuicListener>(impl);
}

}  // namespace

Result<QuicListenerPtr> listen_quic(PacketConnPtr pc, const QuicServerConfig& cfg) {
  // A caller's packet connection is neither owned by the listener nor read directly.
  return listen_on(std::move(pc), cfg, nullptr);
}

Result<QuicListenerPtr> listen_quic_addr(asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                                         const QuicServerConfig& cfg) {
  // On a strand the listener's own strand runs on, so socket use and
  // close never overlap.
  auto sock = listen_udp(asio::make_strand(ex), host, port);
  if (!sock) return sock.error();
  auto l = listen_on(*sock, cfg, *sock);
  // If the listener could not be set up, the new socket is closed here.
  if (!l) (*sock)->close();
  return l;
}

}  // namespace orb::transport
