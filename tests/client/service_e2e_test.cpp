// The tunnel service in process against the built orbelund-serverd over TLS
// (the server's own CA), with a tcp proxy to a local echo service: what the
// service does when the server vanishes and comes back, when the proxy list
// changes under live connections, when the server refuses a proxy for a
// while, and when a server without multiplexing stops answering heartbeats.
// The server is a real process, so it can be killed, stopped and resumed.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::client {
namespace {

using namespace std::chrono_literals;
using namespace orb::test;

// This program's own block of ports (the table in docs/architecture.md).
std::uint16_t free_port() { return port_below_ephemeral(9000, 3000); }

constexpr const char* kToken = "service-e2e-token-e60a4b";

std::string tcp_proxy(const std::string& name, std::uint16_t local, std::uint16_t remote, std::string extra = "") {
  return format("\n[[proxies]]\nname = \"%s\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = %d\n"
                "remotePort = %d\n%s\n",
                name, local, remote, extra);
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = start_echo(rt_.executor());
    ASSERT_TRUE(echo_);
    server_port_ = free_port();
    ASSERT_NE(server_port_, 0);
  }
  void TearDown() override {
    if (svc_ && task_.valid() && !task_.done()) stop_service();
    server_.signal(SIGCONT);
    (void)server_.stop();
    if (echo_) echo_->close();
  }

  // Writes the server's settings: the proxies may take `ports`.
  void server_settings(const std::vector<std::uint16_t>& ports, const std::string& extra = "") {
    server_.configure(orb::test::server_settings({.bind_port = server_port_,
                                                  .allow_ports = ports,
                                                  .token = kToken,
                                                  .log_level = "debug",
                                                  .log_to = "serverd.log",
                                                  .tables = extra}));
  }

  config::ClientConfig parse(const std::string& common_extra, const std::string& proxies) {
    auto cfg = config::ParseClientContent(client_settings({.server_port = server_port_,
                                                           .token = kToken,
                                                           .ca_file = server_.ca_file().string(),
                                                           .tables = common_extra + "\n" + proxies}));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg ? *cfg : config::ClientConfig{};
  }

  // Starts the service on `cfg`; every connector it makes is counted with
  // the time it was made (one per login attempt).
  void start_service(const config::ClientConfig& cfg, ServiceTimings timings = {}) {
    ServiceOptions o;
    o.common = cfg.common;
    o.proxyCfgs = cfg.proxies;
    o.executor = rt_.executor();
    o.timings = timings;
    o.connectorCreator = [this](Context ctx, const config::ClientCommonConfig& c) {
      {
        std::lock_guard lk(mu_);
        attempts_.push_back(SteadyClock::now());
      }
      return NewConnector(ctx, c);
    };
    auto s = Service::NewService(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc_ = *s;
    task_ = spawn_result(rt_.executor(), Context::background(), svc_->Run(Context::background()));
  }
  // A graceful stop ends Run, with success, in bounded time.
  void stop_service() {
    svc_->GracefulClose(500ms);
    ASSERT_TRUE(task_.wait_blocking_for(30s)) << "the service did not stop";
    EXPECT_FALSE(task_.error()) << task_.error().message();
  }

  std::string phase(const std::string& name) const {
    auto st = svc_->getProxyStatus(name);
    return st ? st->Phase : "";
  }
  bool running(std::initializer_list<std::string> names, std::chrono::seconds limit = 60s) const {
    return wait_until(
        [&] {
          for (auto& n : names)
            if (phase(n) != "running") return false;
          return true;
        },
        limit);
  }
  std::vector<TimePoint> attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }

  ScratchDir dir_{"client_service_e2e"};
  Runtime rt_{2};
  Serverd server_{dir_.path};
  std::shared_ptr<TcpListener> echo_;
  std::uint16_t server_port_ = 0;
  ServicePtr svc_;
  Task task_;
  std::mutex mu_;
  std::vector<TimePoint> attempts_;
};

TEST_F(ServiceE2E, ServerKilledAndRestarted) {
  const auto port = free_port();
  server_settings({port});
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  ASSERT_NO_FATAL_FAILURE(
      start_service(parse("", tcp_proxy("echo", echo_->port(), port, "transport.useEncryption = true"))));
  ASSERT_TRUE(running({"echo"})) << phase("echo");
  EXPECT_FALSE(svc_->IsReconnecting());
  EXPECT_TRUE(echo_eventually(rt_, port, std::string(64 * 1024, 'a')));

  // The server vanishes: the session ends and the service keeps trying,
  // with growing pauses, reconnecting all the while.
  const auto before = attempts().size();
  server_.kill();
  ASSERT_TRUE(wait_until([&] { return svc_->IsReconnecting(); }));
  bool always = true;
  EXPECT_TRUE(wait_until([&] {
    always = always && svc_->IsReconnecting();
    return attempts().size() >= before + 3;
  }));
  EXPECT_TRUE(always) << "IsReconnecting turned false while the server was down";
  {
    auto a = attempts();
    ASSERT_GE(a.size(), before + 3);
    // The login loop's pauses: about 2 s, then about 4 s (never shorter).
    auto first = a[before + 1] - a[before], second = a[before + 2] - a[before + 1];
    EXPECT_GE(first, 1900ms);
    EXPECT_GE(second, 3900ms);
  }

  // Back on the same port with the same state: the service logs in again
  // by itself and the tunnel carries traffic again.
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  ASSERT_TRUE(running({"echo"})) << phase("echo");
  EXPECT_TRUE(wait_until([&] { return !svc_->IsReconnecting(); }));
  EXPECT_TRUE(echo_eventually(rt_, port, "after the restart"));

  // Gone again, and the service is stopped while it waits to reconnect.
  server_.kill();
  ASSERT_TRUE(wait_until([&] { return svc_->IsReconnecting(); }));
  stop_service();
  EXPECT_FALSE(svc_->IsReconnecting());
}

TEST_F(ServiceE2E, UpdatesTouchOnlyWhatChanged) {
  const auto keep = free_port(), change = free_port(), remove = free_port(), add = free_port();
  server_settings({keep, change, remove, add});
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  const auto local = echo_->port();
  const std::string before = tcp_proxy("keep", local, keep) + tcp_proxy("change", local, change) +
                             tcp_proxy("remove", local, remove);
  const std::string after = tcp_proxy("keep", local, keep) +
                            tcp_proxy("change", local, change, "transport.useCompression = true") +
                            tcp_proxy("add", local, add);
  ASSERT_NO_FATAL_FAILURE(start_service(parse("", before)));
  ASSERT_TRUE(running({"keep", "change", "remove"}));
  EXPECT_TRUE(echo_eventually(rt_, keep, "first"));

  // A user connection through the unchanged proxy, open across the update.
  StreamPtr held;
  orb::test::run(rt_, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", keep);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    held = *c;
    EXPECT_TRUE(co_await round_trip(held, "before the update"));
  });
  ASSERT_TRUE(held);

  EXPECT_FALSE(svc_->UpdateAllConfigurer(parse("", after).proxies, {}));
  ASSERT_TRUE(running({"keep", "change", "add"}));
  EXPECT_TRUE(wait_until([&] { return !svc_->getProxyStatus("remove"); }));
  EXPECT_TRUE(echo_eventually(rt_, add, "added"));
  EXPECT_TRUE(echo_eventually(rt_, change, std::string(100 * 1024, 'c')));
  // The removed proxy's port is given back.
  EXPECT_TRUE(wait_until([&] {
    bool refused = false;
    orb::test::run(rt_, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", remove);
      refused = !c.ok();
      if (c) (*c)->close();
    });
    return refused;
  }));

  // The held connection still carries bytes, and the server registered
  // the unchanged proxy once, the changed one twice.
  orb::test::run(rt_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await round_trip(held, "after the update"));
    held->close();
  });
  auto log = slurp(dir_.path / "serverd.log");
  EXPECT_EQ(count_of(log, "proxy [keep] (tcp) registered"), 1u) << log;
  EXPECT_EQ(count_of(log, "proxy [change] (tcp) registered"), 2u) << log;
  EXPECT_EQ(count_of(log, "proxy [add] (tcp) registered"), 1u) << log;
  stop_service();
}

TEST_F(ServiceE2E, AStartErrorIsRetriedUntilTheServerAccepts) {
  const auto port = free_port();
  server_settings({port});
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  // The port the proxy asks for is taken, so the server refuses it.
  auto busy = TcpListener::listen(rt_.executor(), "127.0.0.1", port);
  ASSERT_TRUE(busy.ok()) << busy.error().message();

  ServiceTimings t;
  t.manager.check_period = 200ms;
  t.manager.retry_after = 3s;
  ASSERT_NO_FATAL_FAILURE(start_service(parse("", tcp_proxy("echo", echo_->port(), port)), t));
  const std::string refused = format("port %d is already in use", port);
  ASSERT_TRUE(wait_until([&] { return phase("echo") == "start error"; })) << phase("echo");
  EXPECT_EQ(svc_->getProxyStatus("echo")->Err, refused);

  // The server answers every NewProxy at once, so each refusal it logs is
  // one retry: they come a retry interval apart, never sooner.
  const auto log_file = dir_.path / "serverd.log";
  const std::string line = "proxy [echo] (tcp) refused: " + refused;
  std::vector<TimePoint> seen;
  EXPECT_TRUE(wait_until([&] {
    auto n = count_of(slurp(log_file), line);
    while (seen.size() < n) seen.push_back(SteadyClock::now());
    return seen.size() >= 3;
  })) << slurp(log_file);
  // (The first may have been logged before the polling began.)
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 2s) << "retry " << i;

  // Once the port is free the next retry succeeds and traffic flows.
  (*busy)->close();
  ASSERT_TRUE(running({"echo"}));
  EXPECT_EQ(svc_->getProxyStatus("echo")->Err, "");
  EXPECT_TRUE(echo_eventually(rt_, port, "at last"));
  stop_service();
}

TEST_F(ServiceE2E, WithoutMultiplexingASilentServerEndsTheSessionAfterTheHeartbeatTimeout) {
  const auto port = free_port();
  server_settings({port}, "[transport]\ntcpMux = false\n");
  ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  constexpr auto kTimeout = 3s;
  ASSERT_NO_FATAL_FAILURE(start_service(
      parse("[transport]\ntcpMux = false\nheartbeatInterval = 1\nheartbeatTimeout = 3\n",
            tcp_proxy("echo", echo_->port(), port, "transport.useEncryption = true"))));
  ASSERT_TRUE(running({"echo"}));
  // Work connections are TCP connections of their own here.
  EXPECT_TRUE(echo_eventually(rt_, port, std::string(64 * 1024, 'h')));

  // Answered heartbeats keep the session past the timeout.
  bool kept = true;
  (void)wait_until(
      [&] {
        kept = kept && !svc_->IsReconnecting();
        return false;
      },
      kTimeout + 2s);
  EXPECT_TRUE(kept) << "the session ended while the server answered";

  // The server stops answering (its connections stay open): only the
  // heartbeat can notice. The last Pong came at most an interval before the
  // stop, and the check runs every second; the rest is allowance for a
  // loaded machine.
  server_.signal(SIGSTOP);
  auto stopped = SteadyClock::now();
  ASSERT_TRUE(wait_until([&] { return svc_->IsReconnecting(); }, 30s));
  auto took = SteadyClock::now() - stopped;
  EXPECT_LE(took, kTimeout + 1s + 2s);

  // Resumed, the server sees the old connection gone and the service back.
  server_.signal(SIGCONT);
  ASSERT_TRUE(running({"echo"}));
  EXPECT_TRUE(echo_eventually(rt_, port, "resumed"));
  stop_service();
}

}  // namespace
}  // namespace orb::client
