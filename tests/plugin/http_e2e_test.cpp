// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The HTTP plugins end to end: the built `orbelund-tool run` logged into the
// built orbelund-serverd on loopback, with tcp proxies whose work
// connections go to static_file, http_proxy, https2http and http2http
// plugins; curl talks to the server's public ports, so every request
// crosses the tunnel (with encryption and compression on one proxy).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "http/server.hpp"
#include "plugin_fixture.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::plugin {
namespace {

using namespace std::chrono_literals;

// The same token goes into the server settings and the client config, so the tool's login is
// accepted.
constexpr const char* kToken = "http-plugins-e2e-token-51c9";

// Ports a child process binds: this file's own range below the ports
// outgoing connections use (the table in docs/architecture.md).
std::uint16_t free_port() { return test::port_below_ephemeral(20000, 1000); }

// rc is curl's exit status, code and version come from the -w line, body is the file written by
// -o, and out is the text run_tool captured.
struct CurlResult {
  int rc = 0;
  std::string code, version, body, out;
};

// With -o the body goes to a file, so the captured output ends with the -w "%{http_code}
// %{http_version}" line.
CurlResult curl(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-o", (dir / "body").string(),
                                "-w", "%{http_code} %{http_version}"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The body file is removed first, so a request that writes no body cannot show the previous
  // case's body.
  fs::remove(dir / "body");
  auto [rc, out] = run_tool(argv, dir / "curl.out");
  CurlResult r{rc, "", "", slurp(dir / "body"), out};
  // Takes the text after the last newline, or all of it when there is none; for example "200 2"
  // yields code "200" and version "2".
  auto line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // Without a space, code and version stay empty, and the expected-code check then fails.
  if (auto sp = line.find(' '); sp != std::string::npos) {
    r.code = line.substr(0, sp);
    r.version = line.substr(sp + 1);
  }
  return r;
}

class HTTPPluginsE2E : public ::testing::Test {
 protected:
  // Lays out a www tree and a secret.txt beside it for the traversal cases. It then starts a local
  // echo service, picks the ports and starts serverd, and only after that starts the tool.
  void SetUp() override {
    dir_ = work_dir("e2e");
    fs::create_directories(dir_ / "www/sub");
    std::ofstream(dir_ / "www/a.txt") << "through the tunnel\n";
    std::ofstream(dir_ / "www/sub/b.txt") << "nested\n";
    std::ofstream(dir_ / "secret.txt") << "TOP SECRET\n";
    // The reply lists the method, the target and every received header, so cases can check what
    // reached the local service.
    auto svc = http::HttpServer::start({}, [](const http::ServerRequest& req) {
      std::string body = format("%s %s\n", req.method, req.target);
      for (const auto& h : req.headers) body += h.name + ": " + h.value + "\n";
      return http::ServerResponse::text(200, body);
    });
    ASSERT_TRUE(svc.ok());
    web_ = std::move(*svc);
    // Below the kernel's range for bind(0): nothing else is given it.
    dead_port_ = free_port();
    // Holds all eight ports; a size of 8 confirms that no two roles share a port.
    std::set<std::uint16_t> ports{web_->port(), dead_port_};
    for (auto* p : {&server_port_, &files_port_, &fwd_port_, &tls_port_, &plain_port_, &down_port_}) {
      *p = free_port();
      ports.insert(*p);
    }
    ASSERT_EQ(ports.size(), 8u);

    // server_ is optional, so it is built only once dir_ exists; TearDown resets it before the
    // directory is removed.
    server_.emplace(dir_);
    // allow_ports lists exactly the five remote ports the proxies ask for.
    server_->configure(test::server_settings({.bind_port = server_port_,
                                              .allow_ports = {files_port_, fwd_port_, tls_port_, plain_port_, down_port_},
                                              .token = kToken,
                                              .log_to = "serverd.log"}));
    server_->start(server_port_);
    // Stops here if start failed fatally, so no client is launched against a server that isn't
    // running.
    if (HasFatalFailure()) return;

    // format fills the placeholders in order: files port and www path, fwd port, tls port and web
    // port, plain port and web port, then down port and dead_port_. "down" therefore forwards to a
    // port where nothing listens, which gives the 502 case.
    const std::string proxies = format(R"(
[[proxies]]
name = "files"
type = "tcp"
remotePort = %d
transport.useEncryption = true
transport.useCompression = true
[proxies.plugin]
type = "static_file"
localPath = "%s"
stripPrefix = "static"
httpUser = "alice"
httpPassword = "s3cret"

[[proxies]]
name = "fwd"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "http_proxy"
httpUser = "bob"
httpPassword = "pa55"

[[proxies]]
name = "tls"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "https2http"
localAddr = "127.0.0.1:%d"
[proxies.plugin.requestHeaders.set]
x-from-plugin = "tls"

[[proxies]]
name = "plain"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "http2http"
localAddr = "127.0.0.1:%d"
hostHeaderRewrite = "inside.local"

[[proxies]]
name = "down"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "http2http"
localAddr = "127.0.0.1:%d"
)",
                                       files_port_, (dir_ / "www").string(), fwd_port_, tls_port_, web_->port(),
                                       plain_port_, web_->port(), down_port_, dead_port_);
    // The client is handed the server's CA file along with the proxy tables.
    std::ofstream(dir_ / "client.toml") << test::client_settings(
        {.server_port = server_port_, .token = kToken, .ca_file = server_->ca_file().string(), .tables = proxies});
    tool_ = test::start_tool(dir_ / "client.toml", dir_ / "tool.out");
    ASSERT_NE(tool_, nullptr);
    // Waits until tool.out reports every remote port as running, so no request is sent before its
    // proxy is registered.
    for (auto port : {files_port_, fwd_port_, tls_port_, plain_port_, down_port_})
      ASSERT_TRUE(test::wait_text(dir_ / "tool.out", "-> running, remote :" + std::to_string(port)))
          << slurp(dir_ / "tool.out");
  }
  // The tool is stopped before the server; the error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    tool_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string u(std::uint16_t port, std::string path, const char* scheme = "http") {
    return format("%s://127.0.0.1:%d%s", scheme, port, path);
  }

  Runtime rt_{1};
  fs::path dir_;
  std::unique_ptr<http::HttpServer> web_;
  std::uint16_t server_port_ = 0, files_port_ = 0, fwd_port_ = 0, tls_port_ = 0, plain_port_ = 0, down_port_ = 0,
                dead_port_ = 0;
  std::optional<test::Serverd> server_;
  std::unique_ptr<Child> tool_;
};

TEST_F(HTTPPluginsE2E, CurlThroughTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
    std::string body_has;  // "" to skip
    std::string body_lacks = "";
  };
  // The absolute URL of the echo service, which the proxy cases fetch through fwd.
  const std::string web = format("http://127.0.0.1:%d/via-proxy", web_->port());
  // body_lacks checks what must not show up: "through" keeps the 401 page free of file content,
  // and "Proxy-Authorization" must not reach the echo service. In the range case, bytes 4 to 6 of
  // "through the tunnel\n" are "ugh".
  const Case cases[] = {
      // static_file behind encryption and compression.
      {"file", {"-u", "alice:s3cret", u(files_port_, "/static/a.txt")}, "200", "through the tunnel\n"},
      {"listing", {"-u", "alice:s3cret", u(files_port_, "/static/")}, "200", "<a href=\"sub/\">sub/</a>"},
      {"range", {"-u", "alice:s3cret", "-r", "4-6", u(files_port_, "/static/a.txt")}, "206", "ugh"},
      {"gzip", {"-u", "alice:s3cret", "--compressed", u(files_port_, "/static/sub/b.txt")}, "200", "nested\n"},
      {"no credentials", {u(files_port_, "/static/a.txt")}, "401", "", "through"},
      {"outside the prefix", {"-u", "alice:s3cret", u(files_port_, "/a.txt")}, "404", ""},
      {"POST", {"-u", "alice:s3cret", "-X", "POST", u(files_port_, "/static/a.txt")}, "405", ""},
      {"traversal", {"--path-as-is", "-u", "alice:s3cret", u(files_port_, "/static/../secret.txt")}, "400", "",
       "SECRET"},
      {"encoded traversal", {"--path-as-is", "-u", "alice:s3cret", u(files_port_, "/static/%2e%2e/secret.txt")},
       "400", "", "SECRET"},
      // http_proxy: absolute form and CONNECT, with and without credentials.
      {"proxy GET", {"-x", u(fwd_port_, ""), "-U", "bob:pa55", web}, "200", "GET /via-proxy\n", "Proxy-Authorization"},
      {"proxy CONNECT", {"-x", u(fwd_port_, ""), "-p", "-U", "bob:pa55", web}, "200", "GET /via-proxy\n"},
      {"proxy without credentials", {"-x", u(fwd_port_, ""), web}, "407", ""},
      // The reverse proxies: forwarding headers carry the end user's
      // address as the server saw it; HTTP/2 offered on the TLS side.
      {"https2http over HTTP/2", {"-k", "--http2", "-H", "X-Forwarded-For: 10.0.0.1", u(tls_port_, "/r", "https")},
       "200", "X-Forwarded-For: 10.0.0.1, 127.0.0.1\n"},
      {"https2http set header", {"-k", u(tls_port_, "/r", "https")}, "200", "X-From-Plugin: tls\n"},
      {"https2http proto", {"-k", u(tls_port_, "/r", "https")}, "200", "X-Forwarded-Proto: https\n"},
      {"http2http Host rewrite", {"-H", "X-Forwarded-For: 10.0.0.1", u(plain_port_, "/p")}, "200",
       "Host: inside.local\n", "X-Forwarded-For"},
      {"local service down", {u(down_port_, "/")}, "502", ""},
  };
  // Each case runs one curl; an empty body_has or body_lacks skips that check.
  for (const auto& c : cases) {
    auto r = curl(dir_, c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
    if (!c.body_has.empty()) {
      EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
    }
    if (!c.body_lacks.empty()) {
      EXPECT_EQ(r.body.find(c.body_lacks), std::string::npos) << c.name << ": " << r.body;
    }
  }
  // HTTP/2 was chosen on the TLS side; 421 when Host and SNI disagree.
  auto h2 = curl(dir_, {"-k", "--http2", "--resolve", format("app.example:%d:127.0.0.1", tls_port_),
                        format("https://app.example:%d/", tls_port_)});
  // version comes from %{http_version}, which is "2" when HTTP/2 was negotiated.
  EXPECT_EQ(h2.version, "2") << h2.out;
  auto mis = curl(dir_, {"-k", "--resolve", format("app.example:%d:127.0.0.1", tls_port_), "-H",
                         "Host: other.example", format("https://app.example:%d/", tls_port_)});
  // The SNI name is app.example while the Host header names other.example, and that mismatch must
  // be answered with 421.
  EXPECT_EQ(mis.code, "421") << mis.out;
}

}  // namespace
}  // namespace orb::plugin
