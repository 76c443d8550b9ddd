// The server in process, over plain TCP on loopback, driven by the test
// client: login refusals, registration answers, tcp proxies carrying bytes
// in every layer combination, stcp visitors, the shared http/https/tcpmux
// ports carrying curl's requests, and the ways a session ends.
// g++ 12 misreports the frames of nested coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/packet.hpp"
#include "http/server.hpp"
#include "support/run.hpp"
#include "transport/pki.hpp"
#include "test_client.hpp"

namespace orb::server {
namespace {

using test::TestClient;
using orb::test::run;

constexpr const char* kToken = "tok-for-tests";

// Starts a Server in this process on a kernel-chosen loopback port and hands out test clients
// dialed to it. TearDown closes every client handed out, then the server.
class ServerTest : public ::testing::Test {
 protected:
  // The address and port fields are overwritten whatever the caller set, so tests choose only
  // limits, domains and timeouts. tcpMux is turned off, so clients talk over plain TCP. The
  // default allowed range 21000-21999 applies only when the caller gave none.
  void start(ServerSettings s = {}) {
    s.bindAddr = "127.0.0.1";
    // Port 0 lets the kernel pick; client() reads the real one back through server_->port().
    s.bindPort = 0;
    s.proxyBindAddr = "127.0.0.1";
    s.transport.tcpMux = false;
    if (s.allowPorts.empty()) s.allowPorts = {{21000, 21999}};
    ServerOptions o;
    o.settings = s;
    o.token = kToken;
    auto srv = Server::Start(rt_.executor(), o);
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    // This replaces any earlier server, so a test that restarts must close the old one first, as
    // RegistrationAnswers does.
    server_ = *srv;
  }
  void TearDown() override {
    for (auto& c : clients_) c->close();
    if (server_) server_->CloseBlocking();
  }
  // Every client is kept in clients_, so TearDown closes it even when a test fails early.
  std::shared_ptr<TestClient> client(std::string token = kToken) {
    auto c = std::make_shared<TestClient>(test::tcp_dialer("127.0.0.1", server_->port()), token);
    clients_.push_back(c);
    return c;
  }

  Runtime rt_{2};
  std::shared_ptr<Server> server_;
  std::vector<std::shared_ptr<TestClient>> clients_;
};

msg::NewProxy tcp_proxy(std::string name, std::int64_t port, bool enc = false, bool comp = false) {
  msg::NewProxy p;
  p.proxy_name = std::move(name);
  p.proxy_type = "tcp";
  p.remote_port = port;
  p.use_encryption = enc;
  p.use_compression = comp;
  return p;
}

asio::awaitable<Result<std::string>> echo_via_port(std::uint16_t port, std::string payload) {
  auto s = co_await dial_tcp(Context::background().with_timeout(20s), "127.0.0.1", port);
  if (!s) co_return s.error();
  auto r = co_await test::echo_through(*s, payload);
  (*s)->close();
  co_return r;
}

// remote_addr comes back as ":port", and substr(1) drops the colon: ":21000" gives 21000.
std::uint16_t port_of(const std::string& remote_addr) {
  return static_cast<std::uint16_t>(std::stoi(remote_addr.substr(1)));
}

TEST_F(ServerTest, LoginRefusals) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto bad = client("wrong");
    auto r = co_await TestClient::login(bad);
    EXPECT_TRUE(r.ok());
    if (r) {
      EXPECT_EQ(r->error, "authorization failed");
    }
    auto odd = client();
    // The second login argument is the run_id to ask for; one containing a space is answered with
    // an error, not a dropped connection.
    r = co_await TestClient::login(odd, "has space");
    if (r) {
      EXPECT_EQ(r->error, "run_id is malformed");
    }
    auto good = client();
    r = co_await TestClient::login(good);
    EXPECT_TRUE(r.ok() && r->error.empty());
    // A fresh login without a requested run_id gets a 16-character one from the server.
    EXPECT_EQ(good->run_id.size(), 16u);
  });
  // Only the accepted login leaves a session behind; the two refused ones leave none.
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(ServerTest, RegistrationAnswers) {
  start();
  // Holds a loopback port open outside the server, so it can be allowed yet not bindable.
  auto busy = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(busy.ok());
  std::uint16_t busy_port = (*busy)->port();
  ServerSettings s;
  // The held port becomes a one-port allowed range: allowed, but already in use.
  s.allowPorts = {{21000, 21999}, {busy_port, busy_port}};
  // The fixture's first server is closed before start(s) replaces it, so the two never run side by
  // side.
  server_->CloseBlocking();
  start(s);
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c)).ok());
    auto other = client();
    EXPECT_TRUE((co_await TestClient::login(other)).ok());

    auto first = co_await TestClient::new_proxy(c, tcp_proxy("web", 0));
    EXPECT_TRUE(first.ok() && first->error.empty()) << (first ? first->error : "");
    // Port 0 asked the server to choose; the answer must fall in the default range.
    auto port = first ? port_of(first->remote_addr) : 0;
    EXPECT_GE(port, 21000);
    EXPECT_LE(port, 21999);

    struct Case {
      std::shared_ptr<TestClient> who;
      msg::NewProxy p;
      std::string error, remote;
    };
    msg::NewProxy http;
    http.proxy_name = "site";
    http.proxy_type = "http";
    http.custom_domains = {"a.example"};
    // The udp proxy asks for the very number the tcp proxy "web" holds; the case table expects it
    // to succeed.
    auto udp = tcp_proxy("dns", port);
    udp.proxy_type = "udp";
    auto udp_again = udp;
    udp_again.proxy_name = "dns2";
    auto udp_low = tcp_proxy("ntp", 123);
    udp_low.proxy_type = "udp";
    auto p2p = tcp_proxy("direct", 0);
    p2p.proxy_type = "xtcp";
    msg::NewProxy secret;
    secret.proxy_name = "hidden";
    secret.proxy_type = "stcp";
    // An stcp proxy with a secret key is answered with an empty remote_addr: no public port is
    // given out for it.
    secret.sk = "s";
    // The cases run in order against shared state. The first resends "web" from the same client
    // and gets the first answer back; the same name from another client is taken; "dns2" then
    // finds the udp port held by "dns".
    std::vector<Case> cases = {
        {c, tcp_proxy("web", 0), "", first ? first->remote_addr : ""},  // resent: same answer
        {other, tcp_proxy("web", 0), "proxy [web] already exists", ""},
        {c, tcp_proxy("web2", port), format("port %d is already in use", port), ""},
        {c, tcp_proxy("busy", busy_port), format("port %d is already in use", busy_port), ""},
        {c, tcp_proxy("low", 80), "port 80 is not allowed", ""},
        {c, tcp_proxy("huge", 70000), "port 70000 is not allowed", ""},
        {c, tcp_proxy("", 0), "proxy name is required", ""},
        {c, http, "proxy type [http] is not enabled on this server", ""},
        // udp ports come from the same ranges, apart from the tcp ones.
        {c, udp, "", format(":%d", port)},
        {c, udp_again, format("port %d is already in use", port), ""},
        {c, udp_low, "port 123 is not allowed", ""},
        {c, p2p, "proxy type [xtcp] is not supported", ""},
        {c, secret, "", ""},
    };
    for (auto& k : cases) {
      auto r = co_await TestClient::new_proxy(k.who, k.p);
      EXPECT_TRUE(r.ok());
      if (!r) continue;
      // The answer carries the requested name even when the registration is refused.
      EXPECT_EQ(r->proxy_name, k.p.proxy_name);
      EXPECT_EQ(r->error, k.error) << k.p.proxy_name;
      EXPECT_EQ(r->remote_addr, k.remote) << k.p.proxy_name;
    }

    // CloseProxy frees the name and the port: the client registers them
    // again at once, as it does when a proxy's settings change.
    msg::CloseProxy close_web;
    close_web.proxy_name = "web";
    // CloseProxy has no reply. The next request on the same control stream comes after it, so the
    // re-registration below finds the name and port free.
    co_await TestClient::send(c, close_web);
    // The same name on the same port, now with encryption on, shows that changed settings can
    // reuse both at once.
    auto again = co_await TestClient::new_proxy(c, tcp_proxy("web", port, true));
    EXPECT_TRUE(again.ok() && again->error.empty() && again->remote_addr == format(":%d", port))
        << (again ? again->error : again.error().message());
  });
}

TEST_F(ServerTest, TcpProxyCarriesBytesInEveryLayerCombination) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    auto login = co_await TestClient::login(c, "", 2);
    EXPECT_TRUE(login.ok());
    struct Case {
      bool enc, comp;
    };
    // Each combination gets its own name, so all four proxies stay registered side by side on
    // different ports.
    for (Case k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
      std::string name = std::string("p") + (k.enc ? "-enc" : "") + (k.comp ? "-comp" : "");
      auto r = co_await TestClient::new_proxy(c, tcp_proxy(name, 0, k.enc, k.comp));
      // A failed registration is reported and the loop moves to the next combination instead of
      // ending the coroutine.
      if (!r || !r->error.empty()) {
        ADD_FAILURE() << name << ": " << (r ? r->error : r.error().message());
        continue;
      }
      auto port = port_of(r->remote_addr);
      // Larger than one compression chunk and than the pipe buffers.
      auto payload = std::string(200 * 1024, 'x') + name;
      // Three rounds check that the proxy serves consecutive user connections, not only the first.
      for (int i = 0; i < 3; ++i) {
        auto back = co_await echo_via_port(port, payload);
        EXPECT_TRUE(back.ok() && *back == payload) << name << (back ? "" : ": " + back.error().message());
      }
      // last_start records the most recent work-connection start the client received; start_mu is
      // held while reading it. The source is the echo dialer on loopback with a nonzero port, and
      // the destination is the proxy's public port.
      std::lock_guard lk(c->start_mu);
      EXPECT_EQ(c->last_start.proxy_name, name);
      EXPECT_EQ(c->last_start.src_addr, "127.0.0.1");
      EXPECT_NE(c->last_start.src_port, 0);
      EXPECT_EQ(c->last_start.dst_port, port);
    }
  });
}

// curl's output (and its exit code when it failed).
std::string curl(const std::string& args) {
  // stderr is merged into the captured text, so curl's own error shows in a failed comparison.
  // --max-time keeps a stuck request from hanging the test.
  std::string cmd = "curl -sS --max-time 20 " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "[popen failed]";
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, at end of output or on error.
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int st = ::pclose(f);
  // A curl ended by a signal reports -1. Any nonzero code is appended, for example " [rc=7]", so
  // failed output never equals an expected body.
  int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out + (rc == 0 ? "" : " [rc=" + std::to_string(rc) + "]");
}

// A port free a moment ago, for settings where 0 means "off". Probed with a
// plain socket, closed at once (a listener's close is deferred), and taken
// below the kernel's range for outgoing connections and apart from the
// end-to-end test's ports, so nothing running alongside takes it before
// the server binds it.
std::uint16_t free_port() {
  // The start offset depends on the pid, so concurrent test processes probe different ports first.
  // It is static, so each call goes on from where the last one stopped instead of returning the
  // same port twice.
  static std::uint32_t next = static_cast<std::uint32_t>(::getpid()) % 2700;
  for (int i = 0; i < 2700; ++i) {
    // The probed range is 30000-32699: next = 2699 gives 32699, and 2700 wraps to 30000.
    auto port = static_cast<std::uint16_t>(30000 + next++ % 2700);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // If no socket can be made, the search stops and returns 0 instead of trying other ports.
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening is enough to learn the port is free, and the socket is closed
    // before returning.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  // 0 after all 2700 ports in the range were found taken.
  return 0;
}

// Backend handler for both servers. It answers with method, target, Host, the X-From header and
// the body in one line, '-' for a missing header, so curl's output shows what the proxy rewrote or
// added.
http::ServerResponse describe(const http::ServerRequest& r) {
  return http::ServerResponse::text(200, r.method + " " + r.target + " host=" + r.header("Host").value_or("-") +
                                             " user-header=" + r.header("X-From").value_or("-") + " body=" + r.body);
}

TEST_F(ServerTest, SharedPortsCarryCurlRequestsToTheClientsServices) {
  namespace fs = std::filesystem;
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  char tmpl[] = "/tmp/orb-server-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The destructor removes the directory on every exit, including ASSERTs that return early. The
  // error_code form keeps a removal failure from throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  // The certificate names the https proxy's domain, so curl with --cacert accepts it.
  auto cert = transport::pki::issue_server(*ca, {.dns_names = {"secure.example.test"}});
  ASSERT_TRUE(cert.ok());
  // write_pem returns a falsy value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir / "ca.pem", dir / "ca.key"));
  ASSERT_FALSE(transport::pki::write_pem(*cert, dir / "srv.pem", dir / "srv.key"));
  auto plain = http::HttpServer::start({}, describe);
  ASSERT_TRUE(plain.ok());
  auto tls = http::HttpServer::start({.cert_file = (dir / "srv.pem").string(), .key_file = (dir / "srv.key").string()},
                                     describe);
  ASSERT_TRUE(tls.ok()) << tls.error().message();

  ServerSettings s;
  // These settings take fixed port numbers, so free ones are picked before start.
  s.vhostHTTPPort = free_port();
  s.vhostHTTPSPort = free_port();
  s.tcpmuxHTTPConnectPort = free_port();
  // Subdomains are joined to subDomainHost, so subdomain "web" is served as web.example.test, as
  // the expected remote address shows.
  s.subDomainHost = "example.test";
  start(s);
  const auto http_port = std::to_string(s.vhostHTTPPort);
  const auto https_port = std::to_string(s.vhostHTTPSPort);
  const auto mux_port = std::to_string(s.tcpmuxHTTPConnectPort);

  std::shared_ptr<TestClient> c;
  run(rt_, [&]() -> asio::awaitable<void> {
    c = client();
    EXPECT_TRUE((co_await TestClient::login(c, "", 1)).ok());
    msg::NewProxy web;
    web.proxy_name = "web";
    web.proxy_type = "http";
    web.subdomain = "web";
    web.local_port = (*plain)->port();
    web.use_encryption = true;
    // This header is added to every request forwarded through the proxy; describe echoes it as
    // user-header=server.
    web.headers = {{"X-From", "server"}};
    msg::NewProxy locked = web;
    locked.proxy_name = "locked";
    locked.subdomain.clear();
    // locked shares web's domain but claims the /private location with basic auth, so the two
    // coexist. Per the clash message below, routes are keyed by domain, location and user.
    locked.custom_domains = {"web.example.test"};
    locked.locations = {"/private"};
    locked.http_user = "alice";
    locked.http_pwd = "pw";
    // Requests through locked reach the backend with Host inside.test, as the /private/x
    // expectation shows.
    locked.host_header_rewrite = "inside.test";
    msg::NewProxy secure;
    secure.proxy_name = "secure";
    secure.proxy_type = "https";
    secure.custom_domains = {"secure.example.test"};
    secure.local_port = (*tls)->port();
    secure.use_compression = true;
    msg::NewProxy mux;
    mux.proxy_name = "mux";
    mux.proxy_type = "tcpmux";
    mux.custom_domains = {"mux.example.test"};
    mux.multiplexer = "httpconnect";
    mux.local_port = (*plain)->port();

    // clash repeats web's domain with no location or user, so it collides with web exactly.
    msg::NewProxy clash = web;
    clash.proxy_name = "clash";
    msg::NewProxy nameless = web;
    nameless.proxy_name = "nameless";
    nameless.subdomain.clear();
    msg::NewProxy other_mux = mux;
    other_mux.proxy_name = "other-mux";
    other_mux.custom_domains = {"other.example.test"};
    // The case table expects only the httpconnect multiplexer to be accepted.
    other_mux.multiplexer = "socks";
    msg::NewProxy star = web;
    star.proxy_name = "star";
    star.subdomain = "*";

    struct Case {
      msg::NewProxy p;
      std::string error, remote;
    };
    std::vector<Case> cases = {
        {web, "", "http://web.example.test:" + http_port},
        {locked, "", "http://web.example.test:" + http_port},
        {secure, "", "https://secure.example.test:" + https_port},
        {mux, "", "mux.example.test:" + mux_port},
        {clash, "router config conflict: domain [web.example.test] location [] user [] already taken by proxy [web]", ""},
        {nameless, "subdomain and custom domains should not be both empty", ""},
        {other_mux, "not support multiplexer: socks", ""},
        {star, "subdomain [*] must not contain '*'", ""},
    };
    for (auto& k : cases) {
      auto r = co_await TestClient::new_proxy(c, k.p);
      EXPECT_TRUE(r.ok());
      if (!r) continue;
      EXPECT_EQ(r->error, k.error) << k.p.proxy_name;
      EXPECT_EQ(r->remote_addr, k.remote) << k.p.proxy_name;
    }
  });

  // --resolve points the test domain at loopback, so curl sends the intended Host without DNS.
  const std::string web = "--resolve web.example.test:" + http_port + ":127.0.0.1 http://web.example.test:" + http_port;
  EXPECT_EQ(curl(web + "/a"), "GET /a host=web.example.test:" + http_port + " user-header=server body=");
  EXPECT_EQ(curl("-d payload " + web + "/form"),
            "POST /form host=web.example.test:" + http_port + " user-header=server body=payload");
  // The /private location takes precedence over web's root route and needs the credentials: the
  // next line shows the same URL without -u answers 401.
  EXPECT_EQ(curl("-u alice:pw " + web + "/private/x"), "GET /private/x host=inside.test user-header=server body=");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + web + "/private/x"), "401");
  EXPECT_EQ(curl("--cacert " + (dir / "ca.pem").string() + " --resolve secure.example.test:" + https_port +
                 ":127.0.0.1 -d s https://secure.example.test:" + https_port + "/s"),
            "POST /s host=secure.example.test:" + https_port + " user-header=- body=s");
  // -p makes curl tunnel through the tcpmux port with HTTP CONNECT; the CONNECT target's host
  // picks the "mux" proxy.
  EXPECT_EQ(curl("-p --proxy http://127.0.0.1:" + mux_port + " http://mux.example.test/t"),
            "GET /t host=mux.example.test user-header=- body=");
  {
    // The last work-connection start was for "mux", from the loopback source; c was set inside the
    // earlier run block.
    std::lock_guard lk(c->start_mu);
    EXPECT_EQ(c->last_start.proxy_name, "mux");
    EXPECT_EQ(c->last_start.src_addr, "127.0.0.1");
  }

  // CloseProxy takes the name off the http port; the locked route on the
  // same name stays.
  run(rt_, [&]() -> asio::awaitable<void> {
    msg::CloseProxy close_web;
    close_web.proxy_name = "web";
    // A falsy return from send means the message was written.
    EXPECT_FALSE(co_await TestClient::send(c, close_web));
  });
  std::string code;
  // The removal may take effect after send returns, so the root route is polled every 100 ms,
  // about 20 s at most, until it answers 404.
  for (int i = 0; i < 200 && code != "404"; ++i) {
    if (i) ::usleep(100 * 1000);
    code = curl("-o /dev/null -w '%{http_code}' " + web + "/a");
  }
  EXPECT_EQ(code, "404");
  // The locked route on the same domain still answers.
  EXPECT_EQ(curl("-u alice:pw " + web + "/private/y"), "GET /private/y host=inside.test user-header=server body=");

  // The session's end removes the rest.
  c->close();
  code.clear();
  for (int i = 0; i < 200 && code != "404"; ++i) {
    if (i) ::usleep(100 * 1000);
    // The poll keeps the credentials, so a 404 means the route is gone and not merely locked.
    code = curl("-o /dev/null -w '%{http_code}' -u alice:pw " + web + "/private/y");
  }
  EXPECT_EQ(code, "404");
}

// sudp proxies pair with visitors exactly as stcp ones do; the server only
// joins the streams (the framed datagrams inside are the two clients' own).
TEST_F(ServerTest, StcpAndSudpVisitors) {
  start();
  // Each type runs in its own run() with fresh clients. Proxy names carry the type, so the two
  // passes never collide.
  for (std::string type : {"stcp", "sudp"}) run(rt_, [&]() -> asio::awaitable<void> {
    auto owner = client();
    // The fifth login argument is the user: owner and visitor share one, and the stranger has
    // another.
    EXPECT_TRUE((co_await TestClient::login(owner, "", 0, "", "alice")).ok());
    auto visitor = client();
    EXPECT_TRUE((co_await TestClient::login(visitor, "", 0, "", "alice")).ok());
    auto stranger = client();
    EXPECT_TRUE((co_await TestClient::login(stranger, "", 0, "", "mallory")).ok());

    const std::string name = "db-" + type;
    msg::NewProxy p;
    p.proxy_name = name;
    p.proxy_type = type;
    p.sk = "sesame";
    p.use_encryption = true;
    p.use_compression = true;
    auto r = co_await TestClient::new_proxy(owner, p);
    EXPECT_TRUE(r.ok() && r->error.empty());

    struct Refusal {
      std::shared_ptr<TestClient> who;
      std::string proxy, secret, error;
    };
    // Wrong secret, unknown proxy and a visitor of another user; visit returns the server's
    // refusal as its error message.
    std::vector<Refusal> refusals = {
        {visitor, name, "wrong", "invalid sign key"},
        {visitor, "nope", "sesame", "proxy [nope] not found"},
        {stranger, name, "sesame", format("visitor user [mallory] is not allowed to reach proxy [%s]", name)},
    };
    for (auto& k : refusals) {
      // The last two arguments switch encryption and compression on the visitor stream; they are
      // off for the refusals.
      auto v = co_await TestClient::visit(k.who, k.proxy, k.secret, false, false);
      EXPECT_FALSE(v.ok());
      if (!v) {
        EXPECT_EQ(v.error().message(), k.error);
      }
    }
    // The stream is tried bare and with both layers; bytes must come back intact either way.
    for (bool layers : {false, true}) {
      auto v = co_await TestClient::visit(visitor, name, "sesame", layers, layers);
      EXPECT_TRUE(v.ok()) << type << ": " << (v ? "" : v.error().message());
      if (!v) continue;
      auto payload = std::string(100 * 1024, 'v');
      auto back = co_await test::echo_through(*v, payload);
      EXPECT_TRUE(back.ok() && *back == payload);
      (*v)->close();
    }
  });
}

// A udp proxy through the test client, whose work connections echo what
// they carry: every datagram comes back to the peer that sent it, inside
// each layer combination; CloseProxy frees the UDP port.
TEST_F(ServerTest, UdpProxyCarriesDatagramsInEveryLayerCombination) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c)).ok());
    int n = 0;
    for (auto [enc, comp] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      // tcp_proxy fills the common fields, and the type is switched to udp afterwards.
      auto p = tcp_proxy(format("udp%d", n++), 0, enc, comp);
      p.proxy_type = "udp";
      auto r = co_await TestClient::new_proxy(c, p);
      EXPECT_TRUE(r.ok() && r->error.empty()) << (r ? r->error : r.error().message());
      if (!r) continue;
      auto to = UdpEndpoint(asio::ip::make_address("127.0.0.1"), port_of(r->remote_addr));
      std::vector<std::shared_ptr<UdpPacketConn>> peers;
      // Two separate local sockets act as peers, so each reply must reach its own sender and not
      // simply the last address seen.
      for (int i = 0; i < 2; ++i) peers.push_back(*listen_udp(rt_.executor(), "127.0.0.1", 0));
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
          // Each datagram names its proxy, peer and round, padded to about 1000 bytes, so a
          // mixed-up reply fails the comparison. The 2000-byte buffer holds it whole.
          auto data = format("%s peer %d round %d ", p.proxy_name, i, round) + std::string(1000, 'x');
          co_await peers[i]->write_to(asio::buffer(data), to);
          std::string buf(2000, '\0');
          (void)peers[i]->set_read_deadline(SteadyClock::now() + 10s);
          auto got = co_await peers[i]->read_from(asio::buffer(buf));
          EXPECT_FALSE(got.err) << p.proxy_name;
          EXPECT_EQ(buf.substr(0, got.n), data);
        }
      }
      {
        std::lock_guard lk(c->start_mu);
        EXPECT_EQ(c->last_start.proxy_name, p.proxy_name);
        // dst_port is the proxy's public UDP port.
        EXPECT_EQ(c->last_start.dst_port, to.port());
      }
      msg::CloseProxy close;
      close.proxy_name = p.proxy_name;
      co_await TestClient::send(c, close);
      // The port frees only once the server has handled CloseProxy, so binding it is retried every
      // 20 ms up to 500 times (about 10 s).
      auto rebound = listen_udp(rt_.executor(), "127.0.0.1", to.port());
      for (int i = 0; i < 500 && !rebound; ++i) {
        co_await sleep_for(Context::background(), 20ms);
        rebound = listen_udp(rt_.executor(), "127.0.0.1", to.port());
      }
      EXPECT_TRUE(rebound.ok()) << "the udp port stays taken after CloseProxy";
      if (rebound) (*rebound)->close();
      for (auto& peer : peers) peer->close();
    }
  });
}

TEST_F(ServerTest, ANewLoginTakesItsRunIdBackAndReleasesTheOldProxies) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto first = client();
    EXPECT_TRUE((co_await TestClient::login(first)).ok());
    auto r = co_await TestClient::new_proxy(first, tcp_proxy("ssh", 0));
    EXPECT_TRUE(r.ok() && r->error.empty());
    auto port = r ? port_of(r->remote_addr) : 0;

    auto second = client();
    // Logging in with the first client's run_id hands that id to the second client and ends the
    // first session.
    auto login = co_await TestClient::login(second, first->run_id);
    EXPECT_TRUE(login.ok() && login->error.empty());
    EXPECT_EQ(second->run_id, first->run_id);
    EXPECT_FALSE(co_await first->ended.wait(Context::background().with_timeout(20s)))
        << "the old session's control stream should end";
    // The same name on the same port registers on the new session, so the old session's proxy was
    // released.
    auto again = co_await TestClient::new_proxy(second, tcp_proxy("ssh", port));
    EXPECT_TRUE(again.ok() && again->error.empty()) << (again ? again->error : again.error().message());
    auto back = co_await echo_via_port(port, "still there");
    EXPECT_TRUE(back.ok() && *back == "still there");
  });
  // Only the new session remains counted.
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(ServerTest, ASilentPingerIsDroppedAQuietClientIsNot) {
  ServerSettings s;
  // A one-second heartbeat timeout keeps the wait for a drop short.
  s.transport.heartbeatTimeout = 1;
  start(s);
  run(rt_, [&]() -> asio::awaitable<void> {
    // A client that never pings is not held to heartbeats.
    auto quiet = client();
    EXPECT_TRUE((co_await TestClient::login(quiet)).ok());
    auto pinger = client();
    EXPECT_TRUE((co_await TestClient::login(pinger)).ok());
    msg::Ping ping;
    // One ping, even with empty fields, is answered with a Pong. From then on the client is held
    // to heartbeats, and silence past the timeout ends its session.
    co_await TestClient::send(pinger, ping);
    auto pong = co_await TestClient::next(pinger);
    EXPECT_TRUE(pong.ok() && std::holds_alternative<msg::Pong>(*pong));
    // ... then falls silent: its session ends.
    EXPECT_FALSE(co_await pinger->ended.wait(Context::background().with_timeout(30s)));
    // is_set checks without waiting: the quiet session is still up after the pinger's has ended.
    EXPECT_FALSE(quiet->ended.is_set());
  });
  // The quiet session is the one left.
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(ServerTest, AUserConnectionWaitsForAWorkConnectionOnlySoLong) {
  ServerSettings s;
  s.userConnTimeout = 1;
  start(s);
  std::string logged;
  // Log output goes into logged so the timeout message can be checked; capture is switched off
  // before reading it.
  log::capture_for_tests(&logged);
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c, "", 0)).ok());
    // With work-connection requests unanswered, the user connection has nothing to be joined to,
    // and the server closes it after userConnTimeout.
    c->answer_work_conn_requests = false;
    auto r = co_await TestClient::new_proxy(c, tcp_proxy("stuck", 0));
    EXPECT_TRUE(r.ok() && r->error.empty());
    if (!r) co_return;
    auto user = co_await dial_tcp(Context::background().with_timeout(20s), "127.0.0.1", port_of(r->remote_addr));
    EXPECT_TRUE(user.ok());
    if (!user) co_return;
    char b = 0;
    // No data ever arrives, so this one-byte read returns only when the server closes the
    // connection, with an error.
    auto got = co_await (*user)->read_some(asio::buffer(&b, 1));
    EXPECT_TRUE(got.err) << "the user connection should be closed";
  });
  log::capture_for_tests(nullptr);
  // The log line names the proxy and the timeout in seconds.
  EXPECT_NE(logged.find("proxy [stuck]: no work connection from the client within 1 s"), std::string::npos) << logged;
}

// Many users at once, more than the control queue holds and far more than
// the work-connection pool: every one gets a work connection. Requests and
// connections that come in a burst must wait for room, not be dropped (a
// dropped one leaves a user with nothing until the timeout).
TEST_F(ServerTest, ABurstOfUsersAllGetWorkConnections) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c, "", 1)).ok());
    auto r = co_await TestClient::new_proxy(c, tcp_proxy("burst", 0));
    EXPECT_TRUE(r.ok() && r->error.empty());
    if (!r) co_return;
    constexpr int kUsers = 150;
    std::atomic<int> served{0};
    TaskGroup users;
    for (int i = 0; i < kUsers; ++i) {
      // The coroutine takes its inputs as parameters rather than captures, since it runs after
      // this loop iteration ends. served is a pointer to an atomic because users run concurrently
      // on the two-thread runtime.
      users.add(spawn(rt_.executor(), Context::background(),
                      [](std::uint16_t port, std::string payload, std::atomic<int>* served) -> asio::awaitable<void> {
                        auto back = co_await echo_via_port(port, payload);
                        if (back && *back == payload) ++*served;
                      }(port_of(r->remote_addr), "user " + std::to_string(i), &served)));
    }
    // Waits for all 150 users before counting.
    co_await users.wait();
    EXPECT_EQ(served.load(), kUsers);
  });
}

TEST_F(ServerTest, ASessionThatEndsReleasesItsProxies) {
  start();
  std::uint16_t port = 0;
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c)).ok());
    auto r = co_await TestClient::new_proxy(c, tcp_proxy("gone", 0));
    EXPECT_TRUE(r.ok() && r->error.empty());
    port = r ? port_of(r->remote_addr) : 0;
    // Only the control stream is closed, which ends the session from the client side.
    c->ctl->close();
  });
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = client();
    EXPECT_TRUE((co_await TestClient::login(c)).ok());
    // The old session may take a moment to notice; ask until it has.
    for (int i = 0; i < 200; ++i) {
      // The same name and port register once the old session has released them; this retries every
      // 100 ms for up to about 20 s.
      auto r = co_await TestClient::new_proxy(c, tcp_proxy("gone", port));
      if (r && r->error.empty()) co_return;
      co_await sleep_for(Context::background(), 100ms);
    }
    ADD_FAILURE() << "the proxy of the ended session was never released";
  });
}

}  // namespace
}  // namespace orb::server
