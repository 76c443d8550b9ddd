// What the visitor end-to-end tests share: the server and the clients as
// processes in a scratch folder per test, on top of the shared end-to-end
// pieces (waits on output, a loopback echo service, settings texts).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/stream.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/serverd.hpp"

namespace orb::visitor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orb::test::count_of;
using orb::test::echo_eventually;
using orb::test::echo_once;
using orb::test::echo_server;
using orb::test::wait_text;

inline constexpr const char* kToken = "visitor-e2e-token-5e02b7";

// Ports for the server and the visitors: each test program has a range of
// its own (tests started together have neighbouring process ids, so ranges
// shared between programs would hand out the same ports), clear of the
// other end-to-end tests' ranges and of the outgoing-connection range.
inline constexpr std::uint32_t kStcpPorts = 21000, kSudpPorts = 22000, kPortSpan = 1000;

// The tool processes: killed and reaped when the handle goes.
using Proc = orb::test::Child;

// The server, its files and the clients' common part.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace(std::string("visitor_e2e_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir_ = scratch_->path;
    server_.emplace(dir_);
    server_port_ = free_port();
    ASSERT_NE(server_port_, 0);
    server_->configure(orb::test::server_settings(
        {.bind_port = server_port_, .token = kToken, .log_level = "debug", .log_to = "serverd.log"}));
  }
  // A free port from the test program's range.
  virtual std::uint16_t free_port() = 0;

  void TearDown() override {
    clients_.clear();
    server_.reset();
    scratch_.reset();
  }

  void start_server() { server_->start(server_port_); }

  // Writes `name`.toml and starts `orbelund-tool run` on it; its output
  // goes to `name`.out.
  Proc& start_client(const std::string& name, const std::string& body) {
    write_config(name, body);
    auto p = orb::test::start_tool(dir_ / (name + ".toml"), out(name));
    if (!p) p = std::make_unique<Proc>(std::vector<std::string>{"/bin/false"}, out(name).string());
    clients_.push_back(std::move(p));
    return *clients_.back();
  }
  void write_config(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / (name + ".toml"))
        << orb::test::client_settings({.server_port = server_port_,
                                       .token = kToken,
                                       .ca_file = server_->ca_file().string(),
                                       .log_level = "debug",
                                       .tables = body});
  }
  fs::path out(const std::string& name) const { return dir_ / (name + ".out"); }
  std::string text(const std::string& name) const { return orb::test::slurp(out(name)); }

  Runtime rt_{2};
  std::optional<orb::test::ScratchDir> scratch_;
  fs::path dir_;
  std::uint16_t server_port_ = 0;
  std::optional<orb::test::Serverd> server_;
  std::vector<std::unique_ptr<Proc>> clients_;
};

}  // namespace orb::visitor::e2e
