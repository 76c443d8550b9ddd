// Health monitors against real local services: a TCP listener and the
// project's HTTP server, both stopped and started again on the same port.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "http/server.hpp"
#include "proxy/health.hpp"
#include "proxy_fixtures.hpp"

namespace orb::proxy {
namespace {

using test::eventually;
using test::kWaitLimit;
using test::LogCapture;
using test::make_proxy;
using test::ManagerFixture;

// Probes every 20 ms once Start() runs, each bounded by 5 s. Most tests pass it to Monitor::New;
// Settings leaves it out so the configured defaults show.
constexpr HealthCheckTimings kQuick{.interval = std::chrono::milliseconds(20), .timeout = std::chrono::seconds(5)};

// Binds the monitor to the runtime's executor. The path defaults to empty, and for http an empty
// path gives an empty URL, as the UrlAndHeaderNames cases expect.
HealthMonitorArgs args_for(Runtime& rt, std::string type, std::string addr, std::string path = {}) {
  HealthMonitorArgs a;
  a.ex = rt.executor();
  a.cfg.type = std::move(type);
  a.cfg.path = std::move(path);
  a.addr = std::move(addr);
  return a;
}

// Holds the monitor by shared_ptr so it lives through the coroutine. The raw promise pointer stays
// valid because probe blocks in f.get() until this sets it.
asio::awaitable<void> check_once(std::shared_ptr<Monitor> m, Context ctx, std::promise<Error>* out) {
  out->set_value(co_await m->doCheck(std::move(ctx)));
}

// One probe, as the monitor's task runs it.
Error probe(Runtime& rt, const std::shared_ptr<Monitor>& m, Duration limit = std::chrono::seconds(5)) {
  // The promise lives on this frame. Even when wait_for misses kWaitLimit and records a failure,
  // f.get() still waits for the value, so check_once never writes to a dead promise.
  std::promise<Error> p;
  auto f = p.get_future();
  // The spawned task runs under a background context, while the probe itself gets a copy carrying
  // the deadline `limit`. That deadline is what TimeoutBoundsTheWholeExchange shortens to 300 ms.
  spawn(rt.executor(), Context::background(), check_once(m, Context::background().with_timeout(limit), &p));
  EXPECT_EQ(f.wait_for(kWaitLimit), std::future_status::ready);
  return f.get();
}

// A TCP port that accepts connections (kept in the backlog) while open.
class TcpService {
 public:
  // Port 0 lets the OS pick a port. open() records the port actually bound, so restart() can
  // rebind that same one.
  explicit TcpService(Runtime& rt) : acc_(rt.io()) { open(0); }
  void open(std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc_.open(ep.protocol());
    // Without reuse_address, restart() could fail to bind the port while earlier probe connections
    // linger.
    acc_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
  }
  // With the acceptor closed, connects are refused, which the tcp probe reports as an error.
  // Unaccepted connections only wait in the backlog while it is open.
  void stop() { acc_.close(); }
  // Call only after stop(): asio's open() on an acceptor that is still open fails.
  void restart() { open(port_); }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return join_host_port("127.0.0.1", port_); }

 private:
  asio::ip::tcp::acceptor acc_;
  std::uint16_t port_ = 0;
};

TEST(HealthMonitor, Settings) {
  Runtime rt{1};
  // No intervalSeconds, timeoutSeconds or maxFailed is set here, so the monitor falls back to its
  // defaults, with a max failure count of 1. The three headers collapse to two: "x-probe" and
  // "X-PROBE" merge under "X-Probe", keep the first name's position and take the later value "2".
  auto a = args_for(rt, "http", "127.0.0.1:8080", "health");
  a.cfg.httpHeaders = {{"x-probe", "1"}, {"X-PROBE", "2"}, {"content-TYPE", "text/plain"}};
  auto m = Monitor::New(a);
  // Nothing configured: the defaults.
  EXPECT_EQ(m->interval(), kDefaultHealthInterval);
  EXPECT_EQ(m->timeout(), kDefaultHealthTimeout);
  EXPECT_EQ(m->maxFailedTimes(), 1u);
  EXPECT_EQ(m->url(), "http://127.0.0.1:8080/health");
  // One entry per name, canonical, the later value.
  ASSERT_EQ(m->header().size(), 2u);
  EXPECT_EQ(m->header()[0].name, "X-Probe");
  EXPECT_EQ(m->header()[0].value, "2");
  EXPECT_EQ(m->header()[1].name, "Content-Type");

  a.cfg.intervalSeconds = 7;
  a.cfg.timeoutSeconds = 2;
  a.cfg.maxFailed = 4;
  m = Monitor::New(a);
  // Whole seconds become durations: intervalSeconds 7 gives 7 s.
  EXPECT_EQ(m->interval(), std::chrono::seconds(7));
  EXPECT_EQ(m->timeout(), std::chrono::seconds(2));
  EXPECT_EQ(m->maxFailedTimes(), 4u);
}

TEST(HealthMonitor, UrlAndHeaderNames) {
  struct Case {
    std::string addr, path, url;
  } cases[] = {
      {"127.0.0.1:8080", "health", "http://127.0.0.1:8080/health"},
      {"127.0.0.1:8080", "/health", "http://127.0.0.1:8080/health"},
      {"[::1]:80", "/a/b?c=d", "http://[::1]:80/a/b?c=d"},
      {"127.0.0.1:8080", "", ""},
  };
  // A missing leading slash is added, the IPv6 brackets of "[::1]:80" survive, and an empty path
  // yields an empty URL rather than the root.
  for (const auto& c : cases) EXPECT_EQ(HealthCheckURL(c.addr, c.path), c.url) << c.path;

  struct Name {
    std::string in, out;
  } names[] = {{"host", "Host"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"a--b", "A--B"}, {"-x", "-X"}, {"", ""}};
  // The first letter and each letter right after '-' are upper-cased, the rest lowered. "a--b"
  // becomes "A--B", and empty input stays empty.
  for (const auto& n : names) EXPECT_EQ(CanonicalHeaderKey(n.in), n.out) << n.in;
}

TEST(HealthMonitor, UnknownTypeFails) {
  Runtime rt{1};
  // New accepts the unknown "udp" type; only the probe reports it as an error.
  auto m = Monitor::New(args_for(rt, "udp", "127.0.0.1:1"), kQuick);
  auto err = probe(rt, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "error health check type");
}

TEST(HealthMonitor, TcpProbeFollowsTheListener) {
  Runtime rt{1};
  TcpService svc(rt);
  auto m = Monitor::New(args_for(rt, "tcp", svc.addr()), kQuick);
  // The probe only needs the connect to succeed, since nothing ever accepts.
  EXPECT_FALSE(probe(rt, m));
  svc.stop();
  EXPECT_TRUE(probe(rt, m));
  svc.restart();
  EXPECT_FALSE(probe(rt, m));
}

// Answers /s/<code> with that code; remembers the last request's headers.
struct StatusServer {
  StatusServer() {
    // The handler runs on the server's threads, so `last` is guarded by mu. "/s/404" is parsed
    // from offset 3, giving atoi("404") = 404. Non-204 answers carry 100000 bytes, so the probe
    // must cope with a large body.
    auto s = http::HttpServer::start({}, [this](const http::ServerRequest& r) {
      {
        std::lock_guard lk(mu);
        last = r;
      }
      if (r.target == "/stall") {
        http::ServerResponse resp = http::ServerResponse::text(200, "");
        // Headers and an empty first piece go out at once, then a 60 s pause before "late".
        resp.pieces.push_back({std::chrono::seconds(60), "late"});
        return resp;
      }
      if (r.target == "/moved") {
        auto resp = http::ServerResponse::text(302, "");
        resp.headers.push_back({"Location", "/s/200"});
        return resp;
      }
      int code = std::atoi(r.target.c_str() + 3);
      return http::ServerResponse::text(code, code == 204 ? "" : std::string(100000, 'x'));
    });
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  std::string addr() const { return join_host_port(server->host(), server->port()); }
  http::ServerRequest last_request() {
    std::lock_guard lk(mu);
    return last;
  }
  std::mutex mu;
  http::ServerRequest last;
  std::unique_ptr<http::HttpServer> server;
};

// Only 2xx passes: 304 fails, while 302 passes because the redirect to /s/200 is followed. "s/299"
// works because the monitor adds the slash.
TEST(HealthMonitor, HttpStatusCodes) {
  Runtime rt{1};
  StatusServer srv;
  struct Case {
    std::string path;
    std::string err;  // empty: success
  } cases[] = {
      {"/s/200", ""},
      {"/s/204", ""},
      {"s/299", ""},
      {"/moved", ""},  // the redirect is followed to a 200
      {"/s/404", "do http health check, StatusCode is [404] not 2xx"},
      {"/s/500", "do http health check, StatusCode is [500] not 2xx"},
      {"/s/304", "do http health check, StatusCode is [304] not 2xx"},
  };
  for (const auto& c : cases) {
    auto m = Monitor::New(args_for(rt, "http", srv.addr(), c.path), kQuick);
    auto err = probe(rt, m);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

TEST(HealthMonitor, HttpHeadersAndHost) {
  Runtime rt{1};
  StatusServer srv;
  auto a = args_for(rt, "http", srv.addr(), "/s/200");
  // The two X-Probe entries collapse to the later one, and a non-empty host entry replaces the
  // Host the URL would give.
  a.cfg.httpHeaders = {{"x-probe", "first"}, {"X-Probe", "second"}, {"host", "svc.internal"}};
  EXPECT_FALSE(probe(rt, Monitor::New(a, kQuick)));
  auto r = srv.last_request();
  EXPECT_EQ(r.header("Host").value_or(""), "svc.internal");
  std::vector<std::string> probes;
  for (const auto& h : r.headers) {
    // Both spellings are collected so a leftover lower-case duplicate would show up in `probes`.
    if (h.name == "X-Probe" || h.name == "x-probe") probes.push_back(h.value);
  }
  EXPECT_EQ(probes, std::vector<std::string>{"second"});

  // An empty Host entry keeps the URL's host.
  a.cfg.httpHeaders = {{"Host", ""}};
  EXPECT_FALSE(probe(rt, Monitor::New(a, kQuick)));
  EXPECT_EQ(srv.last_request().header("Host").value_or(""), srv.addr());
}

TEST(HealthMonitor, TimeoutBoundsTheWholeExchange) {
  Runtime rt{1};
  StatusServer srv;
  // The headers arrive at once, the body never ends: the probe must still
  // give up at its limit, far before the server's 60 s pause.
  auto m = Monitor::New(args_for(rt, "http", srv.addr(), "/stall"), kQuick);
  auto started = SteadyClock::now();
  // The 300 ms limit must cut the 60 s stalled body. The 30 s bound only allows for slow machines.
  auto err = probe(rt, m, std::chrono::milliseconds(300));
  EXPECT_TRUE(err);
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(30));
  // A stopped server refuses; the error is the transport's.
  srv.server->stop();
  m = Monitor::New(args_for(rt, "http", srv.addr(), "/s/200"), kQuick);
  // Against the stopped server, the error comes from the connect, not from a status code.
  EXPECT_TRUE(probe(rt, m));
}

// Plays a script of answers, one per probe, and records the answers and the
// monitor's callbacks in one sequence. The monitor calls back before it
// sends its next probe, so the sequence is exact.
struct ScriptedService {
  explicit ScriptedService(std::vector<std::string> s) : script(std::move(s)) {
    // `served` counts requests, and after the script ends its last step repeats. "ok" gives 200,
    // anything else 503. Steps and note() both append under mu, so events form a single ordered
    // list.
    auto srv = http::HttpServer::start({}, [this](const http::ServerRequest&) {
      std::string step;
      {
        std::lock_guard lk(mu);
        step = served < script.size() ? script[served] : script.back();
        ++served;
        events.push_back(step);
      }
      if (step == "stall") {
        auto resp = http::ServerResponse::text(200, "");
        resp.pieces.push_back({std::chrono::seconds(60), "late"});
        return resp;
      }
      return http::ServerResponse::text(step == "ok" ? 200 : 503, "");
    });
    EXPECT_TRUE(srv);
    server = std::move(*srv);
  }
  void note(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take(std::size_t n) {
    std::lock_guard lk(mu);
    // Clipped to events.size(), so asking for more than was recorded returns what exists.
    return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(n, events.size()))};
  }
  std::size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<std::string> script, events;
  std::size_t served = 0;
  std::unique_ptr<http::HttpServer> server;
};

TEST(HealthMonitor, CallbacksOnTurns) {
  struct Case {
    const char* name;
    std::int64_t max_failed;
    std::vector<std::string> script, want;
  } cases[] = {
      // Failures before the first success never call back.
      {"late start", 1, {"bad", "bad", "ok", "bad", "ok"}, {"bad", "bad", "ok", "NORMAL", "bad", "FAILED", "ok", "NORMAL"}},
      // Three in a row withdraw; a success in between starts the count
      // again, so earlier failures do not add up.
      {"in a row",
       3,
       {"ok", "bad", "bad", "ok", "bad", "bad", "bad", "ok", "bad", "ok"},
       {"ok", "NORMAL", "bad", "bad", "ok", "bad", "bad", "bad", "FAILED", "ok", "NORMAL", "bad", "ok"}},
      // A probe that runs into its limit is a failure.
      {"stall", 1, {"ok", "stall", "ok"}, {"ok", "NORMAL", "stall", "FAILED", "ok", "NORMAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before rt so it is destroyed after the runtime whose callbacks capture &svc.
    ScriptedService svc(c.script);  // outlives the runtime, which the callbacks run on
    Runtime rt{1};
    auto a = args_for(rt, "http", join_host_port(svc.server->host(), svc.server->port()), "/");
    a.cfg.maxFailed = c.max_failed;
    a.on_normal = [&svc] { svc.note("NORMAL"); };
    a.on_failed = [&svc] { svc.note("FAILED"); };
    // The 500 ms timeout turns each "stall" step into a failure quickly.
    auto m = Monitor::New(a, HealthCheckTimings{.interval = std::chrono::milliseconds(10),
                                                .timeout = std::chrono::milliseconds(500)});
    m->Start();
    // Later events may pile up before Stop(); take() compares only the first want.size().
    EXPECT_TRUE(eventually([&] { return svc.size() >= c.want.size(); }));
    m->Stop();
    EXPECT_EQ(svc.take(c.want.size()), c.want);
  }
}

TEST(HealthMonitor, LogsEveryProbe) {
  LogCapture log;
  log::Options o;
  // Trace level is needed for the per-probe lines. The "web" prefix from with_prefix must appear
  // in the text too.
  o.level = log::Level::Trace;
  (void)log::init(o);
  std::atomic<int> normal{0}, failed{0};
  Runtime rt{1};
  TcpService svc(rt);
  auto a = args_for(rt, "tcp", svc.addr());
  a.xl = log::Logger().with_prefix("proxy", "web");
  a.on_normal = [&] { ++normal; };
  a.on_failed = [&] { ++failed; };
  auto m = Monitor::New(a, kQuick);
  m->Start();
  ASSERT_TRUE(eventually([&] { return normal.load() == 1; }));
  svc.stop();
  ASSERT_TRUE(eventually([&] { return failed.load() == 1; }));
  m->Stop();
  auto text = log.text();
  for (const char* want : {"do one health check success", "health check status change to success",
                           "do one health check failed: ", "health check status change to failed", "web"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// The wrapper with a real monitor: a stopped service withdraws the proxy, a
// restarted one registers it again at once.
TEST(HealthMonitor, WithdrawsAndRestoresTheProxy) {
  // The factory is process-wide. The inner block destroys the fixture before it is unregistered,
  // so later tests see none.
  RegisterHealthMonitorFactory([](HealthMonitorArgs a) -> HealthMonitorPtr {
    return Monitor::New(std::move(a), HealthCheckTimings{.interval = std::chrono::milliseconds(20),
                                                         .timeout = std::chrono::seconds(5)});
  });
  {
    ManagerFixture f;
    TcpService svc(f.rt);
    auto cfg = make_proxy("tcp", "web", svc.port());
    auto& hc = cfg.GetBaseConfig().healthCheck;
    hc.type = "tcp";
    // With maxFailed 2, two refused connects in a row move the phase to CheckFailed and send one
    // CloseProxy.
    hc.maxFailed = 2;
    f.mgr->UpdateAll({cfg});
    ASSERT_TRUE(f.phase_becomes("web", kPhaseWaitStart));
    // A false return here means StartProxy reported no error, after which the proxy is Running.
    ASSERT_FALSE(f.mgr->StartProxy("web", ":6000", ""));
    EXPECT_EQ(f.phase("web"), kPhaseRunning);

    svc.stop();
    ASSERT_TRUE(f.phase_becomes("web", kPhaseCheckFailed));
    ASSERT_TRUE(eventually([&] { return f.peer.names<msg::CloseProxy>() == std::vector<std::string>{"web"}; }));
    EXPECT_TRUE(f.log.contains("health check status change to failed"));
    EXPECT_TRUE(f.log.contains("health check failed"));

    svc.restart();
    // The second NewProxy re-registers the proxy; the first was sent at the initial start.
    ASSERT_TRUE(eventually([&] { return f.peer.names<msg::NewProxy>().size() == 2; }));
    EXPECT_TRUE(f.phase_becomes("web", kPhaseWaitStart));
    // Removing the proxy stops its monitor before svc and the fixture are torn down.
    f.mgr->UpdateAll({});
  }
  RegisterHealthMonitorFactory(nullptr);
}

TEST(HealthMonitor, InstallMakesWrappersUseIt) {
  InstallHealthMonitor();
  auto factory = GetHealthMonitorFactory();
  // Unregistered at once so other tests see no factory. The copy taken above stays usable.
  RegisterHealthMonitorFactory(nullptr);
  ASSERT_TRUE(factory);
  Runtime rt{1};
  auto made = factory(args_for(rt, "tcp", "127.0.0.1:1"));
  EXPECT_TRUE(std::dynamic_pointer_cast<Monitor>(made));
}

}  // namespace
}  // namespace orb::proxy
