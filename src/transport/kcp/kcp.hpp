// KCP sessions over UDP with forward error correction, speaking the wire
// format of the common Go implementation (no packet encryption).
//
// A session is a Stream: reads return whatever arrived in order; a write
// queues its bytes as segments and waits while the send window (ours and
// the peer's) is full; a timer flushes every `interval` ms, and with
// `write_delay` off every write flushes at once. There is no end-of-stream
// signal in KCP: a session ends by close(), a deadline, or a socket error.
//
// Socket ownership: a session made on a socket the caller gave (see
// NewKCPConnFromUDP, new_kcp_session with own_socket = false) never closes
// it, so the caller can go on using or close it; a session whose socket was
// created here (dial_kcp) closes it when the session closes, after sending
// what was queued. Sessions accepted by a KcpListener share the listener's
// socket and leave it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/packet.hpp"
#include "core/stream.hpp"

namespace orb::transport {

struct KcpOptions {
  std::uint32_t conv = 1;  // conversation id (dial_kcp picks a random one)
  int data_shards = 10;    // FEC off when either shard count is 0
  int parity_shards = 3;
  bool stream_mode = true;
  bool write_delay = true;  // writes leave flushing to the timer
  int nodelay = 1, interval = 20, resend = 2, nc = 1;
  int snd_wnd = 1024, rcv_wnd = 1024;  // segments
  int mtu = 1350;                      // whole datagram, FEC header included
  bool ack_nodelay = false;            // ack every datagram at once
  int read_buffer = 0, write_buffer = 0;  // socket buffers in bytes; 0 leaves them
};

// The settings the tunnel server expects from the connector.
KcpOptions connector_kcp_options();

namespace detail {
class KcpCore;
}

class KcpSession final : public Stream {
 public:
  explicit KcpSession(std::shared_ptr<detail::KcpCore> core);
  ~KcpSession() override;  // closes

  asio::any_io_executor get_executor() override;
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> write(asio::const_buffer buf) override;
  void close() override;
  Addr local_addr() const override;
  Addr remote_addr() const override;
  Error set_read_deadline(std::optional<TimePoint> t) override;
  Error set_write_deadline(std::optional<TimePoint> t) override;

  struct Stats {
    std::uint64_t datagrams_in = 0, datagrams_out = 0;
    std::uint64_t fec_recovered = 0, retransmits = 0;
  };
  Stats stats() const;
  std::uint32_t conv() const;

 private:
  std::shared_ptr<detail::KcpCore> core_;
};

// A session with `remote` on `conn`. Datagrams from other sources are
// ignored. See the top of the file for `own_socket`.
Result<std::shared_ptr<KcpSession>> new_kcp_session(PacketConnPtr conn, const UdpEndpoint& remote,
                                                    const KcpOptions& opts, bool own_socket);

// A session on an existing UDP socket with the settings both peers of a
// direct tunnel share: conversation 1, 10+3 FEC, stream mode, write delay,
// nodelay (1, 20, 2, nc), MTU 1350, windows 1024/1024, ack no-delay off.
// With `connected`, the socket is connected to the peer and datagrams go to
// it without a destination. The socket stays the caller's.
Result<StreamPtr> NewKCPConnFromUDP(std::shared_ptr<UdpPacketConn> sock, bool connected, const std::string& remote_addr);

// A session to the server at `address` on a new UDP socket (bound to
// `local_ip` when given), with a random conversation id. The session owns
// the socket.
asio::awaitable<Result<StreamPtr>> dial_kcp(Context ctx, std::string address, KcpOptions opts, std::string local_ip = {});

// Accepts sessions on a packet connection: the first datagram from a new
// source with a readable conversation id starts a session.
class KcpListener final : public Listener, public std::enable_shared_from_this<KcpListener> {
 public:
  static Result<std::shared_ptr<KcpListener>> serve(PacketConnPtr conn, const KcpOptions& opts, bool own_socket);
  ~KcpListener() override;
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override;
  Addr addr() const override { return conn_->local_addr(); }

  struct State;

 private:
  KcpListener(PacketConnPtr conn, bool own_socket);
  PacketConnPtr conn_;
  std::shared_ptr<State> st_;
};

}  // namespace orb::transport
