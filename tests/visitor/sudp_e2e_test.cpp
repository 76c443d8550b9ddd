// A second client's sudp visitor reaches the first client's sudp proxy
// through the built orbelund-serverd: datagrams of two local users answered
// by a UDP echo service behind the proxy, a wrong key refused with the
// server's text, and the visitor's stream broken by a server restart and
// opened again by the next datagram.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>

#include "visitor/e2e_support.hpp"

namespace orb::visitor::e2e {
namespace {

using orb::test::run;
using asio::ip::udp;

asio::awaitable<void> udp_echo(std::shared_ptr<udp::socket> s) {
  std::string buf(65536, '\0');
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<udp::socket> udp_socket(Runtime& rt) {
  auto s = std::make_shared<udp::socket>(asio::make_strand(rt.executor()));
  s->open(udp::v4());
  s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

// Sends `data` to the visitor until the same bytes come back (the datagram
// that opens a stream may be lost while it is being set up).
bool udp_echo_eventually(Runtime& rt, std::shared_ptr<udp::socket> s, std::uint16_t port, const std::string& data,
                         std::chrono::seconds limit = 60s) {
  auto end = SteadyClock::now() + limit;
  std::string got;
  while (got != data && SteadyClock::now() < end) {
    run(rt, [&]() -> asio::awaitable<void> {
      udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      co_await s->async_send_to(asio::buffer(data), to, asio::as_tuple(asio::use_awaitable));
      std::string buf(65536, '\0');
      udp::endpoint from;
      auto recv = [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (!ec) got = buf.substr(0, n);
      };
      co_await run_with_context(Context::background().with_timeout(1s), recv());
    });
  }
  return got == data;
}

class SudpE2E : public ServerFixture {
 protected:
  std::uint16_t free_port() override { return orb::test::port_below_ephemeral(kSudpPorts, kPortSpan); }
  void SetUp() override {
    ServerFixture::SetUp();
    port_ = free_port();
    wrong_port_ = free_port();
    echo_ = udp_socket(rt_);
    spawn(echo_->get_executor(), Context::background(), udp_echo(echo_));
  }
  void TearDown() override {
    asio::post(echo_->get_executor(), [s = echo_] { s->close(); });
    ServerFixture::TearDown();
  }

  std::string owner_body() const {
    return format(R"(
[[proxies]]
name = "secret-dns"
type = "sudp"
secretKey = "udp-key"
localIP = "127.0.0.1"
localPort = %d
transport.useEncryption = true
)",
                  echo_->local_endpoint().port());
  }
  std::string visitor_body() const {
    return format(R"(
[[visitors]]
name = "dns"
type = "sudp"
serverName = "secret-dns"
secretKey = "udp-key"
bindAddr = "127.0.0.1"
bindPort = %d
transport.useEncryption = true

[[visitors]]
name = "wrong"
type = "sudp"
serverName = "secret-dns"
secretKey = "not-the-key"
bindAddr = "127.0.0.1"
bindPort = %d
)",
                  port_, wrong_port_);
  }

  std::shared_ptr<udp::socket> echo_;
  std::uint16_t port_ = 0, wrong_port_ = 0;
};

TEST_F(SudpE2E, VisitorCarriesDatagramsAndReconnectsAfterTheStreamBreaks) {
  start_server();
  if (HasFatalFailure()) return;
  Proc& owner = start_client("owner", owner_body());
  Proc& vis = start_client("visitor", visitor_body());
  ASSERT_TRUE(wait_text(out("owner"), "-> running")) << text("owner");
  ASSERT_TRUE(wait_text(out("visitor"), "visitor dns: - -> running, listen 127.0.0.1:" + std::to_string(port_)))
      << text("visitor");

  // Two local users share the visitor; each gets its own answers.
  auto u1 = udp_socket(rt_), u2 = udp_socket(rt_);
  EXPECT_TRUE(udp_echo_eventually(rt_, u1, port_, "first user"));
  EXPECT_TRUE(udp_echo_eventually(rt_, u2, port_, "second user"));
  EXPECT_TRUE(udp_echo_eventually(rt_, u1, port_, std::string(1200, 'd')));

  // A wrong key: nothing comes back and the server's text is logged.
  EXPECT_FALSE(udp_echo_eventually(rt_, u1, wrong_port_, "refused", 3s));
  EXPECT_TRUE(wait_text(out("visitor"), "start new visitor connection error: invalid sign key")) << text("visitor");

  // The server restarts: the next datagrams open a new stream.
  ASSERT_EQ(server_->stop(), 0);
  start_server();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(udp_echo_eventually(rt_, u2, port_, "after the restart", 90s)) << text("visitor");

  vis.signal(SIGTERM);
  owner.signal(SIGTERM);
  EXPECT_EQ(vis.wait_for(30s), 0);
  EXPECT_EQ(owner.wait_for(30s), 0);
}

}  // namespace
}  // namespace orb::visitor::e2e
