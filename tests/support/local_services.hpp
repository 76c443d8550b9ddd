// The local services a desktop session talks to, as separate processes:
// the built orbelund-configd (real HTTPS with its own CA, accounts and node
// files it re-reads when they change) and two built orbelund-serverd (one
// per node, run-time credentials checked with configd's key), plus an echo
// service on the test's own runtime for the tunnels to reach.
//
// Model
// - A fixture derives from LocalServices and calls start() from its SetUp;
//   the programs come from ORB_CONFIGD and ORB_SERVERD. Everything lives in
//   a private folder that the destructor removes, after stopping the
//   processes.
// - Node "a" is served by server 0, node "b" by server 1; node_text() writes
//   tcp proxies to the echo service on remote ports remote_[i]. Accounts
//   (all with kPassword): demo (a, b), single (a), empty (none), lost (a
//   missing node), blank (node "blank"), limited (a).
// - opts_ points a session at configd (its URL and CA).
#pragma once

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/stream.hpp"
#include "runtime/runtime.hpp"
#include "service.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::test {

inline constexpr const char* kServiceToken = "rt-e2e-token-51c0";
inline constexpr const char* kPassword = "demo-pass-8841";

// Written aside and renamed, so configd never reads half a file.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  auto tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::trunc) << text;
  std::filesystem::rename(tmp, p);
}

class LocalServices {
 protected:
  // Ports for the servers and tunnels are picked in [port_base, port_base + port_span).
  LocalServices(std::uint32_t port_base, std::uint32_t port_span) : port_base_(port_base), port_span_(port_span) {
    dir_ = std::filesystem::temp_directory_path() /
           format("orb-local-services-%d-%d", static_cast<int>(::getpid()), next_dir_++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "nodes");
    // Cheap password checks keep the tests quick; ORB_TEST_HASH_ITERATIONS
    // (e.g. 600000, the service's default) measures a login as deployed.
    int rounds = 1000;
    if (const char* r = std::getenv("ORB_TEST_HASH_ITERATIONS")) rounds = std::atoi(r);
    hash_ = *configd::HashPassword(kPassword, rounds);
  }
  ~LocalServices() {
    // Gone at once, as the processes were never asked to end cleanly.
    for (auto& s : servers_)
      if (s) s->kill();
    if (configd_) configd_->stop();
    if (echo_) echo_->close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t free_port() { return port_below_ephemeral(port_base_, port_span_); }

  // The echo service, the ports, the default files (node a with proxy 0,
  // node b with proxy 1), configd and both servers.
  void start() {
    echo_ = start_echo(rt_.executor());
    ASSERT_TRUE(echo_);
    std::set<std::uint16_t> ports{echo_->port()};
    for (auto* p : {&server_port_[0], &server_port_[1], &remote_[0], &remote_[1], &remote_[2], &remote_[3]}) {
      *p = free_port();
      ports.insert(*p);
    }
    ASSERT_EQ(ports.size(), 7u);
    write_accounts("");
    write_node("a", node_text(0, {0}));
    write_node("b", node_text(1, {1}));
    start_configd();
    for (int i = 0; i < 2; ++i) start_server(i);
  }

  void write_accounts(const std::string& service_extra) {
    write_file(dir_ / "accounts.toml", format(R"([service]
refreshIntervalSeconds = 5
maxFailedLogins = 2
failureWindowSeconds = 60
%s
[[accounts]]
name = "demo"
password = "%s"
nodes = ["a", "b"]

[[accounts]]
name = "single"
password = "%s"
nodes = ["a"]

[[accounts]]
name = "empty"
password = "%s"
nodes = []

[[accounts]]
name = "lost"
password = "%s"
nodes = ["missing"]

[[accounts]]
name = "blank"
password = "%s"
nodes = ["blank"]

[[accounts]]
name = "limited"
password = "%s"
nodes = ["a"]
)",
                                              service_extra, hash_, hash_, hash_, hash_, hash_, hash_));
  }

  // A node on server i with tcp proxies to the echo service on the given
  // remote ports (by index).
  std::string node_text(int server, std::vector<int> remotes, std::string extra = "") {
    std::string t = format(R"(serverAddr = "127.0.0.1"
serverPort = %d
user = "n%d"
%s
[auth]
token = "%s"
[transport]
tls.enable = false
)",
                           server_port_[server], server, extra, kServiceToken);
    for (int r : remotes) {
      t += format(R"(
[[proxies]]
name = "echo%d"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
)",
                  r, echo_->port(), remote_[r]);
    }
    return t;
  }
  void write_node(const std::string& name, const std::string& text) { write_file(dir_ / "nodes" / (name + ".toml"), text); }

  void start_configd() {
    const char* bin = std::getenv("ORB_CONFIGD");
    ASSERT_NE(bin, nullptr);
    configd_ = std::make_unique<Child>(
        std::vector<std::string>{bin, "--accounts", (dir_ / "accounts.toml").string(), "--listen", "127.0.0.1:0",
                                 "--state-dir", (dir_ / "configd-state").string(), "--capability-key",
                                 (dir_ / "capability.key").string()},
        (dir_ / "configd.out").string());
    ASSERT_TRUE(configd_->started());
    auto url = wait_line(dir_ / "configd.out", "orbelund-configd: serving ");
    ASSERT_FALSE(url.empty()) << slurp(dir_ / "configd.out");
    opts_.endpoint = url;
    opts_.ca_file = (dir_ / "configd-state" / "ca.pem").string();
    // The key exists once configd serves.
    ASSERT_TRUE(std::filesystem::exists(dir_ / "capability.key"));
  }

  void start_server(int i) {
    servers_[i] = std::make_unique<Serverd>(dir_, format("serverd%d", i));
    servers_[i]->configure(server_settings({
        .bind_port = server_port_[i],
        .allow_ports = {std::begin(remote_), std::end(remote_)},
        .token = kServiceToken,
        .top = format("stateDir = \"state%d\"\n", i),
        .tables = format("[credential]\nmode = \"hmac\"\nkeyFile = \"%s\"\n", (dir_ / "capability.key").string()),
    }));
    ASSERT_NO_FATAL_FAILURE(servers_[i]->start(server_port_[i]));
  }

  std::uint32_t port_base_, port_span_;
  std::filesystem::path dir_;
  std::string hash_;
  Runtime rt_{2};
  std::shared_ptr<TcpListener> echo_;
  std::uint16_t server_port_[2]{};
  std::uint16_t remote_[4]{};
  std::unique_ptr<Child> configd_;
  std::unique_ptr<Serverd> servers_[2];
  runtime::RunOptions opts_;

 private:
  static inline int next_dir_ = 0;
};

}  // namespace orb::test
