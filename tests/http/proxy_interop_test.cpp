// The client reaches an HTTPS server through a real HTTP CONNECT proxy
// (tinyproxy) named by the environment, as curl-based clients do.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/client.hpp"
#include "support/peer_process.hpp"
#include "transport/pki.hpp"
#include "http/server.hpp"

namespace orb {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Binding to port 0 lets the kernel pick a free loopback port. The acceptor closes when the
// function returns, so the number can then be given to tinyproxy to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One blocking connect with the error captured in ec instead of thrown. It returns true once
// something is listening on the port.
bool can_connect(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each search resumes one past the previous match, so overlapping occurrences are counted as well.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Polls the proxy's log until it holds `n` tunnel lines (bounded); returns the count.
std::size_t wait_count(const fs::path& log, const std::string& line, std::size_t n) {
  std::size_t got = 0;
  // At most 1500 polls 20 ms apart bound the wait to about 30 s. tinyproxy may write its log line
  // after the client already has its response, so a single read could see too few lines. The loop
  // stops as soon as n lines are there, and the caller compares the returned count exactly, so an
  // extra tunnel shows up as a mismatch.
  for (int i = 0; i < 1500 && (got = count(read_file(log), line)) < n; ++i) std::this_thread::sleep_for(20ms);
  return got;
}

TEST(HttpProxyInterop, EnvironmentProxyIsUsedUnlessTurnedOff) {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards tmpl names the directory it
  // created.
  char tmpl[] = "/tmp/orb-proxy-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  auto srv = transport::pki::issue_server(*ca, {.ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(srv.ok());
  // write_pem yields a falsy value when it succeeds, hence ASSERT_FALSE here and on the next line.
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir / "ca.pem", dir / "ca.key"));
  ASSERT_FALSE(transport::pki::write_pem(*srv, dir / "srv.pem", dir / "srv.key"));
  auto server = http::HttpServer::start({.cert_file = (dir / "srv.pem").string(), .key_file = (dir / "srv.key").string()},
                                       [](const http::ServerRequest&) { return http::ServerResponse::text(200, "through"); });
  ASSERT_TRUE(server.ok()) << server.error().message();

  std::uint16_t proxy_port = free_port();
  {
    std::ofstream conf(dir / "tinyproxy.conf");
    // ConnectPort limits CONNECT to the test server's port. LogLevel Connect makes tinyproxy log
    // every CONNECT request, which is the line wait_count searches the log file for.
    conf << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << (*server)->port()
         << "\nLogLevel Connect\nLogFile \"" << (dir / "proxy.log").string() << "\"\n";
  }
  // -d keeps tinyproxy in the foreground, so the Child handle stays tied to the proxy process
  // itself.
  test::Child proxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
  ASSERT_TRUE(proxy.started());
  bool up = false;
  // Up to 1500 connection attempts 50 ms apart, about 75 s in all, before giving up on the proxy.
  for (int i = 0; i < 1500 && !up; ++i) {
    up = can_connect(proxy_port);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "tinyproxy did not start";

  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  http::Options o;
  o.extra_ca_file = (dir / "ca.pem").string();
  o.timeout = 10s;
  // tinyproxy logs this line once per tunnel to the server, so its count equals the number of
  // requests that went through the proxy.
  const std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string((*server)->port());

  auto via_proxy = http::Client(o).send_blocking(Context::background(), {.url = (*server)->url("/")});
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error().message();
  EXPECT_EQ(via_proxy->body, "through");
  EXPECT_EQ(wait_count(dir / "proxy.log", connect_line, 1), 1u);

  // With environment lookup off, the client ignores https_proxy, so this request must reach the
  // server without adding a CONNECT line. The later expectation of exactly two lines checks that.
  o.proxy_from_environment = false;
  auto direct = http::Client(o).send_blocking(Context::background(), {.url = (*server)->url("/")});
  ASSERT_TRUE(direct.ok()) << direct.error().message();

  // An explicit proxy applies even where the environment says no proxy.
  ::unsetenv("https_proxy");
  ::setenv("no_proxy", "127.0.0.1", 1);
  o.proxy_from_environment = true;
  // https_proxy is now unset and no_proxy names the server's host, so only this explicit setting
  // can send the request through the proxy.
  o.proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  auto explicit_proxy = http::Client(o).send_blocking(Context::background(), {.url = (*server)->url("/")});
  ASSERT_TRUE(explicit_proxy.ok()) << explicit_proxy.error().message();
  // Two tunnels in all: the direct request above did not make one.
  EXPECT_EQ(wait_count(dir / "proxy.log", connect_line, 2), 2u) << "the direct request went through the proxy";
  ::unsetenv("no_proxy");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orb
