// The built orbelund-serverd process on loopback: first start makes its
// token-less state (CA, server certificate), a client over TLS + yamux logs
// in with a run-time credential, registers a tcp proxy and answers work
// connection requests, and an outside TCP client's bytes come back through
// it; then the server restarts and the client logs in again with its
// run_id and carries traffic on the same port.
// g++ 12 misreports the frames of nested coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/format.hpp"
#include "server/capability.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/serverd.hpp"
#include "test_client.hpp"

namespace orb::server {
namespace {

namespace fs = std::filesystem;
using orb::test::run;
using test::MuxDialer;
using test::TestClient;

constexpr const char* kToken = "e2e-token-3f9a0c";
const std::string kHmacKey(32, '\x5a');

// Ports a child process binds: this file's own range below the ports
// outgoing connections use (the table in docs/architecture.md).
std::uint16_t free_port() { return orb::test::port_below_ephemeral(16000, 2000); }

class ServerdE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    proxy_port_ = free_port();
    std::ofstream(dir_ / "capability.key") << HexEncode(kHmacKey) << "\n";
    server_.configure(orb::test::server_settings({
        .bind_port = port_,
        .allow_ports = {proxy_port_},
        .token = kToken,
        .auth = "additionalScopes = [\"HeartBeats\", \"NewWorkConns\"]\n",
        .log_level = "debug",
        .log_to = "serverd.log",
        .tables = "[credential]\nmode = \"hmac\"\nkeyFile = \"capability.key\"\n",
    }));
  }
  void TearDown() override { (void)server_.stop(); }

  std::string credential() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return MintHmacCapability(kHmacKey, "alice", now.count() + 600);
  }

  orb::test::ScratchDir scratch_{"serverd_e2e"};
  const fs::path dir_ = scratch_.path;
  Runtime rt_{2};
  orb::test::Serverd server_{dir_};
  std::uint16_t port_ = 0, proxy_port_ = 0;
};

asio::awaitable<Result<std::string>> echo_via_port(std::uint16_t port, std::string payload) {
  auto s = co_await dial_tcp(Context::background().with_timeout(20s), "127.0.0.1", port);
  if (!s) co_return s.error();
  auto r = co_await test::echo_through(*s, payload);
  (*s)->close();
  co_return r;
}

TEST_F(ServerdE2E, TcpTunnelThroughTheServerAndARestart) {
  ASSERT_NO_FATAL_FAILURE(server_.start(port_));
  auto ca = server_.ca_file().string();
  ASSERT_TRUE(fs::exists(ca));
  EXPECT_EQ(fs::status(dir_ / "state" / "server.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::string run_id;
  auto payload = std::string(300 * 1024, 'e') + "end";
  run(rt_, [&]() -> asio::awaitable<void> {
    // Without a credential, or with a forged one, the login is refused.
    auto dialer = std::make_shared<MuxDialer>("127.0.0.1", port_, ca);
    auto refused = std::make_shared<TestClient>(MuxDialer::dialer(dialer), kToken);
    auto r = co_await TestClient::login(refused);
    EXPECT_TRUE(r.ok() && r->error == "runtime credential is required") << (r ? r->error : r.error().message());
    r = co_await TestClient::login(refused, "", 1, MintHmacCapability(std::string(32, 'x'), "alice", 4'000'000'000));
    EXPECT_TRUE(r.ok() && r->error == "runtime credential is not valid");

    auto c = std::make_shared<TestClient>(MuxDialer::dialer(dialer), kToken);
    r = co_await TestClient::login(c, "", 1, credential());
    EXPECT_TRUE(r.ok() && r->error.empty()) << (r ? r->error : r.error().message());
    run_id = c->run_id;
    msg::NewProxy p;
    p.proxy_name = "echo";
    p.proxy_type = "tcp";
    p.remote_port = proxy_port_;
    p.use_encryption = true;
    auto resp = co_await TestClient::new_proxy(c, p);
    EXPECT_TRUE(resp.ok() && resp->error.empty() && resp->remote_addr == format(":%d", proxy_port_));
    for (int i = 0; i < 3; ++i) {
      auto back = co_await echo_via_port(proxy_port_, payload);
      EXPECT_TRUE(back.ok() && *back == payload) << (back ? "" : back.error().message());
    }
    // A heartbeat signed with the token is answered.
    msg::Ping ping;
    ping.timestamp = test::unix_now();
    ping.privilege_key = AuthKey(kToken, ping.timestamp);
    co_await TestClient::send(c, ping);
    auto pong = co_await TestClient::next(c);
    EXPECT_TRUE(pong.ok() && std::holds_alternative<msg::Pong>(*pong) && std::get<msg::Pong>(*pong).error.empty());

    // The server stops (SIGTERM): the client's control stream ends.
    (void)server_.stop();
    EXPECT_FALSE(co_await c->ended.wait(Context::background().with_timeout(30s)));
    if (c->ctl) c->ctl->close();
    dialer->close();
  });

  ASSERT_NO_FATAL_FAILURE(server_.start(port_));
  run(rt_, [&]() -> asio::awaitable<void> {
    auto dialer = std::make_shared<MuxDialer>("127.0.0.1", port_, ca);
    auto c = std::make_shared<TestClient>(MuxDialer::dialer(dialer), kToken);
    auto r = co_await TestClient::login(c, run_id, 1, credential());
    EXPECT_TRUE(r.ok() && r->error.empty()) << (r ? r->error : r.error().message());
    EXPECT_EQ(c->run_id, run_id);
    msg::NewProxy p;
    p.proxy_name = "echo";
    p.proxy_type = "tcp";
    p.remote_port = proxy_port_;
    p.use_compression = true;
    auto resp = co_await TestClient::new_proxy(c, p);
    EXPECT_TRUE(resp.ok() && resp->error.empty());
    auto back = co_await echo_via_port(proxy_port_, payload);
    EXPECT_TRUE(back.ok() && *back == payload) << (back ? "" : back.error().message());
    if (c->ctl) c->ctl->close();
    dialer->close();
  });
  (void)server_.stop();

  auto log = orb::test::slurp(dir_ / "serverd.log");
  EXPECT_NE(log.find("proxy [echo] (tcp) registered at :"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the token must never be logged";
  EXPECT_EQ(log.find("cap1."), std::string::npos) << "credentials must never be logged";
}

}  // namespace
}  // namespace orb::server
