#include <gtest/gtest.h>

#include <future>

#include "proxy/manager.hpp"
#include "proxy_fixtures.hpp"

namespace orb::proxy {
namespace {

using test::ControlPeer;
using test::eventually;
using test::LogCapture;
using test::make_plugin_opts;
using test::make_proxy;

using test::kFast;
using test::ManagerFixture;

TEST(ProxyManager, RegistrationPhases) {
  ManagerFixture f;
  auto cfg = make_proxy("tcp", "t1", 8080);
  cfg.As<config::TCPProxyConfig>()->remotePort = 6000;
  f.mgr->UpdateAll({cfg});

  // First pass: NewProxy carries the configuration.
  auto got = f.peer.wait_count(1);
  ASSERT_EQ(got.size(), 1u);
  auto* np = std::get_if<msg::NewProxy>(&got[0]);
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(np->proxy_name, "t1");
  EXPECT_EQ(np->proxy_type, "tcp");
  EXPECT_EQ(np->remote_port, 6000);
  EXPECT_EQ(f.phase("t1"), kPhaseWaitStart);

  // Answers for unknown names change nothing.
  EXPECT_EQ(f.mgr->StartProxy("nope", ":1", "").message(), "proxy [nope] not found");

  // A server error: "start error" with its text and the address it gave,
  // then a new NewProxy only after the retry interval.
  auto refused_at = SteadyClock::now();
  EXPECT_EQ(f.mgr->StartProxy("t1", ":6000", "port already used").message(), "port already used");
  auto st = f.mgr->GetProxyStatus("t1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, kPhaseStartErr);
  EXPECT_EQ(st->Err, "port already used");
  EXPECT_EQ(st->RemoteAddr, ":6000");
  ASSERT_TRUE(eventually([&] { return f.peer.new_proxy_times("t1").size() >= 2; }));
  EXPECT_GE(f.peer.new_proxy_times("t1")[1] - refused_at, kFast.retry_after);
  EXPECT_EQ(f.phase("t1"), kPhaseWaitStart);

  // No answer at all: sent again once the resend interval passed.
  ASSERT_TRUE(eventually([&] { return f.peer.new_proxy_times("t1").size() >= 3; }));
  // The second went out no earlier than the retry, the third no earlier
  // than the resend interval after it.
  EXPECT_GE(f.peer.new_proxy_times("t1")[2] - refused_at, kFast.retry_after + kFast.resend_after);

  // Accepted: running, error cleared.
  EXPECT_FALSE(f.mgr->StartProxy("t1", ":6001", ""));
  st = f.mgr->GetProxyStatus("t1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, kPhaseRunning);
  EXPECT_EQ(st->Err, "");
  EXPECT_EQ(st->RemoteAddr, ":6001");

  // A second answer is refused and leaves it running.
  EXPECT_EQ(f.mgr->StartProxy("t1", ":7", "late error").message(), "status not wait start, ignore start message");
  EXPECT_EQ(f.phase("t1"), kPhaseRunning);
  EXPECT_EQ(f.mgr->GetProxyStatus("t1")->RemoteAddr, ":6001");

  EXPECT_TRUE(f.log.contains("[sess] [t1] change status from [new] to [wait start]"));
  EXPECT_TRUE(f.log.contains("change status from [start error] to [wait start]"));
  EXPECT_TRUE(f.log.contains("change status from [wait start] to [wait start]"));
}

TEST(ProxyManager, RunFailureIsAStartErrorAndWithdrawsTheProxy) {
  ManagerFixture f;
  auto cfg = make_proxy("tcp", "plug", 0);
  cfg.GetBaseConfig().backend.plugin = make_plugin_opts(config::PluginSocks5);  // nothing registers it here
  f.mgr->UpdateAll({cfg});
  f.peer.wait_count(1);
  auto err = f.mgr->StartProxy("plug", ":6000", "");
  EXPECT_EQ(err.message(), "plugin [socks5] is not registered");
  auto st = f.mgr->GetProxyStatus("plug");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, kPhaseStartErr);
  EXPECT_EQ(st->Err, "plugin [socks5] is not registered");
  // The server accepted it, so it is told to drop it again.
  ASSERT_TRUE(eventually([&] { return !f.peer.names<msg::CloseProxy>().empty(); }));
  EXPECT_EQ(f.peer.names<msg::CloseProxy>()[0], "plug");
}

TEST(ProxyManager, UnsupportedKindNeverRegisters) {
  ManagerFixture f;
  f.mgr->UpdateAll({make_proxy("tcp", "ok", 1), make_proxy("xtcp", "p2p", 1)});
  ASSERT_TRUE(f.phase_becomes("ok", kPhaseWaitStart));
  auto st = f.mgr->GetProxyStatus("p2p");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Phase, kPhaseStartErr);
  EXPECT_EQ(st->Err, "tunnel type [xtcp] is not supported");
  // Several passes later still only the supported one was sent.
  auto seen = f.peer.new_proxy_times("ok").size();
  ASSERT_TRUE(eventually([&] { return f.peer.new_proxy_times("ok").size() > seen; }));
  EXPECT_EQ(f.peer.names<msg::NewProxy>(), std::vector<std::string>(f.peer.names<msg::NewProxy>().size(), "ok"));
}

// Brings every named proxy to "running".
void run_all(ManagerFixture& f, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    ASSERT_TRUE(f.phase_becomes(n, kPhaseWaitStart)) << n;
    ASSERT_FALSE(f.mgr->StartProxy(n, ":1", "")) << n;
  }
}

TEST(ProxyManager, UpdateAllTouchesOnlyWhatChanged) {
  // Long resend interval: every message after the first round comes from the
  // updates themselves.
  auto t = kFast;
  t.resend_after = std::chrono::minutes(10);
  ManagerFixture f(t);
  auto a = make_proxy("tcp", "a", 1), b = make_proxy("tcp", "b", 2), c = make_proxy("http", "c", 3);
  f.mgr->UpdateAll({a, b, c});
  run_all(f, {"a", "b", "c"});
  EXPECT_TRUE(f.log.contains("已添加隧道：[a b c]"));
  // The phase changes before the message is on the wire: count from the
  // point where all three arrived.
  auto base = f.peer.wait_count(3).size();
  ASSERT_EQ(base, 3u);

  // The same list (fresh copies): nothing stopped, nothing logged.
  auto before = f.log.text();
  f.mgr->UpdateAll({make_proxy("tcp", "a", 1), make_proxy("tcp", "b", 2), make_proxy("http", "c", 3)});
  EXPECT_EQ(f.log.text().size(), before.size());
  for (auto n : {"a", "b", "c"}) EXPECT_EQ(f.phase(n), kPhaseRunning) << n;

  // b changed deep inside (a nested map), c removed, d added.
  auto b2 = make_proxy("tcp", "b", 2);
  b2.GetBaseConfig().metadatas["k"] = "v";
  f.mgr->UpdateAll({a, b2, make_proxy("tcp", "d", 4)});
  EXPECT_TRUE(f.log.contains("已移除隧道：[b c]"));
  EXPECT_TRUE(f.log.contains("已添加隧道：[b d]"));
  EXPECT_EQ(f.phase("a"), kPhaseRunning);
  EXPECT_EQ(f.phase("c"), "<absent>");
  ASSERT_TRUE(f.phase_becomes("b", kPhaseWaitStart));
  ASSERT_TRUE(f.phase_becomes("d", kPhaseWaitStart));
  f.peer.wait_count(base + 4);
  auto closes = f.peer.names<msg::CloseProxy>(base);
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"b", "c"}));
  auto news = f.peer.names<msg::NewProxy>(base);
  std::sort(news.begin(), news.end());
  EXPECT_EQ(news, (std::vector<std::string>{"b", "d"}));
  // The old b is withdrawn before the new one registers.
  auto all = f.peer.messages();
  std::size_t close_b = 0, new_b = 0;
  for (std::size_t i = base; i < all.size(); ++i) {
    if (auto* m = std::get_if<msg::CloseProxy>(&all[i]); m && m->proxy_name == "b") close_b = i;
    if (auto* m = std::get_if<msg::NewProxy>(&all[i]); m && m->proxy_name == "b") new_b = i;
  }
  EXPECT_LT(close_b, new_b);
  EXPECT_EQ(f.mgr->GetProxyStatus("b")->Cfg, b2);
}

TEST(ProxyManager, RepeatedNameStartsOnceAndStaysPut) {
  ManagerFixture f;
  auto first = make_proxy("tcp", "x", 1), last = make_proxy("tcp", "x", 2);
  f.mgr->UpdateAll({first, last});
  ASSERT_TRUE(f.phase_becomes("x", kPhaseWaitStart));
  EXPECT_EQ(f.mgr->GetAllProxyStatus().size(), 1u);
  EXPECT_EQ(f.mgr->GetProxyStatus("x")->Cfg, last);
  ASSERT_FALSE(f.mgr->StartProxy("x", ":1", ""));
  // The same list again is no change.
  f.mgr->UpdateAll({first, last});
  EXPECT_EQ(f.phase("x"), kPhaseRunning);
  EXPECT_FALSE(f.log.contains("已移除隧道"));
}

// A stream end whose peer tells whether it was closed.
struct WorkConnProbe {
  explicit WorkConnProbe(Runtime& rt) {
    auto [a, b] = make_pipe(rt.executor());
    conn = a;
    peer = b;
    reader = spawn(rt.executor(), Context::background(), read_to_end(peer, &ended));
  }
  static asio::awaitable<void> read_to_end(StreamPtr s, std::atomic<bool>* ended) {
    char buf[64];
    while (!(co_await s->read_some(asio::buffer(buf))).err) {
    }
    *ended = true;
  }
  ~WorkConnProbe() {
    conn->close();
    peer->close();
    reader.wait_blocking_for(test::kWaitLimit);
  }
  StreamPtr conn, peer;
  std::atomic<bool> ended{false};
  Task reader;
};

TEST(ProxyManager, WorkConnectionsForUnknownOrIdleProxiesAreClosed) {
  ManagerFixture f;
  f.mgr->UpdateAll({make_proxy("tcp", "idle", 1)});
  ASSERT_TRUE(f.phase_becomes("idle", kPhaseWaitStart));
  for (std::string name : {"unknown", "idle"}) {
    WorkConnProbe p(f.rt);
    f.mgr->HandleWorkConn(name, p.conn, msg::StartWorkConn{.proxy_name = name});
    EXPECT_TRUE(eventually([&] { return p.ended.load(); })) << name;
  }
}

TEST(ProxyManager, CallbackTakesTheWorkConnection) {
  ManagerFixture f;
  std::atomic<int> calls{0};
  f.mgr->SetInWorkConnCallback([&](const config::ProxyBaseConfig& b, StreamPtr, const msg::StartWorkConn& m) {
    EXPECT_EQ(b.name, "cb");
    EXPECT_EQ(m.src_addr, "1.2.3.4");
    ++calls;
    return false;
  });
  f.mgr->UpdateAll({make_proxy("tcp", "cb", 1)});
  run_all(f, {"cb"});
  WorkConnProbe p(f.rt);
  f.mgr->HandleWorkConn("cb", p.conn, msg::StartWorkConn{.proxy_name = "cb", .src_addr = "1.2.3.4"});
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE(f.log.contains("start a new work connection for tunnel [cb]"));
  // Nobody else touched it: no dial error, the connection still open.
  EXPECT_FALSE(f.log.contains("connect to local service"));
  EXPECT_FALSE(p.ended.load());
}

// A monitor that does nothing by itself: the test plays its callbacks.
struct FakeMonitor final : HealthMonitor {
  void Start() override { ++starts; }
  void Stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};
  HealthMonitorArgs args;
};

struct MonitorRegistration {
  MonitorRegistration() {
    RegisterHealthMonitorFactory([this](HealthMonitorArgs a) {
      auto m = std::make_shared<FakeMonitor>();
      m->args = std::move(a);
      std::lock_guard lk(mu);
      made.push_back(m);
      return m;
    });
  }
  ~MonitorRegistration() { RegisterHealthMonitorFactory(nullptr); }
  std::shared_ptr<FakeMonitor> monitor(std::size_t i) {
    std::lock_guard lk(mu);
    return i < made.size() ? made[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<FakeMonitor>> made;
};

TEST(ProxyManager, HealthCheckGatesRegistration) {
  MonitorRegistration reg;
  ManagerFixture f;
  auto cfg = make_proxy("tcp", "h", 8080, "::1");
  cfg.GetBaseConfig().healthCheck.type = "tcp";
  f.mgr->UpdateAll({cfg});
  auto m = reg.monitor(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args.addr, "[::1]:8080");
  EXPECT_EQ(m->starts.load(), 1);

  // Failed until the first good check: stays "new", sends nothing.
  ASSERT_TRUE(eventually([&] { return f.log.contains("enable health check monitor"); }));
  EXPECT_EQ(f.phase("h"), kPhaseNew);
  m->args.on_normal();
  ASSERT_TRUE(f.phase_becomes("h", kPhaseWaitStart));
  ASSERT_FALSE(f.mgr->StartProxy("h", ":1", ""));

  // A failed check withdraws it, the next success registers it again.
  m->args.on_failed();
  ASSERT_TRUE(f.phase_becomes("h", kPhaseCheckFailed));
  ASSERT_TRUE(eventually([&] { return f.peer.names<msg::CloseProxy>() == std::vector<std::string>{"h"}; }));
  m->args.on_normal();
  ASSERT_TRUE(f.phase_becomes("h", kPhaseWaitStart));
  EXPECT_TRUE(f.log.contains("health check failed"));
  EXPECT_TRUE(f.log.contains("health check success"));

  // After the stop the monitor is stopped and late callbacks do nothing.
  f.mgr->UpdateAll({});
  EXPECT_EQ(m->stops.load(), 1);
  m->args.on_normal();
  m->args.on_failed();
  EXPECT_EQ(f.phase("h"), "<absent>");
}

TEST(ProxyManager, HealthCheckWithoutMonitorIsAStartError) {
  ManagerFixture f;
  auto checked = make_proxy("tcp", "checked", 8080);
  checked.GetBaseConfig().healthCheck.type = "http";
  // No local port (a plugin proxy): never monitored, registers at once.
  auto plugin = make_proxy("tcp", "plugin", 0);
  plugin.GetBaseConfig().healthCheck.type = "tcp";
  f.mgr->UpdateAll({checked, plugin});
  ASSERT_TRUE(f.phase_becomes("plugin", kPhaseWaitStart));
  auto st = f.mgr->GetProxyStatus("checked");
  EXPECT_EQ(st->Phase, kPhaseStartErr);
  EXPECT_EQ(st->Err, "health check [http] is not available");
  ASSERT_TRUE(eventually([&] { return !f.peer.names<msg::NewProxy>().empty(); }));
  EXPECT_EQ(f.peer.names<msg::NewProxy>(), std::vector<std::string>{"plugin"});
}

// Closing must return at once whatever state the control connection is in,
// and must never lose a CloseProxy while the connection lives.
TEST(ProxyManager, CloseNeverBlocks) {
  struct Case {
    const char* name;
    bool hang_up;  // the connection ended before the close
  };
  for (auto c : {Case{"connection ended", true}, Case{"connection alive but not drained", false}}) {
    SCOPED_TRACE(c.name);
    // A small pipe, so the dispatcher's queue fills up behind it.
    ManagerFixture f(kFast, /*read=*/false, /*pipe_capacity=*/1024);
    // More NewProxy messages than the dispatcher's queue holds.
    std::vector<config::TypedProxyConfig> cfgs;
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
      names.push_back("p" + std::to_string(1000 + i));
      cfgs.push_back(make_proxy("tcp", names.back(), 1));
    }
    f.mgr->UpdateAll(cfgs);
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : f.mgr->GetAllProxyStatus()) {
        if (s.Phase != kPhaseWaitStart) return false;
      }
      return true;
    }));
    if (c.hang_up) f.peer.hang_up();
    auto closed = std::async(std::launch::async, [&] { f.mgr->Close(); });
    ASSERT_EQ(closed.wait_for(test::kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(f.mgr->GetAllProxyStatus().empty());
    if (c.hang_up) {
      EXPECT_TRUE(eventually([&] { return f.mgr->HandleEvent(CloseProxyPayload{{"late"}}) == errs::eof(); }));
      continue;
    }
    // Drained now: every CloseProxy arrives, in order after the NewProxy.
    f.peer.start_reading();
    ASSERT_TRUE(eventually([&] { return f.peer.names<msg::CloseProxy>().size() >= names.size(); }));
    auto closes = f.peer.names<msg::CloseProxy>();
    std::sort(closes.begin(), closes.end());
    EXPECT_EQ(closes, names);
  }
}

TEST(ProxyManager, SessionEndStopsSending) {
  ManagerFixture f;
  f.mgr->UpdateAll({make_proxy("tcp", "a", 1)});
  ASSERT_TRUE(f.phase_becomes("a", kPhaseWaitStart));
  f.ctx.cancel();
  EXPECT_EQ(f.mgr->HandleEvent(StartProxyPayload{}), errs::eof());
  EXPECT_EQ(f.mgr->HandleEvent(EventPayload{}).message(), "error payload type");
  auto closed = std::async(std::launch::async, [&] { f.mgr->Close(); });
  ASSERT_EQ(closed.wait_for(test::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(f.peer.names<msg::CloseProxy>().empty());
}

}  // namespace
}  // namespace orb::proxy
