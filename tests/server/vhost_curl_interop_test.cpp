// The routers as an independent client sees them: curl for plain HTTP by
// Host, HTTPS by SNI (verified end to end against a test CA, the router
// never holding a key) and CONNECT tunnels through the tcpmux port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/server.hpp"
#include "server/tcpmux_router.hpp"
#include "server/vhost_http.hpp"
#include "server/vhost_https.hpp"
#include "transport/pki.hpp"
#include "vhost_fixture.hpp"

namespace orb::server {
namespace {

namespace fs = std::filesystem;
using vhost_test::OpenLog;
using vhost_test::run_command;
using vhost_test::Served;

http::ServerResponse echo(const http::ServerRequest& r) {
  return http::ServerResponse::text(200, r.method + " " + r.target + " host=" + r.header("Host").value_or("-") +
                                             " xff=" + r.header("X-Forwarded-For").value_or("-") +
                                             " body=" + r.body);
}

class CurlInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X's in place, so the template must be a writable array
    // ending in them; a null result stops the test before `dir` is used.
    char tmpl[] = "/tmp/orb-vhost-curl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs curl quietly but with errors kept, with stderr merged into the output and a 20-second
  // cap. A non-zero exit appends " [rc=N]", so a failure shows up in an equality mismatch, and
  // tests that expect a refusal can search for "[rc=".
  std::string curl(std::string args) {
    auto [out, rc] = run_command("curl -sS --max-time 20 " + args + " 2>&1");
    return out + (rc == 0 ? "" : " [rc=" + std::to_string(rc) + "]");
  }
  Runtime rt{2};
  fs::path dir;
};

TEST_F(CurlInterop, HttpByHost) {
  auto service = http::HttpServer::start({}, echo);
  ASSERT_TRUE(service.ok());
  auto log = std::make_shared<OpenLog>();
  auto router = HttpRouter::New();
  auto open = vhost_test::pipe_to_service(rt.executor(), (*service)->port(), log);
  // Add returns an error, so ASSERT_FALSE means it was accepted. Both routes share one domain. The
  // second is limited to /api, asks for basic auth and rewrites Host, so only requests under /api
  // should reach it.
  ASSERT_FALSE(router->Add({.proxy_name = "web", .domains = {"web.example.test"}, .open = open}));
  ASSERT_FALSE(router->Add({.proxy_name = "api",
                            .domains = {"web.example.test"},
                            .locations = {"/api"},
                            .http_user = "alice",
                            .http_pwd = "pw",
                            .host_header_rewrite = "api.internal",
                            .open = open}));
  Served<HttpRouter> served(rt, router);
  const std::string port = std::to_string(served.port());
  // --resolve pins the made-up names to loopback on the router's port, so curl sends the name as
  // Host without any DNS lookup.
  const std::string base = "--resolve web.example.test:" + port + ":127.0.0.1 http://web.example.test:" + port;
  const std::string other = "--resolve nobody.example.test:" + port + ":127.0.0.1 http://nobody.example.test:" + port;

  // Two requests on one kept-alive connection: one work connection.
  EXPECT_EQ(curl(base + "/a " + base + "/b"),
            "GET /a host=web.example.test:" + port + " xff=127.0.0.1 body=" + "GET /b host=web.example.test:" + port +
                " xff=127.0.0.1 body=");
  // Both requests from the previous curl went over one kept-alive connection, and a single open
  // shows the router reused one work connection for them.
  EXPECT_EQ(log->opens.load(), 1);
  EXPECT_EQ(curl("-d payload " + base + "/form"), "POST /form host=web.example.test:" + port + " xff=127.0.0.1 body=payload");
  EXPECT_EQ(curl("-u alice:pw " + base + "/api/v1"), "GET /api/v1 host=api.internal xff=127.0.0.1 body=");
  // With -o /dev/null and -w, curl prints only the status code: a wrong password gives 401, and on
  // the next line an unknown host gives 404.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -u alice:wrong " + base + "/api/v1"), "401");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + other + "/"), "404");
  // A larger upload with curl's own Expect: 100-continue.
  std::string big(300 * 1024, 'x');
  {
    // The temporary ofstream is flushed and closed at the end of the statement, before curl reads
    // the file.
    std::ofstream(dir / "big.txt") << big;
  }
  auto out = curl("--data-binary @" + (dir / "big.txt").string() + " " + base + "/upload");
  // Only the length is compared, with a 200-byte prefix shown on failure. The expected length is
  // the echo prefix plus 300 KiB, so the whole body must have come through.
  EXPECT_EQ(out.size(), std::string("POST /upload host=web.example.test:" + port + " xff=127.0.0.1 body=").size() + big.size())
      << out.substr(0, 200);
}

TEST_F(CurlInterop, HttpsBySni) {
  // The CA and a certificate for an exact name and a wildcard are generated per test. Only the
  // service gets the key, and the router's Add takes no certificate, so the router can route only
  // by SNI.
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  auto cert = transport::pki::issue_server(*ca, {.dns_names = {"secure.example.test", "*.wild.example.test"}});
  ASSERT_TRUE(cert.ok());
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir / "ca.pem", dir / "ca.key"));
  ASSERT_FALSE(transport::pki::write_pem(*cert, dir / "srv.pem", dir / "srv.key"));
  auto service = http::HttpServer::start(
      {.cert_file = (dir / "srv.pem").string(), .key_file = (dir / "srv.key").string()}, echo);
  ASSERT_TRUE(service.ok()) << service.error().message();
  auto log = std::make_shared<OpenLog>();
  auto router = HttpsRouter::New();
  auto open = vhost_test::pipe_to_service(rt.executor(), (*service)->port(), log);
  ASSERT_FALSE(router->Add({.proxy_name = "secure", .domains = {"secure.example.test", "*.wild.example.test"}, .open = open}));
  Served<HttpsRouter> served(rt, router);
  const std::string port = std::to_string(served.port());
  auto url = [&](std::string name, std::string path) {
    return "--cacert " + (dir / "ca.pem").string() + " --resolve " + name + ":" + port + ":127.0.0.1 https://" + name +
           ":" + port + path;
  };
  // xff=- here, unlike the plain HTTP test, because the request travels encrypted past the router.
  EXPECT_EQ(curl(url("secure.example.test", "/s")), "GET /s host=secure.example.test:" + port + " xff=- body=");
  // a.wild.example.test is served through the *.wild.example.test entry.
  EXPECT_EQ(curl("-d x " + url("a.wild.example.test", "/w")), "POST /w host=a.wild.example.test:" + port + " xff=- body=x");
  // A name nobody serves: the connection is closed during the handshake.
  auto refused = curl(url("other.example.test", "/"));
  // A name with no route fails the handshake, so curl exits non-zero.
  EXPECT_NE(refused.find("[rc="), std::string::npos) << refused;
  // Two opens for the two served requests: the refused name never opened a work connection.
  EXPECT_EQ(log->opens.load(), 2);
}

TEST_F(CurlInterop, ConnectThroughTcpmux) {
  auto service = http::HttpServer::start({}, echo);
  ASSERT_TRUE(service.ok());
  auto log = std::make_shared<OpenLog>();
  auto router = TcpmuxRouter::New();
  auto open = vhost_test::pipe_to_service(rt.executor(), (*service)->port(), log);
  ASSERT_FALSE(router->Add({.proxy_name = "mux", .domains = {"mux.example.test"}, .open = open}));
  ASSERT_FALSE(router->Add({.proxy_name = "locked",
                            .domains = {"locked.example.test"},
                            .http_user = "alice",
                            .http_pwd = "pw",
                            .open = open}));
  Served<TcpmuxRouter> served(rt, router);
  // -p makes curl tunnel with CONNECT through the tcpmux port even for http URLs.
  const std::string proxy = "-p --proxy http://127.0.0.1:" + std::to_string(served.port()) + " ";
  // Host keeps the :8080 that curl put in the URL.
  EXPECT_EQ(curl(proxy + "http://mux.example.test:8080/t"), "GET /t host=mux.example.test:8080 xff=- body=");
  EXPECT_EQ(curl(proxy + "--proxy-user alice:pw http://locked.example.test/l"), "GET /l host=locked.example.test xff=- body=");
  auto denied = curl(proxy + "--proxy-user alice:bad http://locked.example.test/l");
  // Bad proxy credentials get 407; curl reports the CONNECT failure on stderr, which curl()
  // captures.
  EXPECT_NE(denied.find("407"), std::string::npos) << denied;
  auto missing = curl(proxy + "http://nobody.example.test/");
  // An unknown domain gets 404 from the tunnel request.
  EXPECT_NE(missing.find("404"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orb::server
