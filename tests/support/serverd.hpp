// What the end-to-end tests share around the built orbelund-serverd: a
// scratch folder, the server's and the client's settings texts, the server
// as a child process, `orbelund-tool run` as one, a local TCP echo service
// with round trips through a tunnel's public port, and waiting for a
// condition or for texts in an output file.
//
// Model
// - Serverd runs ORB_SERVERD on `dir/<name>.toml` (written with
//   configure()), its output in `dir/<name>.out`; start(port) returns once
//   it printed "orbelund-serverd: listening on port N" for that port. On
//   its first start it makes its CA in `dir/state`; clients trust
//   ca_file() with the server name "localhost".
// - server_settings() and client_settings() write the lines every test
//   needs from a small record; anything else goes in as TOML text.
// - Waits poll and end as soon as the condition holds; their limits are
//   generous because the tests share a loaded machine.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/format.hpp"
#include "core/stream.hpp"
#include "support/peer_process.hpp"
#include "support/run.hpp"

namespace orb::test {

// A fresh scratch folder under the system's temporary folder, named after
// `name` and the process, removed with the object.
struct ScratchDir {
  explicit ScratchDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

// How often `what` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Polls `cond` every 20 ms until it holds; false once `limit` has passed.
template <class F>
bool wait_until(F cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until `file` holds `what` at least `times` times.
inline bool wait_text(const std::filesystem::path& file, const std::string& what, std::size_t times = 1,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (count_of(slurp(file), what) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The server's settings: listening on 127.0.0.1:bind_port, proxies bound on
// 127.0.0.1 and allowed only `allow_ports`.
struct ServerSettings {
  std::uint16_t bind_port = 0;
  std::vector<std::uint16_t> allow_ports;
  std::string token;
  std::string top;        // more top-level keys, one per line
  std::string auth;       // more keys of [auth]
  std::string log_level;  // [log] level; the server's default when empty
  std::string log_to;     // [log] to, relative to the settings file; standard output when empty
  std::string tables;     // whole tables after the rest
};

inline std::string server_settings(const ServerSettings& s) {
  std::string allow;
  for (auto p : s.allow_ports) allow += format("%s\"%d\"", allow.empty() ? "" : ", ", p);
  std::string text = format("bindAddr = \"127.0.0.1\"\nbindPort = %d\nproxyBindAddr = \"127.0.0.1\"\n"
                            "allowPorts = [%s]\n%s[auth]\ntoken = \"%s\"\n%s",
                            s.bind_port, allow, s.top, s.token, s.auth);
  if (!s.log_level.empty() || !s.log_to.empty()) {
    text += "[log]\n";
    if (!s.log_level.empty()) text += format("level = \"%s\"\n", s.log_level);
    if (!s.log_to.empty()) text += format("to = \"%s\"\n", s.log_to);
  }
  return text + s.tables;
}

// The client's settings: the server on 127.0.0.1:server_port, retrying a
// failed login instead of giving up.
struct ClientSettings {
  std::uint16_t server_port = 0;
  std::string token;      // [auth] token; no [auth] when empty
  std::string ca_file;    // TLS trusting this CA for "localhost"; nothing said about TLS when empty
  bool plain = false;     // TLS off
  std::string log_level;  // [log] level; the default when empty
  std::string tables;     // more tables and the proxies, after the rest
};

inline std::string client_settings(const ClientSettings& c) {
  std::string text = format("serverAddr = \"127.0.0.1\"\nserverPort = %d\nloginFailExit = false\n", c.server_port);
  if (!c.token.empty()) text += format("[auth]\ntoken = \"%s\"\n", c.token);
  if (c.plain) text += "[transport.tls]\nenable = false\n";
  if (!c.ca_file.empty())
    text += format("[transport.tls]\ntrustedCaFile = \"%s\"\nserverName = \"localhost\"\n", c.ca_file);
  if (!c.log_level.empty()) text += format("[log]\nlevel = \"%s\"\n", c.log_level);
  return text + c.tables;
}

// orbelund-serverd (the program ORB_SERVERD names) run from
// `dir/<name>.toml`, its output in `dir/<name>.out`.
class Serverd {
 public:
  explicit Serverd(std::filesystem::path dir, std::string name = "serverd")
      : dir_(std::move(dir)), name_(std::move(name)) {}

  // Writes the settings file the next start() reads.
  void configure(const std::string& text) { std::ofstream(settings(), std::ios::trunc) << text; }

  // Starts it and waits until it listens on `port`; a test failure otherwise.
  void start(std::uint16_t port) {
    const char* bin = std::getenv("ORB_SERVERD");
    ASSERT_NE(bin, nullptr) << "ORB_SERVERD names the server to test";
    std::filesystem::remove(out());
    child_ = std::make_unique<Child>(std::vector<std::string>{bin, "--config", settings().string()}, out().string());
    ASSERT_TRUE(child_->started());
    // Until it says it listens, or exits (a port taken meanwhile, a bad
    // setting): no point in waiting for a dead process.
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      got = wait_line(out(), "orbelund-serverd: listening on port ", std::chrono::milliseconds(200));
      if (got.empty() && child_->wait_for(std::chrono::seconds(0)) != -2) break;
    }
    if (got.empty()) child_.reset();
    ASSERT_EQ(got, std::to_string(port)) << slurp(out());
  }
  void signal(int sig) {
    if (child_) child_->signal(sig);
  }
  // Gone without a goodbye: no session is closed, the sockets just die.
  void kill() {
    if (!child_) return;
    child_->stop();
    child_.reset();
  }
  // SIGTERM and the exit status (-2 when it did not end within 30 s).
  int stop() {
    if (!child_) return 0;
    child_->signal(SIGTERM);
    int rc = child_->wait_for(std::chrono::seconds(30));
    child_.reset();
    return rc;
  }
  std::filesystem::path ca_file() const { return dir_ / "state" / "ca.crt"; }
  std::filesystem::path settings() const { return dir_ / (name_ + ".toml"); }
  std::filesystem::path out() const { return dir_ / (name_ + ".out"); }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::unique_ptr<Child> child_;
};

// `orbelund-tool run config` (the program ORB_TOOL names), its output in
// `out`; null, with a test failure, when it cannot start.
inline std::unique_ptr<Child> start_tool(const std::filesystem::path& config, const std::filesystem::path& out) {
  const char* tool = std::getenv("ORB_TOOL");
  EXPECT_NE(tool, nullptr) << "ORB_TOOL names the tool to test";
  if (!tool) return nullptr;
  auto c = std::make_unique<Child>(std::vector<std::string>{tool, "run", config.string()}, out.string());
  EXPECT_TRUE(c->started());
  return c->started() ? std::move(c) : nullptr;
}

// Echoes every connection back.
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

// An echo service on 127.0.0.1:port (0: a port the system picks); closing
// the listener ends it. Null when the port cannot be bound.
inline std::shared_ptr<TcpListener> start_echo(asio::any_io_executor ex, std::uint16_t port = 0) {
  auto l = TcpListener::listen(ex, "127.0.0.1", port);
  if (!l) return nullptr;
  spawn(ex, Context::background(), echo_server(*l));
  return *l;
}

// Writes `payload` and reads as many bytes back; true when they match.
inline asio::awaitable<bool> round_trip(StreamPtr s, std::string payload) {
  auto w = co_await s->write(asio::buffer(payload));
  if (w.err) co_return false;
  std::string got(payload.size(), '\0');
  (void)s->set_read_deadline(SteadyClock::now() + std::chrono::seconds(20));
  auto r = co_await read_full(s, asio::buffer(got));
  (void)s->set_read_deadline(TimePoint{});
  co_return !r.err && got == payload;
}

// One round trip on a new connection to 127.0.0.1:port.
inline asio::awaitable<bool> echo_once(std::uint16_t port, std::string payload) {
  auto c = co_await dial_tcp(Context::background().with_timeout(std::chrono::seconds(10)), "127.0.0.1", port);
  if (!c) co_return false;
  StreamPtr s = *c;
  bool ok = co_await round_trip(s, std::move(payload));
  s->close();
  co_return ok;
}

// Retries the round trip until it works (a tunnel being set up again refuses
// or drops connections for a while); false once `limit` has passed.
inline bool echo_eventually(Runtime& rt, std::uint16_t port, const std::string& payload,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < end) {
    run(rt, [&]() -> asio::awaitable<void> { ok = co_await echo_once(port, payload); }, std::chrono::seconds(40));
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ok;
}

}  // namespace orb::test
