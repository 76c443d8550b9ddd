// Datagram connections: the interface UDP-based transports (KCP sessions,
// hole punching, UDP proxies) work on, and its UDP socket implementation.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb {

using UdpEndpoint = asio::ip::udp::endpoint;

struct PacketResult {
  std::size_t n = 0;   // datagram size (truncated to the buffer)
  UdpEndpoint from;    // sender
  Error err;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // Receives one datagram.
  virtual asio::awaitable<PacketResult> read_from(asio::mutable_buffer buf) = 0;
  // Sends one datagram to `to`. A connected UDP socket refuses it; wrap it
  // in a connected-peer adapter to send to its peer whatever `to` says.
  virtual asio::awaitable<IoResult> write_to(asio::const_buffer buf, UdpEndpoint to) = 0;
  // Idempotent, callable from any thread; pending and later operations fail
  // with errs::closed().
  virtual void close() = 0;
  virtual Addr local_addr() const = 0;
  // The connected peer, for a connected socket; empty otherwise.
  virtual Addr remote_addr() const { return {}; }
  // A read pending when the deadline passes fails with errs::io_timeout().
  virtual Error set_read_deadline(std::optional<TimePoint>) { return errs::deadline_not_supported(); }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

std::string endpoint_text(const UdpEndpoint& ep);
// Resolves "host:port" as a UDP address (names through the system resolver).
Result<UdpEndpoint> resolve_udp_addr(const std::string& address);

// Many datagrams per system call (recvmmsg / sendmmsg): on a busy socket one
// wake-up moves a whole burst instead of a datagram.
//
// UdpBatchReceiver owns `slots` buffers of `slot_size` bytes each and takes
// whatever the socket holds, up to `slots` datagrams, without waiting. A
// datagram longer than a slot is cut to it; full_size() still tells its
// length. The views stay valid until the next receive. Slots are left
// unwritten until a datagram fills them, so slots sized for the largest
// datagram cost little memory while datagrams are small.
class UdpBatchReceiver {
 public:
  UdpBatchReceiver(std::size_t slots, std::size_t slot_size);
  UdpBatchReceiver(const UdpBatchReceiver&) = delete;
  UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

  // The number of datagrams taken; 0 with `ec` clear when nothing is
  // queued, 0 with `ec` set on the socket's error.
  std::size_t receive(asio::ip::udp::socket& s, boost::system::error_code& ec);

  std::size_t slots() const { return hdrs_.size(); }
  std::size_t count() const { return count_; }
  std::string_view data(std::size_t i) const;
  std::size_t full_size(std::size_t i) const { return hdrs_[i].msg_len; }
  bool truncated(std::size_t i) const { return (hdrs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  UdpEndpoint from(std::size_t i) const;

 private:
  std::size_t slot_size_;
  std::size_t count_ = 0;
  // Left uninitialised: the kernel touches only the bytes it writes, so
  // large slots cost address space rather than memory.
  std::unique_ptr<char[]> buf_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> addrs_;
};

// One datagram to send: `to` empty sends to the connected peer.
struct OutDatagram {
  asio::const_buffer data;
  std::optional<UdpEndpoint> to;
};

struct SendBatchResult {
  std::size_t sent = 0;  // datagrams handed to the kernel, from the first on
  // Why datagram `sent` did not go (would_block when the socket had no
  // room); empty when all went.
  boost::system::error_code ec;
};

// Sends from the first datagram on without waiting; stops at the first that
// does not go.
SendBatchResult send_batch(asio::ip::udp::socket& s, std::span<const OutDatagram> d);

// Sends every datagram, waiting for room when the socket has none. A
// datagram the kernel refuses for any other reason is skipped and counted
// in *failed (when given), so one bad address costs only itself; a closed
// socket ends the call with its error.
asio::awaitable<boost::system::error_code> send_all(asio::ip::udp::socket& s, std::span<const OutDatagram> d,
                                                     std::size_t* failed = nullptr);

// Asks for a receive buffer of `bytes`. A privileged process gets it even
// past the kernel's cap (net.core.rmem_max, SO_RCVBUFFORCE); any other gets
// what the cap allows. The kernel takes the memory only while datagrams
// wait, so a large buffer costs nothing on a socket that keeps up.
void size_receive_buffer(asio::ip::udp::socket& s, int bytes);

class UdpPacketConn final : public PacketConn, public std::enable_shared_from_this<UdpPacketConn> {
  // Create through listen_udp / dial_udp (or make_shared): close() from
  // another thread keeps it alive.
 public:
  explicit UdpPacketConn(asio::ip::udp::socket sock);
  ~UdpPacketConn() override;

  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<PacketResult> read_from(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> write_to(asio::const_buffer buf, UdpEndpoint to) override;
  void close() override;
  Addr local_addr() const override { return local_; }
  Addr remote_addr() const override { return remote_; }
  Error set_read_deadline(std::optional<TimePoint> t) override;

  // For a connected socket: send to the connected peer.
  asio::awaitable<IoResult> write(asio::const_buffer buf);
  // Waits for at least one datagram and takes up to b.slots() at once; the
  // count, or the error read_from would give. Call it on get_executor():
  // the system call then never runs beside close().
  asio::awaitable<Result<std::size_t>> read_batch(UdpBatchReceiver& b);
  bool connected() const { return connected_; }
  asio::ip::udp::socket& socket() { return sock_; }

 private:
  Error map_error(const boost::system::error_code& ec, const char* op);
  friend class detail::SocketOpGuard<UdpPacketConn>;
  // Closes the socket once, on its strand, when no operation is under way;
  // see close().
  void release();

  asio::ip::udp::socket sock_;
  Addr local_, remote_;
  bool connected_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<int> ops_{0};  // reads and writes under way
  std::mutex close_mu_;
  bool released_ = false;
  std::unique_ptr<detail::IoDeadline> rd_;
  // Closes and deadlines come from any thread, possibly after the runtime is gone.
  IoGate gate_;
};

// The sockets made here live on a strand of their own, so close() (and the
// cancellation of a pending read by a session that runs its own strand on
// top of get_executor()) never runs beside another use of the socket.
//
// An unconnected socket bound to host:port (port 0 picks a free port).
Result<std::shared_ptr<UdpPacketConn>> listen_udp(asio::any_io_executor ex, const std::string& host,
                                                  std::uint16_t port);
// A socket connected to `address` ("host:port"), optionally bound to
// `local_host` first.
Result<std::shared_ptr<UdpPacketConn>> dial_udp(asio::any_io_executor ex, const std::string& address,
                                                const std::string& local_host = {});

// A UDP socket already connected to one peer, offered as a packet
// connection: every operation goes to the socket, and sending "to an
// address" sends to the connected peer whatever the address.
class ConnectedUDPConn final : public PacketConn {
 public:
  explicit ConnectedUDPConn(std::shared_ptr<UdpPacketConn> sock) : sock_(std::move(sock)) {}
  asio::any_io_executor get_executor() override { return sock_->get_executor(); }
  asio::awaitable<PacketResult> read_from(asio::mutable_buffer buf) override { return sock_->read_from(buf); }
  asio::awaitable<IoResult> write_to(asio::const_buffer buf, UdpEndpoint) override { return sock_->write(buf); }
  void close() override { sock_->close(); }
  Addr local_addr() const override { return sock_->local_addr(); }
  Addr remote_addr() const override { return sock_->remote_addr(); }
  Error set_read_deadline(std::optional<TimePoint> t) override { return sock_->set_read_deadline(t); }

 private:
  std::shared_ptr<UdpPacketConn> sock_;
};

}  // namespace orb
