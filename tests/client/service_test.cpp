// The tunnel service and its control session against a scripted server on
// in-memory pipes: the test plays the server with the project's own
// message codec and encryption layer, and the connector hands out pipes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "layer/crypto_stream.hpp"
#include "msg/codec.hpp"
#include "support/run.hpp"

namespace orb::client {
namespace {

using orb::test::run;
using namespace std::chrono_literals;

// Shared secret on both sides: parse() writes it as auth.token, and the scripted server uses it to
// wrap the control stream in the crypto layer and to check the login's privilege key.
constexpr const char* kToken = "s3cret-token";

// A connector whose streams are pipes; the server ends come out of `accepted`.
struct FakeServer {
  asio::any_io_executor ex;
  // Buffer size handed to make_pipe for every new pipe; the last close test shrinks it to 512 so
  // that client writes block once the server stops reading.
  std::size_t capacity = 64 * 1024;
  // When set, Open fails with a dial error whose text the login-failure test expects word for word
  // inside the service's error.
  std::atomic<bool> refuse{false};
  // Counts Open calls, refused ones included, so tests can assert how many login attempts were
  // made.
  std::atomic<int> opens{0};
  // Server ends of the pipes wait here until next() takes them; Connect only uses try_send, so it
  // never waits on the test.
  std::shared_ptr<Channel<StreamPtr>> accepted = std::make_shared<Channel<StreamPtr>>(1000);

  class Conn final : public Connector {
   public:
    explicit Conn(FakeServer* s) : s_(s) {}
    // The increment comes before the refusal check, so a refused attempt is still counted.
    asio::awaitable<Error> Open() override {
      ++s_->opens;
      if (s_->refuse) co_return make_error("dial tcp 127.0.0.1:7000: connection refused");
      co_return Error{};
    }
    // Keeps the client end so that Close can end it later, and queues the other end for the
    // scripted server; after Close every call fails.
    asio::awaitable<Result<StreamPtr>> Connect() override {
      std::lock_guard lk(mu_);
      if (closed_) co_return make_error("connector closed");
      auto [mine, theirs] = make_pipe(s_->ex, s_->capacity);
      mine_.push_back(mine);
      s_->accepted->try_send(theirs);
      co_return mine;
    }
    // Like a multiplexed session: closing it ends every stream over it.
    Error Close() override {
      // Shares the lock with Connect, so no pipe is created and left open after the streams are
      // closed.
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& s : mine_) s->close();
      return {};
    }

   private:
    // Not owned; the fixture keeps the FakeServer as a member, so it outlives every Conn made
    // during a test.
    FakeServer* s_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<StreamPtr> mine_;
  };

  ConnectorCreator creator() {
    // The context and client config are ignored; every connector the service builds shares this
    // FakeServer's counters and queue.
    return [this](Context, const config::ClientCommonConfig&) { return std::make_shared<Conn>(this); };
  }

  asio::awaitable<StreamPtr> next() {
    // Gives up after 30 seconds, records a failure and yields nullptr, so callers must check the
    // stream before using it.
    auto r = co_await accepted->receive(Context::background().with_timeout(30s));
    EXPECT_TRUE(r.ok()) << "no connection from the client";
    co_return r ? *r : nullptr;
  }
};

// Plain forwarders, so that no braced message temporary ever sits in a
// co_await expression: g++ 12 destroys such a temporary wrongly once the
// coroutine has suspended (it frees a string it never allocated).
template <class T>
asio::awaitable<Error> put(StreamPtr s, T m) {
  return msg::WriteMsg(std::move(s), std::move(m));
}
template <class T>
asio::awaitable<Result<T>> get(StreamPtr s) {
  // Default-constructed and moved into the reader, which fills it from the stream.
  T m;
  return msg::ReadMsgInto(std::move(s), std::move(m));
}

// One logged-in control connection as the server sees it.
struct ServerSide {
  StreamPtr raw;
  // Null if no connection came or the login could not be read, since the impl returns early in
  // those cases.
  StreamPtr enc;  // the encrypted control stream
  msg::Login login;
};

// Order matters: the Login and its response go in plain framing on the raw stream, and only after
// the response is written is the stream wrapped with the token, as the client switches to
// encryption at the same point.
asio::awaitable<ServerSide> accept_login_impl(FakeServer* srv, msg::LoginResp resp) {
  ServerSide ss;
  ss.raw = co_await srv->next();
  if (!ss.raw) co_return ss;
  auto login = co_await get<msg::Login>(ss.raw);
  EXPECT_TRUE(login.ok()) << login.error().message();
  if (!login) co_return ss;
  ss.login = *login;
  EXPECT_FALSE(co_await put(ss.raw, resp));
  ss.enc = *layer::NewCryptoReadWriter(ss.raw, kToken);
  co_return ss;
}

// An empty error accepts the login; a non-empty one is the rejection text the client reports. The
// response is passed by value, so it lives in the coroutine frame while the impl is suspended.
asio::awaitable<ServerSide> accept_login(FakeServer& srv, std::string run_id, std::string error = "") {
  msg::LoginResp resp;
  resp.run_id = std::move(run_id);
  resp.error = std::move(error);
  return accept_login_impl(&srv, std::move(resp));
}

// Reads control messages until one of type T, recording every type seen.
template <class T>
asio::awaitable<Result<T>> read_until(StreamPtr s, std::vector<std::size_t>* seen = nullptr) {
  // Messages of other types are skipped, and their variant index is appended to `seen`; if the
  // stream ends or fails before a T arrives, the error is returned.
  for (;;) {
    auto m = co_await msg::ReadMsg(s);
    if (!m) co_return m.error();
    if (seen) seen->push_back(m->index());
    if (auto* t = std::get_if<T>(&*m)) co_return *t;
  }
}

// Reads until the stream ends; the types seen on the way.
asio::awaitable<std::vector<std::size_t>> drain(StreamPtr s) {
  std::vector<std::size_t> seen;
  for (;;) {
    auto m = co_await msg::ReadMsg(s);
    // A read error, including the end of the stream, simply ends the loop; drain never reports an
    // error.
    if (!m) co_return seen;
    seen.push_back(m->index());
  }
}

config::ClientConfig parse(std::string extra_common, std::string proxies = R"(
[[proxies]]
name = "web"
type = "tcp"
localPort = 8080
remotePort = 6000
)") {
  // The common keys, extra_common included, must come before the proxy tables, because TOML
  // assigns keys after a [[proxies]] header to that table.
  std::string text = std::string("serverAddr = \"127.0.0.1\"\nauth.token = \"") + kToken + "\"\n" + extra_common +
                     "\n" + proxies;
  auto cfg = config::ParseClientContent(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  // After a failed parse the test goes on with a default config, so the recorded failure is the
  // one to look at.
  return cfg ? *cfg : config::ClientConfig{};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ORB_TEST_TRACE=1 shows the service's own log lines at every level.
    if (std::getenv("ORB_TEST_TRACE")) (void)log::init(log::Options{.level = log::Level::Trace});
  }

  ServicePtr make(const config::ClientConfig& cfg, ServiceOptions extra = {}) {
    // These fields always come from the parsed config, the fake connector and the fixture's
    // runtime, overriding whatever the caller put in them.
    extra.common = cfg.common;
    extra.proxyCfgs = cfg.proxies;
    extra.visitorCfgs = cfg.visitors;
    extra.connectorCreator = srv.creator();
    extra.executor = rt.executor();
    auto s = Service::NewService(std::move(extra));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }

  // Waits (bounded) until `cond` holds.
  template <class F>
  static asio::awaitable<bool> eventually(F cond) {
    // Polls every 20 ms and gives up after 30 seconds, returning false.
    auto until = SteadyClock::now() + 30s;
    while (!cond()) {
      if (SteadyClock::now() > until) co_return false;
      co_await sleep_for(Context::background(), 20ms);
    }
    co_return true;
  }

  Runtime rt{2};
  // Declared after rt, so rt is built first and its executor exists when the fake server is
  // constructed.
  FakeServer srv{rt.executor()};
};

TEST_F(ServiceTest, LoginCarriesTheSpecifiedFieldsAndRegistersProxies) {
  auto cfg = parse("user = \"alice\"\nmetadatas.team = \"blue\"\nloginFailExit = false");
  // Set after parsing and expected back as the login's credential field.
  cfg.common.RuntimeCapability = "cap-1";
  auto svc = make(cfg);
  run(rt, [&]() -> asio::awaitable<void> {
    // Run goes on in the background while the test plays the server; task.wait() later yields its
    // final error.
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    auto ss = co_await accept_login(srv, "run-1");
    const auto& l = ss.login;
    EXPECT_EQ(l.version, "1.4.1");
    EXPECT_EQ(l.os, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(l.arch, "amd64");
#endif
    EXPECT_EQ(l.hostname, "");
    EXPECT_EQ(l.user, "alice");
    EXPECT_EQ(l.metas, (msg::StringMap{{"team", "blue"}}));
    EXPECT_EQ(l.credential, "cap-1");
    EXPECT_EQ(l.pool_count, 1);
    EXPECT_EQ(l.run_id, "");
    EXPECT_FALSE(l.client_spec.has_value());
    // The key is derived from the token and the timestamp the client put in the Login, so the
    // server can recompute it.
    EXPECT_EQ(l.privilege_key, auth::GetAuthKey(kToken, l.timestamp));

    // The control stream is encrypted both ways from here on: the NewProxy
    // must decode, and our answer must reach the proxy manager.
    auto np = co_await read_until<msg::NewProxy>(ss.enc);
    EXPECT_TRUE(np.ok());
    if (np) {
      // With user set, the client prefixes proxy names with "alice.", and the answer must use the
      // prefixed name.
      EXPECT_EQ(np->proxy_name, "alice.web") << "names carry the user prefix";
      EXPECT_EQ(np->remote_port, 6000);
    }
    {
      msg::NewProxyResp out{.proxy_name = "alice.web", .remote_addr = ":6000"};
      EXPECT_FALSE(co_await put(ss.enc, out));
    }
    // The response is handled asynchronously, so the status is polled rather than read once.
    EXPECT_TRUE(co_await eventually([&] {
      auto st = svc->getProxyStatus("alice.web");
      return st && st->Phase == proxy::kPhaseRunning;
    }));
    EXPECT_EQ(svc->getProxyStatus("alice.web")->RemoteAddr, ":6000");
    EXPECT_FALSE(svc->IsReconnecting());

    svc->GracefulClose(0ms);
    co_await task.wait();
    EXPECT_FALSE(task.error()) << task.error().message();
    EXPECT_FALSE(svc->IsReconnecting());
  });
}

TEST_F(ServiceTest, FirstLoginFailureWithLoginFailExitEndsRun) {
  struct Case {
    const char* name;
    bool refuse;          // the connector cannot open
    std::string resp_error;  // the server rejects the login
    std::string want;
  };
  // Appended to every expected message, since parse("") leaves loginFailExit at its default, under
  // which the first failure ends Run.
  const std::string tail = ". With loginFailExit enabled, no additional retries will be attempted";
  const Case cases[] = {
      {"rejected", false, "token in login doesn't match token from configuration",
       "login to the server failed: token in login doesn't match token from configuration" + tail},
      {"unreachable", true, "",
       "login to the server failed: dial tcp 127.0.0.1:7000: connection refused" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // srv is shared by both cases, so the refusal flag and the counter are reset for each.
    srv.refuse = c.refuse;
    srv.opens = 0;
    auto svc = make(parse(""));
    run(rt, [&]() -> asio::awaitable<void> {
      auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
      // A refused Open never reaches Connect, so there is no connection to answer.
      if (!c.refuse) co_await accept_login(srv, "", c.resp_error);
      co_await task.wait();
      EXPECT_EQ(task.error().message(), c.want);
      // Exactly one Open: the first failure ends Run without a retry.
      EXPECT_EQ(srv.opens.load(), 1) << "no retry after the first failure";
      EXPECT_FALSE(svc->IsReconnecting());
    });
  }
}

TEST_F(ServiceTest, LoginResponseTimeoutFailsTheAttempt) {
  ServiceOptions o;
  o.timings.login_response_timeout = 300ms;
  auto svc = make(parse(""), std::move(o));
  run(rt, [&]() -> asio::awaitable<void> {
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    // Held but never answered, so the client's read of the login response runs into the 300 ms
    // timeout.
    auto raw = co_await srv.next();  // never answered
    co_await task.wait();
    EXPECT_EQ(task.error().message(),
              "login to the server failed: read login response: i/o timeout. With loginFailExit enabled, no "
              "additional retries will be attempted");
    // The unanswered stream was closed rather than left open.
    EXPECT_TRUE(co_await get<msg::Login>(raw));
    char b;
    auto r = co_await raw->read_some(asio::buffer(&b, 1));
    EXPECT_TRUE(is(r.err, errs::eof())) << r.err.message();
  });
}

TEST_F(ServiceTest, ReconnectsAfterTheServerClosesAndCarriesRunIDAndNewCredential) {
  auto svc = make(parse("loginFailExit = false"));
  run(rt, [&]() -> asio::awaitable<void> {
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    auto first = co_await accept_login(srv, "run-A");
    // An update during a live session is accepted and only shows up in the next login; an empty
    // value is rejected.
    EXPECT_FALSE(svc->UpdateRuntimeCapability("cap-2"));
    EXPECT_EQ(svc->UpdateRuntimeCapability("").message(), "runtime capability is required");
    (void)co_await read_until<msg::NewProxy>(first.enc);
    EXPECT_TRUE(co_await eventually([&] { return !svc->IsReconnecting(); }));

    first.raw->close();  // the server goes away
    // The next login is held unanswered: the service is reconnecting.
    auto raw = co_await srv.next();
    EXPECT_TRUE(svc->IsReconnecting());
    auto login = co_await get<msg::Login>(raw);
    EXPECT_TRUE(login.ok());
    if (login) {
      // The run ID comes from the previous login response, and the credential is the updated one.
      EXPECT_EQ(login->run_id, "run-A");
      EXPECT_EQ(login->credential, "cap-2");
    }
    {
      msg::LoginResp out{.run_id = "run-A"};
      EXPECT_FALSE(co_await put(raw, out));
    }
    auto enc = *layer::NewCryptoReadWriter(raw, kToken);
    auto np = co_await read_until<msg::NewProxy>(enc);
    EXPECT_TRUE(np.ok());
    EXPECT_TRUE(co_await eventually([&] { return !svc->IsReconnecting(); }));

    svc->GracefulClose(0ms);
    co_await task.wait();
    EXPECT_FALSE(task.error()) << task.error().message();
  });
}

TEST_F(ServiceTest, WorkConnectionRequests) {
  std::mutex mu;
  std::vector<std::string> observed;
  std::vector<std::pair<StreamPtr, msg::StartWorkConn>> handed;
  ServiceOptions o;
  // Records each proxy name for which a work connection was handed on.
  o.onWorkConn = [&](const std::string& name) {
    std::lock_guard lk(mu);
    observed.push_back(name);
  };
  o.handleWorkConnCb = [&](const config::ProxyBaseConfig&, StreamPtr s, const msg::StartWorkConn& m) {
    std::lock_guard lk(mu);
    handed.emplace_back(s, m);
    return false;  // taken
  };
  auto svc = make(parse("loginFailExit = false"), std::move(o));
  run(rt, [&]() -> asio::awaitable<void> {
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    auto ss = co_await accept_login(srv, "run-W");
    (void)co_await read_until<msg::NewProxy>(ss.enc);
    {
      // No user is configured here, so the name has no prefix.
      msg::NewProxyResp out{.proxy_name = "web", .remote_addr = ":6000"};
      EXPECT_FALSE(co_await put(ss.enc, out));
    }
    EXPECT_TRUE(co_await eventually([&] {
      auto st = svc->getProxyStatus("web");
      return st && st->Phase == proxy::kPhaseRunning;
    }));

    // Two requests at once: each gets its own stream, in plain framing.
    {
      // Each request makes the client call Connect once, so each yields a separate pipe from
      // next().
      msg::ReqWorkConn out{};
      EXPECT_FALSE(co_await put(ss.enc, out));
    }
    {
      msg::ReqWorkConn out{};
      EXPECT_FALSE(co_await put(ss.enc, out));
    }
    auto w1 = co_await srv.next();
    auto w2 = co_await srv.next();
    const std::vector<StreamPtr> both{w1, w2};
    for (const auto& w : both) {
      // Work connections are not encrypted: the NewWorkConn is read in plain framing.
      auto nwc = co_await get<msg::NewWorkConn>(w);
      EXPECT_TRUE(nwc.ok());
      if (nwc) {
        EXPECT_EQ(nwc->run_id, "run-W");
        EXPECT_EQ(nwc->privilege_key, "") << "no NewWorkConns scope configured";
      }
    }
    // One refused by the server: closed, never seen by the observer or the
    // proxy; the other goes through.
    {
      msg::StartWorkConn out{.proxy_name = "web", .error = "no such proxy"};
      EXPECT_FALSE(co_await put(w1, out));
    }
    char b;
    // End-of-file here shows the client closed the refused work connection instead of handing it
    // on.
    auto r = co_await w1->read_some(asio::buffer(&b, 1));
    EXPECT_TRUE(is(r.err, errs::eof())) << r.err.message();
    {
      msg::StartWorkConn out{.proxy_name = "web", .src_addr = "1.2.3.4", .src_port = 5555};
      EXPECT_FALSE(co_await put(w2, out));
    }
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lk(mu);
      return !handed.empty();
    }));
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(observed, std::vector<std::string>{"web"});
      EXPECT_EQ(handed.size(), 1u);
      if (!handed.empty()) {
        EXPECT_EQ(handed[0].second.src_addr, "1.2.3.4");
        // Closed so the taken stream does not stay open while the service shuts down.
        handed[0].first->close();
      }
    }
    svc->GracefulClose(0ms);
    co_await task.wait();
  });
}

TEST_F(ServiceTest, HeartbeatsOnlyWithoutMultiplexing) {
  // Default transport (tcpMux on): no Ping ever goes out.
  {
    auto svc = make(parse("loginFailExit = false"));
    run(rt, [&]() -> asio::awaitable<void> {
      auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
      auto ss = co_await accept_login(srv, "r");
      std::vector<std::size_t> seen;
      (void)co_await read_until<msg::NewProxy>(ss.enc, &seen);
      // A work-connection round trip as a barrier after the session start.
      {
        // Once this round trip finishes the session is running, so any Ping would come before or
        // during the drain below.
        msg::ReqWorkConn out{};
        EXPECT_FALSE(co_await put(ss.enc, out));
      }
      auto w = co_await srv.next();
      (void)co_await get<msg::NewWorkConn>(w);
      w->close();
      svc->GracefulClose(0ms);
      // GracefulClose ends the control stream, so the drain finishes and the list covers every
      // message type the client sent.
      auto rest = co_await drain(ss.enc);
      seen.insert(seen.end(), rest.begin(), rest.end());
      for (auto t : seen) EXPECT_NE(t, msg::msg_index<msg::Ping>);
      co_await task.wait();
    });
  }
  // Multiplexing off, a server that answers Pong with an error: the session
  // ends and the service logs in again.
  {
    // The heartbeat timeout of 30 seconds is far beyond the test's run, so the session can only
    // end because of the error in the Pong.
    auto svc = make(parse("loginFailExit = false\ntransport.tcpMux = false\ntransport.heartbeatInterval = 1\n"
                          "transport.heartbeatTimeout = 30"));
    run(rt, [&]() -> asio::awaitable<void> {
      auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
      auto ss = co_await accept_login(srv, "r");
      auto ping = co_await read_until<msg::Ping>(ss.enc);
      EXPECT_TRUE(ping.ok());
      {
        msg::Pong out{.error = "invalid ping"};
        EXPECT_FALSE(co_await put(ss.enc, out));
      }
      (void)co_await drain(ss.enc);  // ends when the client closes the session
      // A fresh login on a new connection shows the service reconnected, carrying the run ID from
      // before.
      auto again = co_await accept_login(srv, "r");
      EXPECT_EQ(again.login.run_id, "r");
      svc->GracefulClose(0ms);
      co_await task.wait();
    });
  }
}

TEST_F(ServiceTest, UnansweredHeartbeatsEndTheSessionAfterTheTimeout) {
  // With pings every second and a two-second timeout, the session should last at least two seconds
  // and carry more than one Ping.
  auto svc = make(parse("loginFailExit = false\ntransport.tcpMux = false\ntransport.heartbeatInterval = 1\n"
                        "transport.heartbeatTimeout = 2"));
  run(rt, [&]() -> asio::awaitable<void> {
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    auto ss = co_await accept_login(srv, "r");
    auto start = SteadyClock::now();
    std::vector<std::size_t> seen;
    // Never answered: the pings keep coming until the client gives up.
    (void)co_await read_until<msg::Ping>(ss.enc, &seen);
    auto rest = co_await drain(ss.enc);
    auto lasted = SteadyClock::now() - start;
    EXPECT_GE(lasted, 2s) << "closed before the heartbeat timeout";
    // Starts at one for the Ping consumed by read_until, which drain never sees.
    int pings = 1;
    for (auto t : rest) pings += t == msg::msg_index<msg::Ping>;
    EXPECT_GE(pings, 2);
    svc->GracefulClose(0ms);
    co_await task.wait();
  });
}

TEST_F(ServiceTest, ProxyUpdatesReachTheLiveSessionAndALoginInFlight) {
  const std::string two = R"(
[[proxies]]
name = "web"
type = "tcp"
localPort = 8080
remotePort = 6000
[[proxies]]
name = "ssh"
type = "tcp"
localPort = 22
remotePort = 6022
)";
  const std::string three = two + R"(
[[proxies]]
name = "db"
type = "tcp"
localPort = 5432
remotePort = 6432
)";
  auto svc = make(parse("loginFailExit = false"));
  run(rt, [&]() -> asio::awaitable<void> {
    auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
    // An update while the login waits for its answer.
    auto raw = co_await srv.next();
    (void)co_await get<msg::Login>(raw);
    EXPECT_FALSE(svc->UpdateAllConfigurer(parse("", two).proxies, {}));
    {
      msg::LoginResp out{.run_id = "r"};
      EXPECT_FALSE(co_await put(raw, out));
    }
    auto enc = *layer::NewCryptoReadWriter(raw, kToken);
    std::set<std::string> names;
    // The two NewProxy messages can arrive in either order, hence a set; the loop stops early if
    // the stream ends.
    while (names.size() < 2) {
      auto np = co_await read_until<msg::NewProxy>(enc);
      if (!np) break;
      names.insert(np->proxy_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"web", "ssh"}));
    // An update on the live session registers only the new proxy.
    EXPECT_FALSE(svc->UpdateAllConfigurer(parse("", three).proxies, {}));
    auto np = co_await read_until<msg::NewProxy>(enc);
    EXPECT_TRUE(np.ok());
    if (np) {
      EXPECT_EQ(np->proxy_name, "db");
    }
    svc->GracefulClose(0ms);
    co_await task.wait();
  });
}

TEST_F(ServiceTest, GracefulCloseNeverHangs) {
  // Before Run: Run ends at once with a cancellation.
  {
    auto svc = make(parse("loginFailExit = false"));
    // Closing before Run has started makes Run return a cancellation error at once.
    svc->GracefulClose(0ms);
    EXPECT_FALSE(svc->IsReconnecting());
    run(rt, [&]() -> asio::awaitable<void> {
      auto err = co_await svc->Run(Context::background());
      EXPECT_TRUE(is(err, errs::canceled())) << err.message();
    });
  }
  // During the login loop against an unreachable server.
  {
    // Every Open fails, so the service keeps retrying until closed; the flag is reset below since
    // srv is shared with the next block.
    srv.refuse = true;
    auto svc = make(parse("loginFailExit = false"));
    run(rt, [&]() -> asio::awaitable<void> {
      auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
      EXPECT_TRUE(co_await eventually([&] { return srv.opens.load() >= 1; }));
      EXPECT_TRUE(svc->IsReconnecting());
      svc->GracefulClose(0ms);
      co_await task.wait();
      EXPECT_TRUE(is(task.error(), errs::canceled())) << task.error().message();
    });
    srv.refuse = false;
  }
  // Connected to a server that stopped reading: the pipe is full, the send
  // queue is full, proxies are waiting to send. Closing still finishes.
  {
    // A 512-byte pipe fills quickly with 300 proxy registrations, so the client's writes block
    // with the server not reading.
    srv.capacity = 512;
    std::string many;
    for (int i = 0; i < 300; ++i)
      many += "[[proxies]]\nname = \"p" + std::to_string(i) + "\"\ntype = \"tcp\"\nlocalPort = 80\nremotePort = " +
              std::to_string(10000 + i) + "\n";
    auto svc = make(parse("loginFailExit = false", many));
    run(rt, [&]() -> asio::awaitable<void> {
      auto task = spawn_result(rt.executor(), Context::background(), svc->Run(Context::background()));
      auto ss = co_await accept_login(srv, "r");
      // Waits until all 300 proxies are known to the service before closing, so that they are
      // queued behind the full pipe.
      EXPECT_TRUE(co_await eventually([&] { return svc->GetAllProxyStatus().size() == 300; }));
      // Even with writes blocked, Run must finish within the 100 ms grace and return no error.
      svc->GracefulClose(100ms);
      co_await task.wait();
      EXPECT_FALSE(task.error()) << task.error().message();
    });
  }
}

}  // namespace
}  // namespace orb::client
