// What the visitor end-to-end tests share: processes, waits on their
// output, a loopback echo service and the configuration texts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/stream.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"

namespace orb::visitor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "visitor-e2e-token-5e02b7";

// Ports for the server and the visitors: each test program has a range of
// its own (tests started together have neighbouring process ids, so ranges
// shared between programs would hand out the same ports), clear of the
// other end-to-end tests' ranges and of the outgoing-connection range.
inline constexpr std::uint32_t kStcpPorts = 21000, kSudpPorts = 22000, kPortSpan = 1000;

// The server and tool processes: killed and reaped when the handle goes.
using Proc = orb::test::Child;

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until `file` holds `what` at least `times` times.
inline bool wait_text(const fs::path& file, const std::string& what, std::size_t times = 1,
                      std::chrono::steady_clock::duration limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (count_of(orb::test::slurp(file), what) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline asio::awaitable<void> echo_conn(StreamPtr s) {
  co_await orb::copy(s, s);
  s->close();
}
inline asio::awaitable<void> echo_server(std::shared_ptr<TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), echo_conn(*c));
  }
}

// One round trip through a local port; false when it fails.
inline asio::awaitable<bool> echo_once(std::uint16_t port, std::string payload) {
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
inline bool echo_eventually(Runtime& rt, std::uint16_t port, const std::string& payload,
                            std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < end) {
    orb::test::run(rt, [&]() -> asio::awaitable<void> { ok = co_await echo_once(port, payload); }, 20s);
    if (!ok) std::this_thread::sleep_for(200ms);
  }
  return ok;
}

// The server, its files and the clients' common part.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (std::string("visitor_e2e_") + ::testing::UnitTest::GetInstance()
                                            ->current_test_info()->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_port_ = free_port();
    ASSERT_NE(server_port_, 0);
    std::ofstream(dir_ / "serverd.toml") << format(R"(
bindAddr = "127.0.0.1"
bindPort = %d
proxyBindAddr = "127.0.0.1"
[auth]
token = "%s"
[log]
level = "debug"
to = "serverd.log"
)",
                                                   server_port_, kToken);
  }
  // A free port from the test program's range.
  virtual std::uint16_t free_port() = 0;

  void TearDown() override {
    clients_.clear();
    server_.reset();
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

  std::string common_config() const {
    return format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
loginFailExit = false
[auth]
token = "%s"
[transport.tls]
trustedCaFile = "%s"
serverName = "localhost"
[log]
level = "debug"
)",
                  server_port_, kToken, (dir_ / "state" / "ca.crt").string());
  }

  // Writes `name`.toml and starts `orbelund-tool run` on it; its output
  // goes to `name`.out.
  Proc& start_client(const std::string& name, const std::string& body) {
    write_config(name, body);
    const char* tool = std::getenv("ORB_TOOL");
    EXPECT_NE(tool, nullptr);
    auto p = std::make_unique<Proc>(std::vector<std::string>{tool ? tool : "/bin/false", "run",
                                                             (dir_ / (name + ".toml")).string()},
                                    out(name));
    EXPECT_TRUE(p->started());
    clients_.push_back(std::move(p));
    return *clients_.back();
  }
  void write_config(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / (name + ".toml")) << common_config() << body;
  }
  fs::path out(const std::string& name) const { return dir_ / (name + ".out"); }
  std::string text(const std::string& name) const { return orb::test::slurp(out(name)); }

  Runtime rt_{2};
  fs::path dir_;
  std::uint16_t server_port_ = 0;
  std::unique_ptr<Proc> server_;
  std::vector<std::unique_ptr<Proc>> clients_;
};

}  // namespace orb::visitor::e2e
