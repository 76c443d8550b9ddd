#include "core/packet.hpp"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/io_deadline.hpp"

namespace orb {

std::string endpoint_text(const UdpEndpoint& ep) { return join_host_port(ep.address().to_string(), ep.port()); }

Result<UdpEndpoint> resolve_udp_addr(const std::string& address) {
  auto hp = split_host_port(address);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  boost::system::error_code ec;
  if (host.empty()) return UdpEndpoint(asio::ip::udp::v4(), port);
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return UdpEndpoint(ip, port);
  asio::io_context io;
  asio::ip::udp::resolver r(io);
  auto results = r.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) return system_error(ec, format("lookup %s", host));
  return results.begin()->endpoint();
}

UdpBatchReceiver::UdpBatchReceiver(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size == 0 ? 1 : slot_size),
      buf_(std::make_unique_for_overwrite<char[]>((slots == 0 ? 1 : slots) * slot_size_)),
      hdrs_(slots == 0 ? 1 : slots),
      iov_(hdrs_.size()),
      addrs_(hdrs_.size()) {
  for (std::size_t i = 0; i < hdrs_.size(); ++i) {
    iov_[i] = iovec{buf_.get() + i * slot_size_, slot_size_};
    hdrs_[i] = mmsghdr{};
    hdrs_[i].msg_hdr.msg_iov = &iov_[i];
    hdrs_[i].msg_hdr.msg_iovlen = 1;
    hdrs_[i].msg_hdr.msg_name = &addrs_[i];
  }
}

std::size_t UdpBatchReceiver::receive(asio::ip::udp::socket& s, boost::system::error_code& ec) {
  ec.clear();
  count_ = 0;
  for (std::size_t i = 0; i < hdrs_.size(); ++i) {
    hdrs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    hdrs_[i].msg_hdr.msg_flags = 0;
    hdrs_[i].msg_len = 0;
  }
  // MSG_TRUNC: each msg_len is the datagram's full length, even when only a
  // slot's worth was copied, so a cut can be noticed.
  for (;;) {
    int n = ::recvmmsg(s.native_handle(), hdrs_.data(), static_cast<unsigned>(hdrs_.size()),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n >= 0) {
      count_ = static_cast<std::size_t>(n);
      return count_;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

void size_receive_buffer(asio::ip::udp::socket& s, int bytes) {
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return;
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
}

std::string_view UdpBatchReceiver::data(std::size_t i) const {
  return {buf_.get() + i * slot_size_, std::min<std::size_t>(hdrs_[i].msg_len, slot_size_)};
}

UdpEndpoint UdpBatchReceiver::from(std::size_t i) const {
  UdpEndpoint ep;
  auto len = std::min<std::size_t>(hdrs_[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &addrs_[i], len);
  ep.resize(len);
  return ep;
}

namespace {
// Datagrams per sendmmsg call.
constexpr std::size_t kSendBatch = 64;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

SendBatchResult send_batch(asio::ip::udp::socket& s, std::span<const OutDatagram> d) {
  SendBatchResult r;
  std::array<mmsghdr, kSendBatch> hdrs;
  std::array<iovec, kSendBatch> iov;
  while (r.sent < d.size()) {
    std::size_t n = std::min(kSendBatch, d.size() - r.sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& g = d[r.sent + i];
      iov[i] = iovec{const_cast<void*>(g.data.data()), g.data.size()};
      hdrs[i] = mmsghdr{};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      if (g.to) {
        hdrs[i].msg_hdr.msg_name = const_cast<sockaddr*>(g.to->data());
        hdrs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(g.to->size());
      }
    }
    int k = ::sendmmsg(s.native_handle(), hdrs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (k < 0) {
      if (errno == EINTR) continue;
      r.ec.assign(errno, boost::system::system_category());
      if (would_block(r.ec)) r.ec = asio::error::would_block;
      return r;
    }
    r.sent += static_cast<std::size_t>(k);
    // A shorter count means datagram `sent` met an error, which the next
    // call reports on its own.
  }
  return r;
}

// The socket and the datagrams belong to the caller, who awaits this call.
asio::awaitable<boost::system::error_code> send_all(asio::ip::udp::socket& s, std::span<const OutDatagram> d,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                                     std::size_t* failed) {
  while (!d.empty()) {
    if (!s.is_open()) co_return asio::error::bad_descriptor;
    auto r = send_batch(s, d);
    d = d.subspan(r.sent);
    if (!r.ec) continue;
    if (would_block(r.ec)) {
      boost::system::error_code ec;
      co_await s.async_wait(asio::ip::udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (r.ec == asio::error::bad_descriptor) co_return r.ec;
    if (failed) ++*failed;
    d = d.subspan(1);
  }
  co_return boost::system::error_code{};
}

UdpPacketConn::UdpPacketConn(asio::ip::udp::socket sock)
    : sock_(std::move(sock)),
      rd_(std::make_unique<detail::IoDeadline>(sock_.get_executor())),
      gate_(sock_.get_executor()) {
  boost::system::error_code ec;
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = {"udp", endpoint_text(l)};
  auto r = sock_.remote_endpoint(ec);
  if (!ec) {
    remote_ = {"udp", endpoint_text(r)};
    connected_ = true;
  }
}

UdpPacketConn::~UdpPacketConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Error UdpPacketConn::map_error(const boost::system::error_code& ec, const char* op) {
  // After our own close, whatever the shut-down socket reported is that close.
  if (closed_) return errs::closed();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    if (rd_->expired) return errs::io_timeout();
    return errs::canceled();
  }
  return system_error(ec, format("%s udp %s", op, local_.address));
}

asio::awaitable<PacketResult> UdpPacketConn::read_from(asio::mutable_buffer buf) {
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return PacketResult{0, {}, errs::closed()};
  if (rd_->expired) co_return PacketResult{0, {}, errs::io_timeout()};
  PacketResult r;
  boost::system::error_code ec;
  r.n = co_await sock_.async_receive_from(buf, r.from, asio::redirect_error(asio::use_awaitable, ec));
  // A socket shut down by close() reads empty datagrams: not the peer's.
  if (closed_) co_return PacketResult{0, {}, errs::closed()};
  if (ec) r.err = map_error(ec, "read");
  co_return r;
}

asio::awaitable<IoResult> UdpPacketConn::write_to(asio::const_buffer buf, UdpEndpoint to) {
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return IoResult{0, errs::closed()};
  // As with a connected socket's sendto(2) to another address: refused,
  // so a caller that means "the connected peer" must say so (write()).
  if (connected_) co_return IoResult{0, make_error("use of WriteTo with pre-connected connection")};
  boost::system::error_code ec;
  std::size_t n = co_await sock_.async_send_to(buf, to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, "write")};
  co_return IoResult{n, {}};
}

// The receiver belongs to the caller, who awaits this call.
asio::awaitable<Result<std::size_t>> UdpPacketConn::read_batch(UdpBatchReceiver& b) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  detail::SocketOpGuard guard(*this);
  for (;;) {
    if (closed_) co_return errs::closed();
    if (rd_->expired) co_return errs::io_timeout();
    boost::system::error_code ec;
    std::size_t n = b.receive(sock_, ec);
    if (closed_) co_return errs::closed();  // see read_from
    if (ec) co_return map_error(ec, "read");
    if (n > 0) co_return n;
    co_await sock_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return map_error(ec, "read");
  }
}

asio::awaitable<IoResult> UdpPacketConn::write(asio::const_buffer buf) {
  detail::SocketOpGuard guard(*this);
  if (closed_) co_return IoResult{0, errs::closed()};
  boost::system::error_code ec;
  std::size_t n = co_await sock_.async_send(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, "write")};
  co_return IoResult{n, {}};
}

void UdpPacketConn::close() {
  if (closed_.exchange(true)) return;
  // Reads and writes may start from tasks on other strands than the
  // socket's, and Asio's socket does not survive close() racing an
  // operation's start. As for a TCP stream: shut down and cancel at once
  // (safe beside a starting operation) and release the socket when no
  // operation is under way, here or by the last one as it ends.
  auto fn = [](UdpPacketConn& u) {
    {
      std::lock_guard lk(u.close_mu_);
      boost::system::error_code ec;
      // Shutting down (refused for an unconnected socket, yet it still
      // takes effect) wakes a read that starts after the cancel: it reads
      // an empty datagram at once and sees the close.
      u.sock_.shutdown(asio::ip::udp::socket::shutdown_both, ec);
      u.sock_.cancel(ec);
      u.rd_->timer.cancel();
    }
    if (u.ops_.load() == 0) u.release();
  };
  auto self = weak_from_this();
  if (self.expired()) {
    fn(*this);
    return;
  }
  gate_.dispatch(sock_.get_executor(), [self, fn] {
    if (auto keep = self.lock()) fn(*keep);
  });
}

void UdpPacketConn::release() {
  // On the socket's strand: tasks there may use socket() directly.
  auto fn = [](UdpPacketConn& u) {
    std::lock_guard lk(u.close_mu_);
    if (u.released_) return;
    u.released_ = true;
    boost::system::error_code ec;
    u.sock_.close(ec);
  };
  auto self = weak_from_this();
  if (self.expired()) {
    fn(*this);
    return;
  }
  gate_.dispatch(sock_.get_executor(), [self, fn] {
    if (auto keep = self.lock()) fn(*keep);
  });
}

Error UdpPacketConn::set_read_deadline(std::optional<TimePoint> t) {
  auto self = weak_from_this();
  gate_.dispatch(sock_.get_executor(), [this, self, t] {
    if (!self.lock()) return;
    rd_->arm(t, self, [this] {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    });
  });
  return {};
}

Result<std::shared_ptr<UdpPacketConn>> listen_udp(asio::any_io_executor ex, const std::string& host,
                                                  std::uint16_t port) {
  auto ep = resolve_udp_addr(join_host_port(host, port));
  if (!ep) return ep.error();
  asio::ip::udp::socket sock(asio::make_strand(ex));
  boost::system::error_code ec;
  sock.open(ep->protocol(), ec);
  if (!ec) sock.bind(*ep, ec);
  if (ec) return system_error(ec, format("listen udp %s", join_host_port(host, port)));
  return std::make_shared<UdpPacketConn>(std::move(sock));
}

Result<std::shared_ptr<UdpPacketConn>> dial_udp(asio::any_io_executor ex, const std::string& address,
                                                const std::string& local_host) {
  auto ep = resolve_udp_addr(address);
  if (!ep) return ep.error();
  asio::ip::udp::socket sock(asio::make_strand(ex));
  boost::system::error_code ec;
  sock.open(ep->protocol(), ec);
  if (!ec && !local_host.empty()) {
    auto local = resolve_udp_addr(join_host_port(local_host, 0));
    if (!local) return local.error();
    sock.bind(*local, ec);
  }
  if (!ec) sock.connect(*ep, ec);
  if (ec) return system_error(ec, format("dial udp %s", address));
  return std::make_shared<UdpPacketConn>(std::move(sock));
}

}  // namespace orb
