// Health checks through the real tunnel: the service in process against the
// built orbelund-serverd, with tcp proxies whose local services the test
// switches off and on. A proxy whose service fails its check is withdrawn
// from the server (its public port refuses connections) and registered
// again once the service answers; proxies with healthy services are left
// alone; and an outage that is over does not count towards the next one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>

#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orb::test;

// This program's own block of ports, for the server, the proxies and the
// local services alike.
std::uint16_t free_port() { return orb::test::port_below_ephemeral(27000, 1000); }

constexpr const char* kToken = "health-e2e-token-5d21c7";

// Checks every second, gives up on a probe after a second, and withdraws
// after two failures in a row.
std::string checked_proxy(const std::string& name, std::uint16_t local, std::uint16_t remote,
                          const std::string& check) {
  return format("\n[[proxies]]\nname = \"%s\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = %d\n"
                "remotePort = %d\nhealthCheck.intervalSeconds = 1\nhealthCheck.timeoutSeconds = 1\n"
                "healthCheck.maxFailed = 2\n%s\n",
                name, local, remote, check);
}

// An echo service on a fixed port that can be switched off (nothing
// listens: connections are refused) and on again.
class SwitchableEcho {
 public:
  SwitchableEcho(asio::any_io_executor ex, std::uint16_t port) : ex_(std::move(ex)), port_(port) {}
  ~SwitchableEcho() { off(); }
  bool on() {
    listener_ = start_echo(ex_, port_);
    return listener_ != nullptr;
  }
  void off() {
    if (listener_) listener_->close();
    listener_.reset();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::any_io_executor ex_;
  std::uint16_t port_;
  std::shared_ptr<TcpListener> listener_;
};

// A small HTTP service: "/health" answers 200, or 503 while it is down or
// for the next `fail_next` probes; any other path answers 200 with the path
// as the body. One request per connection. The switches and counters are
// shared with the serving tasks, which may outlive the object.
struct HttpState {
  std::atomic<bool> down{false};
  std::atomic<int> fail_next{0};
  // Probes seen, probes answered 503, and probes that carried the
  // configured extra header.
  std::atomic<int> probes{0}, failed{0}, with_header{0};
};

class HttpService {
 public:
  explicit HttpService(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~HttpService() {
    if (listener_) listener_->close();
  }
  bool start() {
    auto l = TcpListener::listen(ex_, "127.0.0.1", 0);
    if (!l) return false;
    listener_ = *l;
    spawn(ex_, Context::background(), serve(listener_, st_));
    return true;
  }
  std::uint16_t port() const { return listener_->port(); }
  HttpState& operator*() { return *st_; }
  HttpState* operator->() { return st_.get(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<TcpListener> l, std::shared_ptr<HttpState> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      spawn(ex, Context::background(), answer(*c, st));
    }
  }
  static asio::awaitable<void> answer(StreamPtr s, std::shared_ptr<HttpState> st) {
    std::string head;
    char buf[1024];
    (void)s->set_read_deadline(SteadyClock::now() + 20s);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
      auto r = co_await s->read_some(asio::buffer(buf));
      if (r.err) break;
      head.append(buf, r.n);
    }
    auto sp1 = head.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    int status = 200;
    std::string body = path;
    if (path == "/health") {
      ++st->probes;
      if (head.find("\r\nX-Probe: e2e\r\n") != std::string::npos) ++st->with_header;
      int n = st->fail_next.load();
      bool fail = st->down.load();
      while (!fail && n > 0) fail = st->fail_next.compare_exchange_weak(n, n - 1);
      if (fail) {
        status = 503;
        ++st->failed;
      }
      body = fail ? "down" : "up";
    }
    auto resp = format("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                       status, status == 200 ? "OK" : "Service Unavailable", body.size(), body);
    (void)co_await s->write(asio::buffer(resp));
    s->close();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<HttpState> st_ = std::make_shared<HttpState>();
};

class HealthE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_port_ = free_port();
    ASSERT_NE(server_port_, 0);
  }
  void TearDown() override {
    if (svc_ && task_.valid() && !task_.done()) {
      svc_->GracefulClose(500ms);
      EXPECT_TRUE(task_.wait_blocking_for(30s)) << "the service did not stop";
    }
    (void)server_.stop();
  }

  void start_server(const std::vector<std::uint16_t>& ports) {
    server_.configure(server_settings({.bind_port = server_port_,
                                       .allow_ports = ports,
                                       .token = kToken,
                                       .log_level = "debug",
                                       .log_to = "serverd.log"}));
    ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  }

  void start_service(const std::string& proxies) {
    auto cfg = config::ParseClientContent(client_settings(
        {.server_port = server_port_, .token = kToken, .ca_file = server_.ca_file().string(), .tables = proxies}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    ServiceOptions o;
    o.common = cfg->common;
    o.proxyCfgs = cfg->proxies;
    o.executor = rt_.executor();
    auto s = Service::NewService(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc_ = *s;
    task_ = spawn_result(rt_.executor(), Context::background(), svc_->Run(Context::background()));
  }

  std::string phase(const std::string& name) const {
    auto st = svc_->getProxyStatus(name);
    return st ? st->Phase : "";
  }
  bool phase_becomes(const std::string& name, const std::string& want, std::chrono::seconds limit = 60s) const {
    return wait_until([&] { return phase(name) == want; }, limit);
  }

  // A connection to the server's public port is refused: the proxy is gone
  // there, not merely failing.
  bool refused(std::uint16_t port) {
    bool r = false;
    orb::test::run(rt_, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", port);
      r = !c.ok();
      if (c) (*c)->close();
    });
    return r;
  }
  bool refused_eventually(std::uint16_t port) {
    return wait_until([&] { return refused(port); }, 30s);
  }

  // GET `path` through the public port; true when the local service's 200
  // answer comes back with the path as its body.
  bool http_get_once(std::uint16_t port, const std::string& path) {
    bool ok = false;
    orb::test::run(
        rt_,
        [&]() -> asio::awaitable<void> {
          auto c = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", port);
          if (!c) co_return;
          StreamPtr s = *c;
          auto req = format("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
          if ((co_await s->write(asio::buffer(req))).err) co_return;
          (void)s->set_read_deadline(SteadyClock::now() + 20s);
          std::string got;
          char buf[4096];
          for (;;) {
            auto r = co_await s->read_some(asio::buffer(buf));
            got.append(buf, r.n);
            if (r.err) break;
          }
          s->close();
          ok = got.rfind("HTTP/1.1 200 ", 0) == 0 && got.size() >= path.size() &&
               got.compare(got.size() - path.size(), path.size(), path) == 0;
        },
        40s);
    return ok;
  }
  bool http_get_eventually(std::uint16_t port, const std::string& path) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (http_get_once(port, path)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string server_log() { return slurp(dir_.path / "serverd.log"); }

  ScratchDir dir_{"client_health_e2e"};
  Runtime rt_{2};
  Serverd server_{dir_.path};
  std::uint16_t server_port_ = 0;
  ServicePtr svc_;
  Task task_;
};

// The tcp check: the echo service switched off withdraws its proxy, and
// switched on registers it again. The http-checked proxy beside it, whose
// service stays up, keeps running and carrying traffic throughout.
TEST_F(HealthE2E, TcpCheckWithdrawsAndRestoresOnlyItsOwnProxy) {
  const auto local = free_port(), tcp_remote = free_port(), http_remote = free_port();
  ASSERT_NE(local, 0);
  SwitchableEcho echo(rt_.executor(), local);
  ASSERT_TRUE(echo.on());
  HttpService web(rt_.executor());
  ASSERT_TRUE(web.start());
  ASSERT_NO_FATAL_FAILURE(start_server({tcp_remote, http_remote}));
  ASSERT_NO_FATAL_FAILURE(
      start_service(checked_proxy("echo", local, tcp_remote, "healthCheck.type = \"tcp\"") +
                    checked_proxy("web", web.port(), http_remote,
                                  "healthCheck.type = \"http\"\nhealthCheck.path = \"/health\"")));
  ASSERT_TRUE(phase_becomes("echo", "running")) << phase("echo");
  ASSERT_TRUE(phase_becomes("web", "running")) << phase("web");
  EXPECT_TRUE(echo_eventually(rt_, tcp_remote, "before the outage"));
  EXPECT_TRUE(http_get_eventually(http_remote, "/before"));

  // Nothing listens locally any more: withdrawn, and the server gives the
  // public port up.
  echo.off();
  ASSERT_TRUE(refused_eventually(local)) << "the local service still accepts";
  ASSERT_TRUE(phase_becomes("echo", "check failed")) << phase("echo");
  EXPECT_TRUE(refused_eventually(tcp_remote)) << "the withdrawn proxy's port still accepts";
  EXPECT_TRUE(wait_until([&] { return count_of(server_log(), "proxy [echo] closed") == 1; }, 30s)) << server_log();
  EXPECT_EQ(phase("web"), "running");
  EXPECT_TRUE(http_get_once(http_remote, "/during"));

  // Back on the same port: registered again and carrying traffic.
  ASSERT_TRUE(echo.on());
  ASSERT_TRUE(phase_becomes("echo", "running")) << phase("echo");
  EXPECT_TRUE(echo_eventually(rt_, tcp_remote, std::string(64 * 1024, 'r')));
  auto log = server_log();
  EXPECT_EQ(count_of(log, "proxy [echo] (tcp) registered"), 2u) << log;
  EXPECT_EQ(count_of(log, "proxy [web] (tcp) registered"), 1u) << log;
  EXPECT_EQ(count_of(log, "proxy [web] closed"), 0u) << log;
}

// The http check: answers other than 2xx withdraw the proxy, good answers
// restore it. After that recovered outage a single bad answer is not enough
// with maxFailed = 2: the count of failures started again at the recovery.
TEST_F(HealthE2E, HttpCheckWithdrawsRestoresAndForgetsARecoveredOutage) {
  const auto remote = free_port();
  HttpService web(rt_.executor());
  ASSERT_TRUE(web.start());
  ASSERT_NO_FATAL_FAILURE(start_server({remote}));
  ASSERT_NO_FATAL_FAILURE(start_service(checked_proxy(
      "web", web.port(), remote,
      "healthCheck.type = \"http\"\nhealthCheck.path = \"/health\"\n"
      "healthCheck.httpHeaders = [{ name = \"x-probe\", value = \"e2e\" }]")));
  ASSERT_TRUE(phase_becomes("web", "running")) << phase("web");
  EXPECT_TRUE(http_get_eventually(remote, "/first"));
  EXPECT_GT(web->with_header.load(), 0) << "the probes lack the configured header";

  // The outage: two or more failed probes in a row.
  web->down = true;
  ASSERT_TRUE(phase_becomes("web", "check failed")) << phase("web");
  EXPECT_GE(web->failed.load(), 2);
  EXPECT_TRUE(refused_eventually(remote)) << "the withdrawn proxy's port still accepts";

  web->down = false;
  ASSERT_TRUE(phase_becomes("web", "running")) << phase("web");
  EXPECT_TRUE(http_get_eventually(remote, "/recovered"));
  EXPECT_EQ(count_of(server_log(), "proxy [web] (tcp) registered"), 2u) << server_log();

  // One bad answer, then good ones: the proxy stays up all along. Two good
  // probes after the bad one leave the monitor time to act on it.
  const int failed_before = web->failed.load();
  web->fail_next = 1;
  ASSERT_TRUE(wait_until([&] { return web->failed.load() > failed_before; }, 30s));
  const int probes_at_failure = web->probes.load();
  bool stayed = true;
  EXPECT_TRUE(wait_until(
      [&] {
        stayed = stayed && phase("web") == "running";
        return web->probes.load() >= probes_at_failure + 2;
      },
      30s));
  EXPECT_TRUE(stayed) << "one failure withdrew the proxy";
  EXPECT_EQ(web->failed.load(), failed_before + 1);
  EXPECT_TRUE(http_get_once(remote, "/still"));
  auto log = server_log();
  EXPECT_EQ(count_of(log, "proxy [web] closed"), 1u) << log;
  EXPECT_EQ(count_of(log, "proxy [web] (tcp) registered"), 2u) << log;
}

}  // namespace
}  // namespace orb::client
