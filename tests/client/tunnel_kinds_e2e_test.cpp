// Every TCP-family tunnel kind carrying an outside user's traffic: the built
// `orbelund-tool run` against the built orbelund-serverd over TLS + yamux,
// one server and one client for the whole table. tcp carries a TCP echo;
// http is reached by Host (a subdomain, and a custom domain with a location
// behind Basic credentials); https by TLS server name (curl --resolve, SNI,
// to a local TLS service whose certificate curl checks); tcpmux through the
// server's HTTP CONNECT port (curl -p); stcp registers (its traffic needs a
// visitor). Each kind runs with encryption and compression off and on.
//
// The PROXY protocol header is read by haproxy placed in front of the local
// service (`accept-proxy`): it answers with the source and destination it
// got from the header, which must be the outside client's (curl bound to
// 127.0.0.7) and the server's public port.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/format.hpp"
#include "http/server.hpp"
#include "support/curl.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"
#include "transport/pki.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orb::test;

// This program's own block of ports (the table in docs/architecture.md).
std::uint16_t free_port() { return port_below_ephemeral(6000, 3000); }

constexpr const char* kToken = "kinds-e2e-token-52b7e1";
constexpr const char* kHttpPassword = "kinds-e2e-pw-90d3";

struct Layers {
  const char* suffix;
  bool enc, comp;
};
constexpr Layers kLayers[] = {{"plain", false, false}, {"enc", true, false}, {"comp", false, true}, {"both", true, true}};

// What a local HTTP service saw.
http::ServerResponse describe(const http::ServerRequest& r) {
  return http::ServerResponse::text(200, r.method + " " + r.target + " host=" + r.header("Host").value_or("-") +
                                             " body=" + r.body);
}

// The remote address of every proxy the tool reports running, from its
// "proxy NAME: OLD -> running[, remote ADDR]" lines.
std::map<std::string, std::string> running(const fs::path& out) {
  std::map<std::string, std::string> got;
  std::istringstream in(slurp(out));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("proxy ", 0) != 0) continue;
    auto colon = line.find(": ");
    auto arrow = line.find(" -> running");
    if (colon == std::string::npos || arrow == std::string::npos) continue;
    auto name = line.substr(6, colon - 6);
    auto remote = line.find(", remote ", arrow);
    got[name] = remote == std::string::npos ? "" : line.substr(remote + 9);
  }
  return got;
}

class TunnelKindsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local services: a TCP echo, an HTTP service, the same over TLS with a
    // certificate for the https proxies' names.
    echo_ = start_echo(rt_.executor());
    ASSERT_TRUE(echo_);
    auto ca = transport::pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    transport::pki::ServerOptions names;
    for (auto& k : kLayers) names.dns_names.push_back(format("secure-%s.example.test", k.suffix));
    auto cert = transport::pki::issue_server(*ca, names);
    ASSERT_TRUE(cert.ok());
    ASSERT_FALSE(transport::pki::write_pem(*ca, dir_.path / "local-ca.pem", dir_.path / "local-ca.key"));
    ASSERT_FALSE(transport::pki::write_pem(*cert, dir_.path / "local.pem", dir_.path / "local.key"));
    auto plain = http::HttpServer::start({}, describe);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    web_ = std::move(*plain);
    auto tls = http::HttpServer::start(
        {.cert_file = (dir_.path / "local.pem").string(), .key_file = (dir_.path / "local.key").string()}, describe);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    secure_ = std::move(*tls);

    server_port_ = free_port();
    http_port_ = free_port();
    https_port_ = free_port();
    mux_port_ = free_port();
    for (auto& p : tcp_ports_) p = free_port();
    std::set<std::uint16_t> all{server_port_, http_port_, https_port_, mux_port_};
    all.insert(std::begin(tcp_ports_), std::end(tcp_ports_));
    ASSERT_EQ(all.size(), 4u + std::size(tcp_ports_)) << "port probe handed out a port twice";

    server_.configure(server_settings(
        {.bind_port = server_port_,
         .allow_ports = {std::begin(tcp_ports_), std::end(tcp_ports_)},
         .token = kToken,
         .top = format("vhostHTTPPort = %d\nvhostHTTPSPort = %d\ntcpmuxHTTPConnectPort = %d\n"
                       "subDomainHost = \"example.test\"\n",
                       http_port_, https_port_, mux_port_),
         .log_level = "debug",
         .log_to = "serverd.log"}));
    ASSERT_NO_FATAL_FAILURE(server_.start(server_port_));
  }
  void TearDown() override {
    tool_.reset();
    (void)server_.stop();
    if (echo_) echo_->close();
  }

  std::string common() const {
    return client_settings(
        {.server_port = server_port_, .token = kToken, .ca_file = server_.ca_file().string(), .log_level = "trace"});
  }

  // Starts the tool on `config` and waits until every proxy in `names` runs.
  void run_tool(const std::string& config, const std::set<std::string>& names) {
    std::ofstream(dir_.path / "client.toml") << config;
    tool_ = start_tool(dir_.path / "client.toml", tool_out());
    ASSERT_TRUE(tool_);
    bool all = wait_until([&] {
      auto r = running(tool_out());
      for (auto& n : names)
        if (!r.count(n)) return false;
      return true;
    });
    ASSERT_TRUE(all) << slurp(tool_out());
  }
  // Stops the tool as an operator would, and checks what it printed.
  void stop_tool() {
    tool_->signal(SIGTERM);
    EXPECT_EQ(tool_->wait_for(30s), 0) << slurp(tool_out());
    tool_.reset();
    auto out = slurp(tool_out());
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the token appeared in the tool's output";
    EXPECT_EQ(out.find(kHttpPassword), std::string::npos) << "a password appeared in the tool's output";
  }
  fs::path tool_out() const { return dir_.path / "tool.out"; }

  ScratchDir dir_{"client_kinds_e2e"};
  Runtime rt_{2};
  Serverd server_{dir_.path};
  std::shared_ptr<TcpListener> echo_;
  std::unique_ptr<http::HttpServer> web_, secure_;
  std::uint16_t server_port_ = 0, http_port_ = 0, https_port_ = 0, mux_port_ = 0;
  std::uint16_t tcp_ports_[std::size(kLayers)] = {};
  std::unique_ptr<orb::test::Child> tool_;
};

TEST_F(TunnelKindsE2E, EveryKindCarriesTrafficWithAndWithoutLayers) {
  std::string config = common();
  std::set<std::string> names;
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    const auto& k = kLayers[i];
    const std::string layers = format("transport.useEncryption = %s\ntransport.useCompression = %s\n",
                                      k.enc ? "true" : "false", k.comp ? "true" : "false");
    config += format(R"(
[[proxies]]
name = "tcp-%s"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
%s
[[proxies]]
name = "web-%s"
type = "http"
localPort = %d
subdomain = "web-%s"
%s
[[proxies]]
name = "lock-%s"
type = "http"
localPort = %d
customDomains = ["web-%s.example.test"]
locations = ["/private"]
httpUser = "alice"
httpPassword = "%s"
hostHeaderRewrite = "inside.test"
%s
[[proxies]]
name = "secure-%s"
type = "https"
localPort = %d
customDomains = ["secure-%s.example.test"]
%s
[[proxies]]
name = "mux-%s"
type = "tcpmux"
multiplexer = "httpconnect"
localPort = %d
customDomains = ["mux-%s.example.test"]
%s
[[proxies]]
name = "secret-%s"
type = "stcp"
secretKey = "sk-%s"
localPort = %d
%s
)",
                     k.suffix, echo_->port(), tcp_ports_[i], layers,         //
                     k.suffix, web_->port(), k.suffix, layers,               //
                     k.suffix, web_->port(), k.suffix, kHttpPassword, layers,  //
                     k.suffix, secure_->port(), k.suffix, layers,            //
                     k.suffix, web_->port(), k.suffix, layers,               //
                     k.suffix, k.suffix, echo_->port(), layers);
    for (auto kind : {"tcp", "web", "lock", "secure", "mux", "secret"}) names.insert(format("%s-%s", kind, k.suffix));
  }
  ASSERT_NO_FATAL_FAILURE(run_tool(config, names));

  const auto remote = running(tool_out());
  const std::string http_port = std::to_string(http_port_), https_port = std::to_string(https_port_),
                    mux_port = std::to_string(mux_port_);
  // More than one compression block and more than the socket buffers.
  const std::string big(300 * 1024, 'k');
  std::ofstream(dir_.path / "big.txt") << big;
  const std::string big_file = "@" + (dir_.path / "big.txt").string();

  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    const std::string sfx = kLayers[i].suffix;
    SCOPED_TRACE("layers: " + sfx);
    const std::string web_host = "web-" + sfx + ".example.test", secure_host = "secure-" + sfx + ".example.test";

    // What the server announced for each kind.
    EXPECT_EQ(remote.at("tcp-" + sfx), format(":%d", tcp_ports_[i]));
    EXPECT_EQ(remote.at("web-" + sfx), "http://" + web_host + ":" + http_port);
    EXPECT_EQ(remote.at("secure-" + sfx), "https://" + secure_host + ":" + https_port);
    EXPECT_EQ(remote.at("mux-" + sfx), "mux-" + sfx + ".example.test:" + mux_port);

    // tcp: a TCP echo, several connections.
    for (int n = 0; n < 2; ++n) EXPECT_TRUE(echo_eventually(rt_, tcp_ports_[i], big + sfx)) << "tcp-" << sfx;

    // http by Host; the location behind Basic credentials goes to its own
    // proxy, which rewrites the Host header.
    const std::string web = "-H 'Host: " + web_host + "' http://127.0.0.1:" + http_port;
    EXPECT_EQ(curl(web + "/a"), "GET /a host=" + web_host + " body=");
    auto posted = curl("--data-binary " + big_file + " " + web + "/upload");
    EXPECT_TRUE(posted == "POST /upload host=" + web_host + " body=" + big) << posted.substr(0, 200);
    EXPECT_EQ(curl("-u alice:" + std::string(kHttpPassword) + " " + web + "/private/x"),
              "GET /private/x host=inside.test body=");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + web + "/private/x"), "401");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -u alice:wrong " + web + "/private/x"), "401");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Host: nobody.example.test' http://127.0.0.1:" + http_port +
                   "/a"),
              "404");

    // https by server name; curl checks the local service's certificate, so
    // the TLS session runs end to end through the tunnel.
    auto secure = curl("--cacert " + (dir_.path / "local-ca.pem").string() + " --resolve " + secure_host + ":" +
                       https_port + ":127.0.0.1 --data-binary " + big_file + " https://" + secure_host + ":" +
                       https_port + "/s");
    EXPECT_TRUE(secure == "POST /s host=" + secure_host + ":" + https_port + " body=" + big) << secure.substr(0, 200);

    // tcpmux: an HTTP CONNECT tunnel through the server's port.
    EXPECT_EQ(curl("-p --proxy http://127.0.0.1:" + mux_port + " http://mux-" + sfx + ".example.test/t"),
              "GET /t host=mux-" + sfx + ".example.test body=");

    // stcp: registered, waiting for visitors.
    EXPECT_EQ(remote.count("secret-" + sfx), 1u);
  }

  // Many user connections at once through one tunnel, each on a work
  // connection of its own.
  orb::test::run(rt_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task> tasks;
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int n = 0; n < 24; ++n) {
      tasks.push_back(spawn(ex, Context::background(),
                            [](std::uint16_t port, std::string payload,
                               std::shared_ptr<std::atomic<int>> ok) -> asio::awaitable<void> {
                              if (co_await echo_once(port, std::move(payload))) ++*ok;
                            }(tcp_ports_[3], std::string(64 * 1024 + n, static_cast<char>('a' + n)), ok)));
    }
    for (auto& t : tasks) co_await t.wait();
    EXPECT_EQ(ok->load(), 24);
  }, 120s);

  // The tool stops while a user connection is open through a tunnel.
  StreamPtr held;
  orb::test::run(rt_, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", tcp_ports_[0]);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    held = *c;
    EXPECT_TRUE(co_await round_trip(held, "held open"));
  });
  stop_tool();
  if (held) held->close();
  auto log = slurp(dir_.path / "serverd.log");
  EXPECT_NE(log.find("proxy [secret-both] (stcp) registered"), std::string::npos) << log;
}

// haproxy in front of the local service reads the PROXY header the client
// writes and answers with what it learned from it.
std::string haproxy_config(std::uint16_t port) {
  return "global\n"
         "  log stdout format raw local0\n"
         "defaults\n"
         "  mode http\n"
         "  log global\n"
         "  timeout connect 5s\n"
         "  timeout client 20s\n"
         "  timeout server 20s\n"
         "frontend fe\n"
         "  bind 127.0.0.1:" +
         std::to_string(port) +
         " accept-proxy\n"
         "  http-request return status 200 content-type text/plain lf-string "
         "\"src=%[src]:%[src_port] dst_port=%[dst_port]\"\n";
}

TEST_F(TunnelKindsE2E, ProxyProtocolHeadersReadByHaproxy) {
  const std::uint16_t hap_port = free_port();
  ASSERT_NE(hap_port, 0);
  std::ofstream(dir_.path / "haproxy.cfg") << haproxy_config(hap_port);
  orb::test::Child hap({"haproxy", "-db", "-f", (dir_.path / "haproxy.cfg").string()},
                       (dir_.path / "haproxy.out").string());
  ASSERT_TRUE(hap.started());
  bool up = wait_until([&] {
    bool ok = false;
    orb::test::run(rt_, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background().with_timeout(2s), "127.0.0.1", hap_port);
      if (c) (*c)->close();
      ok = c.ok();
    });
    return ok;
  });
  ASSERT_TRUE(up) << slurp(dir_.path / "haproxy.out");

  // v1 and v2 on tcp proxies, and v2 on an http proxy, whose user
  // connections come in through the shared port.
  struct Case {
    std::string name, type, version;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"pp-v1", "tcp", "v1", tcp_ports_[0]},
      {"pp-v2", "tcp", "v2", tcp_ports_[1]},
      {"pp-web", "http", "v2", http_port_},
  };
  std::string config = common();
  std::set<std::string> names;
  for (const auto& c : cases) {
    config += format(R"(
[[proxies]]
name = "%s"
type = "%s"
localPort = %d
transport.proxyProtocolVersion = "%s"
transport.useEncryption = true
)",
                     c.name, c.type, hap_port, c.version);
    config += c.type == "tcp" ? format("remotePort = %d\n", c.port) : "customDomains = [\"pp.example.test\"]\n";
    names.insert(c.name);
  }
  ASSERT_NO_FATAL_FAILURE(run_tool(config, names));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outside client comes from 127.0.0.7; curl reports its own port.
    auto out = curl("--interface 127.0.0.7 -H 'Host: pp.example.test' -w ' local=%{local_ip}:%{local_port}' "
                    "http://127.0.0.1:" +
                    std::to_string(c.port) + "/");
    auto local = out.rfind(" local=");
    ASSERT_NE(local, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, local), "src=" + out.substr(local + 7) + " dst_port=" + std::to_string(c.port));
    EXPECT_EQ(out.substr(local + 7, 10), "127.0.0.7:") << out;
  }
  stop_tool();
}

}  // namespace
}  // namespace orb::client
