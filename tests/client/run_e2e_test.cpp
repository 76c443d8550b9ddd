// The headless client end to end: the built `orbelund-tool run` against the
// built orbelund-serverd on loopback (TLS with the CA the server makes on
// first start, yamux), with a tcp proxy to a local echo service. Bytes go
// through the tunnel; the server stops and starts again and the client logs
// in again by itself and carries traffic on the same port; SIGHUP adds,
// changes and removes a proxy without touching the other; SIGTERM ends the
// tool with status 0. The tool's whole output, at trace level, never shows
// the token.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/format.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orb::test;

constexpr const char* kToken = "run-e2e-token-7c41d2";

// Ports a child process binds: this file's own range below the ports
// outgoing connections use (the table in docs/architecture.md).
std::uint16_t free_port() { return port_below_ephemeral(12000, 4000); }

class RunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The echo service first, so that the free ports picked below differ
    // from its own.
    echo_ = start_echo(rt_.executor());
    ASSERT_TRUE(echo_);
    server_port_ = free_port();
    remote_port_ = free_port();
    remote_port2_ = free_port();
    ASSERT_EQ((std::set<std::uint16_t>{echo_->port(), server_port_, remote_port_, remote_port2_}.size()), 4u);
    server_.configure(server_settings({.bind_port = server_port_,
                                       .allow_ports = {remote_port_, remote_port2_},
                                       .token = kToken,
                                       .log_level = "debug",
                                       .log_to = "serverd.log"}));
  }
  void TearDown() override {
    tool_.reset();
    (void)server_.stop();
    if (echo_) echo_->close();
  }

  // The second proxy: absent, plain, or compressed (a changed proxy).
  enum class Second { none, plain, compressed };
  std::string client_config(Second second) {
    std::string text = client_settings({.server_port = server_port_,
                                        .token = kToken,
                                        .ca_file = server_.ca_file().string(),
                                        .log_level = "trace"}) +
                       format(R"(
[[proxies]]
name = "echo"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
transport.useEncryption = true
transport.useCompression = true
)",
                              echo_->port(), remote_port_);
    if (second != Second::none) {
      text += format(R"(
[[proxies]]
name = "echo2"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
)",
                     echo_->port(), remote_port2_);
      if (second == Second::compressed) text += "transport.useCompression = true\n";
    }
    return text;
  }

  ScratchDir dir_{"client_run_e2e"};
  Runtime rt_{2};
  Serverd server_{dir_.path};
  std::uint16_t server_port_ = 0, remote_port_ = 0, remote_port2_ = 0;
  std::shared_ptr<TcpListener> echo_;
  std::unique_ptr<Child> tool_;
};

TEST_F(RunE2E, TunnelSurvivesServerRestartReloadsAndStops) {
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  const fs::path client = dir_.path / "client.toml", out = dir_.path / "tool.out";
  std::ofstream(client) << client_config(Second::none);
  tool_ = start_tool(client, out);
  ASSERT_TRUE(tool_);

  ASSERT_TRUE(wait_text(out, "-> running, remote :" + std::to_string(remote_port_)))
      << slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, std::string(100000, 'q') + "first"));

  // The server goes away and comes back on the same port with the same state.
  ASSERT_EQ(server_.stop(), 0);
  // The lost session takes its proxies with it.
  EXPECT_TRUE(wait_text(out, "proxy echo: running -> ")) << slurp(out);
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  EXPECT_TRUE(wait_text(out, "-> running, remote :" + std::to_string(remote_port_), 2)) << slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "after the restart"));

  // A reload adds a proxy and leaves the first one alone.
  const auto echo_lines = count_of(slurp(out), "proxy echo: ");
  std::ofstream(client) << client_config(Second::plain);
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(out, "proxy echo2: ")) << slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port2_, "second proxy"));
  EXPECT_EQ(count_of(slurp(out), "proxy echo: "), echo_lines) << slurp(out);

  // A reload that changes the second proxy registers it again, and one
  // that drops it removes it; the first stays put through both.
  const fs::path server_log = dir_.path / "serverd.log";
  const auto echo_regs = count_of(slurp(server_log), "proxy [echo] (tcp) registered");
  const auto echo2_regs = count_of(slurp(server_log), "proxy [echo2] (tcp) registered");
  std::ofstream(client) << client_config(Second::compressed);
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(server_log, "proxy [echo2] (tcp) registered", echo2_regs + 1))
      << slurp(server_log);
  EXPECT_TRUE(echo_eventually(rt_, remote_port2_, std::string(50000, 'z')));
  std::ofstream(client) << client_config(Second::none);
  tool_->signal(SIGHUP);
  // (The phases are polled: a reload right after the last may end the
  // proxy before the tool has seen it run.)
  bool removed = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !removed && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    std::istringstream lines(slurp(out));
    for (std::string line; !removed && std::getline(lines, line);)
      removed = line.rfind("proxy echo2: ", 0) == 0 && line.ends_with(" -> removed");
  }
  EXPECT_TRUE(removed) << slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "after the removal"));
  EXPECT_EQ(count_of(slurp(out), "proxy echo: "), echo_lines) << slurp(out);
  EXPECT_EQ(count_of(slurp(server_log), "proxy [echo] (tcp) registered"), echo_regs);

  // A broken file is reported and changes nothing.
  std::ofstream(client) << "[[proxies]]\nname = \n";
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(out, "reload ")) << slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "still there"));

  tool_->signal(SIGTERM);
  EXPECT_EQ(tool_->wait_for(30s), 0) << slurp(out);
  EXPECT_EQ(slurp(out).find(kToken), std::string::npos) << "the token appeared in the tool's output";
}

}  // namespace
}  // namespace orb::client
