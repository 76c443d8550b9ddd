// Internals shared by the QUIC sources (not for other modules).
//
// Locking: every ngtcp2 and GnuTLS call on a connection happens under the
// connection's mutex `mu`. ngtcp2 callbacks run inside those calls, so
// they never lock. Socket I/O and timers live on the connection's strand;
// the stream API may run on any thread and only takes the lock.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

#include "transport/quic/quic.hpp"

namespace orb::transport::quic_detail {

// Waits (without the lock held) until `ready()` holds under `mu`. Wakes come
// through `w`, notified by whoever changes what `ready` reads (under `mu`).
// Fails with the context's error or errs::canceled() when cancelled. The
// caller keeps `mu` alive; `ready` is copied, so pass a named lambda.
template <class Ready>
// The mutex cannot travel by value; it lives in the connection that owns the wait.
asio::awaitable<Error> park(std::mutex& mu, Waiter w, Ready ready, Context ctx = Context::background()) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu);
      if (ready()) co_return Error{};
      seen = w.epoch();
    }
    if (auto e = co_await w.wait(seen, ctx)) co_return e;
  }
}

// Stream send data lives in fixed blocks until acknowledged: ngtcp2 keeps
// pointers into it for retransmission, so it never moves.
constexpr std::size_t kSendBlock = 64 * 1024;
constexpr std::size_t kSendBufferLimit = 2 * 1024 * 1024;

}  // namespace orb::transport::quic_detail

namespace orb::transport {

struct QuicStream::State {
  std::int64_t id = -1;
  // receiving side
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::size_t unreported = 0;  // consumed bytes not yet announced to the send path
  bool fin_received = false;
  bool read_cancelled = false;
  Error read_err;
  // sending side: offsets into the stream
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  std::uint64_t block_base = 0;  // stream offset of blocks.front()
  std::uint64_t acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false;
  bool blocked = false, queued = false;
  bool write_closed = false;
  Error write_err;
  // ngtcp2 has forgotten the stream
  bool gone = false;
  bool closed = false;  // close() was called
  Waiter readers, writers;
  // deadlines (timers touched on the strand only)
  bool rd_expired = false, wr_expired = false;
  std::uint64_t rd_gen = 0, wr_gen = 0;
  bool has_timers = false;  // a deadline timer was ever armed
  std::unique_ptr<asio::steady_timer> rd_timer, wr_timer;
};

struct TlsCred;

struct QuicConnection::Impl : std::enable_shared_from_this<QuicConnection::Impl> {
  Impl(asio::strand<asio::any_io_executor> strand, PacketConnPtr pc, bool owns_pc, bool server,
       const QuicSettings& s);
  ~Impl();

  std::mutex mu;
  asio::strand<asio::any_io_executor> strand;
  PacketConnPtr pc;
  std::shared_ptr<UdpPacketConn> udp;  // our own socket behind pc, for direct I/O
  bool owns_pc = false;
  bool server = false;
  bool run_reader = true;
  QuicSettings settings;
  UdpEndpoint local_ep, remote_ep;
  Addr local_addr, remote_addr;
  ngtcp2_path_storage ps{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  std::shared_ptr<TlsCred> cred;
  ngtcp2_crypto_conn_ref conn_ref{};

  std::unordered_map<std::int64_t, std::shared_ptr<QuicStream::State>> streams;
  std::deque<std::shared_ptr<QuicStream::State>> send_queue;
  std::vector<std::shared_ptr<QuicStream::State>> blocked;
  std::deque<std::shared_ptr<QuicStream::State>> accept_queue;
  Waiter open_waiters, accept_waiters, handshake_waiters, writer_wake;

  bool want_write = false;
  bool handshake_done = false;
  bool dead = false;
  Error err;
  std::string alpn;
  std::vector<std::uint8_t> close_pkt;
  Waiter closed_event;

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  asio::cancellation_signal reader_cancel;

  // Server side: the listener learns our connection IDs and completed
  // handshakes through these (called under `mu`).
  std::function<void(const ngtcp2_cid&)> on_cid_added, on_cid_removed;
  std::function<void()> on_handshake, on_dead;
  std::vector<ngtcp2_cid> cids;

  // Set up on the strand after construction.
  void start();
  // Feeds one received datagram (strand).
  void feed(const std::uint8_t* data, std::size_t n, const UdpEndpoint& from);
  // Ends the connection with `e` (under mu). Idempotent.
  void fail_locked(Error e);
  // Sends CONNECTION_CLOSE with an application error, then ends (under mu).
  void close_locked(std::uint64_t code, const std::string& reason);
  static asio::awaitable<void> teardown(std::shared_ptr<Impl> k);
  void schedule_write_locked();
  void rearm_locked();
  Error conn_error_locked() const;
  // Stream helpers (under mu).
  void enqueue_locked(const std::shared_ptr<QuicStream::State>& st);
  void consumed_locked(QuicStream::State& st, std::size_t n);
};


}  // namespace orb::transport

namespace orb::transport::quic_detail {

// GnuTLS credentials and sessions (quic_tls.cpp).
Result<std::shared_ptr<TlsCred>> client_credentials(const QuicClientConfig& cfg);
Result<std::shared_ptr<TlsCred>> server_credentials(const QuicServerConfig& cfg);
Result<gnutls_session_t> client_session(const std::shared_ptr<TlsCred>& cred, const QuicClientConfig& cfg,
                                        ngtcp2_crypto_conn_ref* ref);
Result<gnutls_session_t> server_session(const std::shared_ptr<TlsCred>& cred, const QuicSettings& cfg,
                                        ngtcp2_crypto_conn_ref* ref);
// Why a handshake failed, from the session's verification status or the
// TLS alert ngtcp2 recorded.
std::string tls_failure_text(gnutls_session_t s, std::uint8_t alert);
std::string alert_name(std::uint8_t alert);

}  // namespace orb::transport::quic_detail
