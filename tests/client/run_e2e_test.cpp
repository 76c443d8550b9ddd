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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/format.hpp"
#include "core/stream.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using orb::test::run;
using namespace std::chrono_literals;

constexpr const char* kToken = "run-e2e-token-7c41d2";

// Ports a child process binds: this file's own range below the ports
// outgoing connections use (the table in docs/architecture.md).
std::uint16_t free_port(asio::any_io_executor) { return orb::test::port_below_ephemeral(12000, 4000); }

// The server and tool processes: killed and reaped when the handle goes.
using Proc = orb::test::Child;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until `file` holds `what` at least `times` times.
bool wait_text(const fs::path& file, const std::string& what, std::size_t times = 1,
               std::chrono::steady_clock::duration limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (count_of(orb::test::slurp(file), what) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Echoes every connection back.
asio::awaitable<void> echo_conn(StreamPtr s) {
  co_await orb::copy(s, s);
  s->close();
}
asio::awaitable<void> echo_server(std::shared_ptr<TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), echo_conn(*c));
  }
}

// One round trip through the tunnel's public port; false when it fails.
asio::awaitable<bool> echo_once(std::uint16_t port, std::string payload) {
  auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", port);
  if (!c) co_return false;
  StreamPtr s = *c;
  auto w = co_await s->write(asio::buffer(payload));
  if (w.err) co_return false;
  std::string got(payload.size(), '\0');
  (void)s->set_read_deadline(SteadyClock::now() + 5s);
  auto r = co_await read_full(s, asio::buffer(got));
  s->close();
  co_return !r.err && got == payload;
}

// Retries the round trip until it works (a tunnel being set up again
// refuses or drops connections for a while).
bool echo_eventually(Runtime& rt, std::uint16_t port, const std::string& payload, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < end) {
    run(rt, [&]() -> asio::awaitable<void> { ok = co_await echo_once(port, payload); }, 20s);
    if (!ok) std::this_thread::sleep_for(200ms);
  }
  return ok;
}

class RunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("client_run_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The echo service first, so that the free ports picked below differ
    // from its own.
    auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    echo_ = *l;
    server_port_ = free_port(rt_.executor());
    remote_port_ = free_port(rt_.executor());
    remote_port2_ = free_port(rt_.executor());
    ASSERT_EQ((std::set<std::uint16_t>{echo_->port(), server_port_, remote_port_, remote_port2_}.size()), 4u);
    spawn(rt_.executor(), Context::background(), echo_server(echo_));
    std::ofstream(dir_ / "serverd.toml") << format(R"(
bindAddr = "127.0.0.1"
bindPort = %d
proxyBindAddr = "127.0.0.1"
allowPorts = ["%d", "%d"]
[auth]
token = "%s"
[log]
level = "debug"
to = "serverd.log"
)",
                                                   server_port_, remote_port_, remote_port2_, kToken);
  }
  void TearDown() override {
    tool_.reset();
    server_.reset();
    if (echo_) echo_->close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_server() {
    const char* bin = std::getenv("ORB_SERVERD");
    ASSERT_NE(bin, nullptr);
    fs::remove(dir_ / "serverd.out");
    server_ = std::make_unique<Proc>(std::vector<std::string>{bin, "--config", (dir_ / "serverd.toml").string()},
                                     dir_ / "serverd.out");
    ASSERT_TRUE(server_->started());
    auto port = orb::test::wait_line(dir_ / "serverd.out", "orbelund-serverd: listening on port ");
    ASSERT_EQ(port, std::to_string(server_port_)) << orb::test::slurp(dir_ / "serverd.out");
  }

  // The second proxy: absent, plain, or compressed (a changed proxy).
  enum class Second { none, plain, compressed };
  std::string client_config(Second second) {
    std::string text = format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
loginFailExit = false
[auth]
token = "%s"
[transport.tls]
trustedCaFile = "%s"
serverName = "localhost"
[log]
level = "trace"

[[proxies]]
name = "echo"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
transport.useEncryption = true
transport.useCompression = true
)",
                              server_port_, kToken, (dir_ / "state" / "ca.crt").string(), echo_->port(), remote_port_);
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

  Runtime rt_{2};
  fs::path dir_;
  std::uint16_t server_port_ = 0, remote_port_ = 0, remote_port2_ = 0;
  std::shared_ptr<TcpListener> echo_;
  std::unique_ptr<Proc> server_, tool_;
};

TEST_F(RunE2E, TunnelSurvivesServerRestartReloadsAndStops) {
  const char* tool = std::getenv("ORB_TOOL");
  ASSERT_NE(tool, nullptr);
  start_server();
  if (HasFatalFailure()) return;
  std::ofstream(dir_ / "client.toml") << client_config(Second::none);
  const fs::path out = dir_ / "tool.out";
  tool_ = std::make_unique<Proc>(std::vector<std::string>{tool, "run", (dir_ / "client.toml").string()}, out);
  ASSERT_TRUE(tool_->started());

  ASSERT_TRUE(wait_text(out, "-> running, remote :" + std::to_string(remote_port_)))
      << orb::test::slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, std::string(100000, 'q') + "first"));

  // The server goes away and comes back on the same port with the same state.
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait_for(30s), 0);
  // The lost session takes its proxies with it.
  EXPECT_TRUE(wait_text(out, "proxy echo: running -> ")) << orb::test::slurp(out);
  start_server();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_text(out, "-> running, remote :" + std::to_string(remote_port_), 2)) << orb::test::slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "after the restart"));

  // A reload adds a proxy and leaves the first one alone.
  const auto echo_lines = count_of(orb::test::slurp(out), "proxy echo: ");
  std::ofstream(dir_ / "client.toml") << client_config(Second::plain);
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(out, "proxy echo2: ")) << orb::test::slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port2_, "second proxy"));
  EXPECT_EQ(count_of(orb::test::slurp(out), "proxy echo: "), echo_lines) << orb::test::slurp(out);

  // A reload that changes the second proxy registers it again, and one
  // that drops it removes it; the first stays put through both.
  const fs::path server_log = dir_ / "serverd.log";
  const auto echo_regs = count_of(orb::test::slurp(server_log), "proxy [echo] (tcp) registered");
  const auto echo2_regs = count_of(orb::test::slurp(server_log), "proxy [echo2] (tcp) registered");
  std::ofstream(dir_ / "client.toml") << client_config(Second::compressed);
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(server_log, "proxy [echo2] (tcp) registered", echo2_regs + 1))
      << orb::test::slurp(server_log);
  EXPECT_TRUE(echo_eventually(rt_, remote_port2_, std::string(50000, 'z')));
  std::ofstream(dir_ / "client.toml") << client_config(Second::none);
  tool_->signal(SIGHUP);
  // (The phases are polled: a reload right after the last may end the
  // proxy before the tool has seen it run.)
  bool removed = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !removed && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    std::istringstream lines(orb::test::slurp(out));
    for (std::string line; !removed && std::getline(lines, line);)
      removed = line.rfind("proxy echo2: ", 0) == 0 && line.ends_with(" -> removed");
  }
  EXPECT_TRUE(removed) << orb::test::slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "after the removal"));
  EXPECT_EQ(count_of(orb::test::slurp(out), "proxy echo: "), echo_lines) << orb::test::slurp(out);
  EXPECT_EQ(count_of(orb::test::slurp(server_log), "proxy [echo] (tcp) registered"), echo_regs);

  // A broken file is reported and changes nothing.
  std::ofstream(dir_ / "client.toml") << "[[proxies]]\nname = \n";
  tool_->signal(SIGHUP);
  EXPECT_TRUE(wait_text(out, "reload ")) << orb::test::slurp(out);
  EXPECT_TRUE(echo_eventually(rt_, remote_port_, "still there"));

  tool_->signal(SIGTERM);
  EXPECT_EQ(tool_->wait_for(30s), 0) << orb::test::slurp(out);
  EXPECT_EQ(orb::test::slurp(out).find(kToken), std::string::npos) << "the token appeared in the tool's output";
}

}  // namespace
}  // namespace orb::client
