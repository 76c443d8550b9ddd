// A second client's stcp visitor reaches the first client's secret proxy
// through the built orbelund-serverd (TLS, yamux), both clients being
// `orbelund-tool run`: traffic with every layer, a wrong key refused with the
// server's text, the proxy withdrawn and restored, the visitor's stream
// broken by a server restart and established again, and visitors updated in
// place by a reload.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "visitor/e2e_support.hpp"

namespace orb::visitor::e2e {
namespace {

using orb::test::run;

class StcpE2E : public ServerFixture {
 protected:
  std::uint16_t free_port() override { return orb::test::port_below_ephemeral(kStcpPorts, kPortSpan); }
  void SetUp() override {
    ServerFixture::SetUp();
    good_port_ = free_port();
    second_port_ = free_port();
    auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    echo_ = *l;
    spawn(rt_.executor(), Context::background(), echo_server(echo_));
  }
  void TearDown() override {
    if (echo_) echo_->close();
    ServerFixture::TearDown();
  }

  std::string owner_body(bool with_proxy) const {
    if (!with_proxy) return "";
    return format(R"(
[[proxies]]
name = "secret-echo"
type = "stcp"
secretKey = "right-key"
localIP = "127.0.0.1"
localPort = %d
transport.useEncryption = true
transport.useCompression = true
)",
                  echo_->port());
  }

  std::string visitor_body(const std::string& second_key) const {
    return format(R"(
[[visitors]]
name = "good"
type = "stcp"
serverName = "secret-echo"
secretKey = "right-key"
bindAddr = "127.0.0.1"
bindPort = %d
transport.useEncryption = true
transport.useCompression = true

[[visitors]]
name = "second"
type = "stcp"
serverName = "secret-echo"
secretKey = "%s"
bindAddr = "127.0.0.1"
bindPort = %d
)",
                  good_port_, second_key, second_port_);
  }

  std::shared_ptr<TcpListener> echo_;
  std::uint16_t good_port_ = 0, second_port_ = 0;
};

TEST_F(StcpE2E, VisitorReachesSecretProxyAcrossWithdrawalRestartAndReload) {
  start_server();
  if (HasFatalFailure()) return;
  Proc& owner = start_client("owner", owner_body(true));
  Proc& vis = start_client("visitor", visitor_body("wrong-key"));
  ASSERT_TRUE(wait_text(out("owner"), "-> running")) << text("owner");
  ASSERT_TRUE(wait_text(out("visitor"), "visitor good: - -> running, listen 127.0.0.1:" + std::to_string(good_port_)))
      << text("visitor");

  // Through the tunnel, encrypted and compressed on both legs.
  EXPECT_TRUE(echo_eventually(rt_, good_port_, std::string(200000, 'v') + "through the visitor"));

  // A wrong key: the user connection is closed and the server's text logged.
  bool ok = true;
  run(rt_, [&]() -> asio::awaitable<void> { ok = co_await echo_once(second_port_, "refused"); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(wait_text(out("visitor"), "start new visitor connection error: invalid sign key")) << text("visitor");

  // The proxy withdrawn: visitors are refused with "not found"; restored:
  // they reach it again on the same local port.
  write_config("owner", owner_body(false));
  owner.signal(SIGHUP);
  ASSERT_TRUE(wait_text(out("owner"), "proxy secret-echo: running -> removed")) << text("owner");
  bool withdrawn_refused = false;
  auto end = SteadyClock::now() + 30s;
  while (!withdrawn_refused && SteadyClock::now() < end) {
    run(rt_, [&]() -> asio::awaitable<void> { ok = co_await echo_once(good_port_, "withdrawn"); });
    withdrawn_refused = !ok && count_of(text("visitor"), "start new visitor connection error: proxy [secret-echo] not found") > 0;
    if (!withdrawn_refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(withdrawn_refused) << text("visitor");
  write_config("owner", owner_body(true));
  owner.signal(SIGHUP);
  EXPECT_TRUE(echo_eventually(rt_, good_port_, "restored"));

  // The visitor's stream broken: the server restarts under an open
  // connection; that connection ends, the visitor keeps its port and
  // carries new connections once both clients are back.
  StreamPtr open_conn;
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", good_port_);
    if (!c) co_return;
    open_conn = *c;
    std::string got(4, '\0');
    co_await open_conn->write(asio::buffer(std::string("live")));
    ok = !(co_await read_full(open_conn, asio::buffer(got))).err && got == "live";
  });
  ASSERT_TRUE(ok && open_conn);
  ASSERT_EQ(server_->stop(), 0);
  bool ended = false;
  run(rt_, [&]() -> asio::awaitable<void> {
    (void)open_conn->set_read_deadline(SteadyClock::now() + 20s);
    char b[16];
    auto r = co_await open_conn->read_some(asio::buffer(b));
    ended = r.err && !is(r.err, errs::io_timeout());
    open_conn->close();
  });
  EXPECT_TRUE(ended) << "the user connection outlived its server stream";
  EXPECT_TRUE(wait_text(out("visitor"), "visitor good: running -> closed")) << text("visitor");
  start_server();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_text(out("visitor"), "visitor good: closed -> running")) << text("visitor");
  EXPECT_TRUE(echo_eventually(rt_, good_port_, "after the restart"));

  // Reload: `second` gets the right key and is restarted in place; `good`
  // keeps its listener and its open connection.
  StreamPtr kept;
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", good_port_);
    if (!c) co_return;
    kept = *c;
    std::string got(3, '\0');
    co_await kept->write(asio::buffer(std::string("pre")));
    ok = !(co_await read_full(kept, asio::buffer(got))).err && got == "pre";
  });
  ASSERT_TRUE(ok && kept);
  const auto good_lines = count_of(text("visitor"), "visitor good: ");
  write_config("visitor", visitor_body("right-key"));
  vis.signal(SIGHUP);
  EXPECT_TRUE(wait_text(out("visitor"), "visitor second: running -> running")) << text("visitor");
  EXPECT_TRUE(echo_eventually(rt_, second_port_, "second, now with the right key"));
  run(rt_, [&]() -> asio::awaitable<void> {
    std::string got(4, '\0');
    co_await kept->write(asio::buffer(std::string("post")));
    ok = !(co_await read_full(kept, asio::buffer(got))).err && got == "post";
    kept->close();
  });
  EXPECT_TRUE(ok) << "the unchanged visitor's connection did not survive the reload";
  EXPECT_EQ(count_of(text("visitor"), "visitor good: "), good_lines) << text("visitor");

  vis.signal(SIGTERM);
  owner.signal(SIGTERM);
  EXPECT_EQ(vis.wait_for(30s), 0);
  EXPECT_EQ(owner.wait_for(30s), 0);
  EXPECT_EQ(text("visitor").find("right-key"), std::string::npos) << "a secret key appeared in the output";
}

}  // namespace
}  // namespace orb::visitor::e2e
