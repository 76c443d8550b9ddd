#include "core/packet.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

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
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    if (closed_) return errs::closed();
    if (rd_->expired) return errs::io_timeout();
    return errs::canceled();
  }
  return system_error(ec, format("%s udp %s", op, local_.address));
}

asio::awaitable<PacketResult> UdpPacketConn::read_from(asio::mutable_buffer buf) {
  if (closed_) co_return PacketResult{0, {}, errs::closed()};
  if (rd_->expired) co_return PacketResult{0, {}, errs::io_timeout()};
  PacketResult r;
  boost::system::error_code ec;
  r.n = co_await sock_.async_receive_from(buf, r.from, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) r.err = map_error(ec, "read");
  co_return r;
}

asio::awaitable<IoResult> UdpPacketConn::write_to(asio::const_buffer buf, UdpEndpoint to) {
  if (closed_) co_return IoResult{0, errs::closed()};
  // As with a connected socket's sendto(2) to another address: refused,
  // so a caller that means "the connected peer" must say so (write()).
  if (connected_) co_return IoResult{0, make_error("use of WriteTo with pre-connected connection")};
  boost::system::error_code ec;
  std::size_t n = co_await sock_.async_send_to(buf, to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, "write")};
  co_return IoResult{n, {}};
}

asio::awaitable<IoResult> UdpPacketConn::write(asio::const_buffer buf) {
  if (closed_) co_return IoResult{0, errs::closed()};
  boost::system::error_code ec;
  std::size_t n = co_await sock_.async_send(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return IoResult{n, map_error(ec, "write")};
  co_return IoResult{n, {}};
}

void UdpPacketConn::close() {
  if (closed_.exchange(true)) return;
  auto fn = [](UdpPacketConn& u) {
    boost::system::error_code ec;
    u.sock_.close(ec);
    u.rd_->timer.cancel();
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
