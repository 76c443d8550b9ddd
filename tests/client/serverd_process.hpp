// What the client's end-to-end tests share: the built orbelund-serverd as a
// child process in a scratch directory, a local TCP echo service, and round
// trips through a tunnel's public port.
//
// The server makes its CA in `dir/state` on first start; clients trust
// `ca_file()`. Ports come from `base`..`base + 2999` (each test program
// has its own block within 6000-11999): below the kernel's range for
// outgoing connections and apart from the other tests' ranges, so nothing
// running alongside takes one between the probe and the server's bind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/async.hpp"
#include "core/stream.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"

namespace orb::client::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::uint16_t free_port_from(std::uint32_t base) { return orb::test::port_below_ephemeral(base, 3000); }

// A fresh scratch directory, removed with the object.
struct ScratchDir {
  explicit ScratchDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// orbelund-serverd run from `dir/serverd.toml` (written by the caller), its
// output in `dir/serverd.out`.
class Serverd {
 public:
  explicit Serverd(fs::path dir) : dir_(std::move(dir)) {}

  // Starts it and waits until it listens on `port`; a test failure otherwise.
  void start(std::uint16_t port) {
    const char* bin = std::getenv("ORB_SERVERD");
    ASSERT_NE(bin, nullptr) << "ORB_SERVERD names the server to test";
    fs::remove(out());
    child_ = std::make_unique<orb::test::Child>(
        std::vector<std::string>{bin, "--config", (dir_ / "serverd.toml").string()}, out().string());
    ASSERT_TRUE(child_->started());
    // Until it says it listens, or exits (a port taken meanwhile, a bad
    // setting): no point in waiting for a dead process.
    std::string got;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
      got = orb::test::wait_line(out(), "orbelund-serverd: listening on port ", 200ms);
      if (got.empty() && child_->wait_for(0s) != -2) break;
    }
    if (got.empty()) child_.reset();
    ASSERT_EQ(got, std::to_string(port)) << orb::test::slurp(out());
  }
  void signal(int sig) {
    if (child_) child_->signal(sig);
  }
  // Gone without a goodbye: no session is closed, the sockets just die.
  void kill() {
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait();
    child_.reset();
  }
  // SIGTERM and the exit status (-2 when it did not end within 30 s).
  int stop() {
    if (!child_) return 0;
    child_->signal(SIGTERM);
    int rc = child_->wait_for(30s);
    child_.reset();
    return rc;
  }
  fs::path ca_file() const { return dir_ / "state" / "ca.crt"; }
  fs::path out() const { return dir_ / "serverd.out"; }

 private:
  fs::path dir_;
  std::unique_ptr<orb::test::Child> child_;
};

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

// Writes `payload` and reads as many bytes back; true when they match.
inline asio::awaitable<bool> round_trip(StreamPtr s, std::string payload) {
  auto w = co_await s->write(asio::buffer(payload));
  if (w.err) co_return false;
  std::string got(payload.size(), '\0');
  (void)s->set_read_deadline(SteadyClock::now() + 20s);
  auto r = co_await read_full(s, asio::buffer(got));
  (void)s->set_read_deadline(TimePoint{});
  co_return !r.err && got == payload;
}

// One round trip on a new connection to `port`.
inline asio::awaitable<bool> echo_once(std::uint16_t port, std::string payload) {
  auto c = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", port);
  if (!c) co_return false;
  StreamPtr s = *c;
  bool ok = co_await round_trip(s, std::move(payload));
  s->close();
  co_return ok;
}

// Retries the round trip until it works (a tunnel being set up again refuses
// or drops connections for a while); false once `limit` has passed.
inline bool echo_eventually(Runtime& rt, std::uint16_t port, const std::string& payload,
                            std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < end) {
    orb::test::run(rt, [&]() -> asio::awaitable<void> { ok = co_await echo_once(port, payload); }, 40s);
    if (!ok) std::this_thread::sleep_for(200ms);
  }
  return ok;
}

// Polls `cond` every 20 ms until it holds; false once `limit` has passed.
template <class F>
bool wait_until(F cond, std::chrono::steady_clock::duration limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace orb::client::e2e
