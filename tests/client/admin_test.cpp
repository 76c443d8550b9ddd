// The admin server on its own (with stand-in hooks) and inside a service:
// routes and methods over raw HTTP, credentials and the failure delay, the
// Host check and the loopback rule, assets that must stay in their
// directory, TLS with a generated certificate, the status JSON, and the
// stop command ending the service's Run.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/admin.hpp"
#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "support/ports.hpp"
#include "transport/pki.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reply as read by raw_request. status stays 0 when the connection failed or no blank line ended
// the head, so tests can tell "no answer" apart from any real HTTP status.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // Walks the head line by line and splits each at its first colon only, so a value that itself
  // holds colons, such as `Basic realm="Restricted"`, comes back whole. The status line has no
  // colon and is skipped. Names match case-insensitively, and the first matching line wins.
  std::optional<std::string> header(std::string_view name) const {
    for (auto line : split(head, '\n')) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (equal_fold(trim_space(line.substr(0, colon)), name)) return std::string(trim_space(line.substr(colon + 1)));
    }
    return std::nullopt;
  }
};

// Sends one request exactly as written (no normalisation of the target, a
// Host of our choosing) and reads the answer until the server closes.
RawResponse raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                        std::vector<std::string> headers = {}, std::string host = "127.0.0.1") {
  // Returned unchanged on any early exit, so a failed socket or connect shows up as status 0.
  RawResponse r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 30 s receive timeout bounds the read loop below: a server that never closes makes read
  // fail after the timeout instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  // The request line is built by hand, so a target such as "/static/%2e%2e/secret.txt" reaches the
  // server byte for byte, with no client-side cleanup.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // An empty host leaves out the Host header entirely. This is the "no Host at all" case of the
  // Host check.
  if (!host.empty()) req += "Host: " + host + "\r\n";
  for (auto& h : headers) req += h + "\r\n";
  // Connection: close makes the server end the connection after one reply, and that close is how
  // the read loop finds the end. Content-Length: 0 gives even a POST a complete, empty body.
  req += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  // Reads until EOF (0) or an error or timeout (-1). Whatever arrived by then is parsed.
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Head and body are split at the first blank line. Without one the reply is treated as no
  // answer.
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // The code starts at offset 9, after "HTTP/1.1 ". For "HTTP/1.1 401 Unauthorized", atoi reads
  // "401 Unauthorized" and stops at the space, giving 401. The length check ensures three digits
  // can be there.
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// True only if a TCP connect to the loopback port succeeds. The service test uses it to show the
// admin listener is gone after Run ends.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Builds the whole header line. For basic("admin", "pa:ss") the encoded text is "admin:pa:ss", so
// the server has to split user from password at the first colon.
std::string basic(const std::string& user, const std::string& pass) {
  return "Authorization: Basic " + base64_encode(user + ":" + pass);
}

// ---------------------------------------------------------------- pure parts

TEST(AdminRules, LoopbackHostNames) {
  // Accepted are loopback IPs with or without a port, "localhost" in any case, with a trailing dot
  // or as a subdomain, and bracketed or bare ::1 or IPv4-mapped loopback. Rejected are empty
  // names, names that merely begin or end with a loopback text, wildcard addresses, empty or
  // non-numeric ports, an unclosed bracket and a leading dot.
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:7400", true},   {"127.1.2.3:80", true},
      {"localhost", true},       {"LocalHost:7400", true},   {"localhost.", true},
      {"app.localhost:7400", true}, {"[::1]", true},          {"[::1]:7400", true},
      {"::1", true},             {"[::ffff:127.0.0.1]:1", true},
      {"", false},               {"evil.example", false},    {"evil.example:7400", false},
      {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false}, {"xlocalhost", false},
      {"10.0.0.1:7400", false},  {"0.0.0.0", false},         {"[::]:7400", false},
      {"127.0.0.1:", false},     {"127.0.0.1:80x", false},   {"[::1", false},
      {".localhost", false},
  };
  // Each host is checked on its own, and a failure prints the host that failed.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(AdminRules, AssetPathsStayInTheirDirectory) {
  // A nullopt path means AssetPath refuses the name. A string is the name after one round of
  // percent-decoding. So "%252e%252e" turns into the literal "%2e%2e", while "%2e%2e" itself
  // becomes ".." and is refused.
  struct Case {
    const char* rel;
    std::optional<std::string> path;
  } cases[] = {
      {"", ""},
      {"app.js", "app.js"},
      {"css/site.css", "css/site.css"},
      {"sub/", "sub/"},
      {"a%20b.txt", "a b.txt"},
      {"%252e%252e/x", "%2e%2e/x"},  // decoded once: a literal name, not a parent
      {"..", std::nullopt},
      {"../secret", std::nullopt},
      {"sub/../../secret", std::nullopt},
      {"sub/..", std::nullopt},
      {"./app.js", std::nullopt},
      {"%2e%2e/secret", std::nullopt},
      {"%2E%2E%2Fsecret", std::nullopt},
      {"sub%2f..%2f..%2fsecret", std::nullopt},
      {"..\\secret", std::nullopt},
      {"..%5csecret", std::nullopt},
      {"sub\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"%2fetc/passwd", std::nullopt},
      {"a//b", std::nullopt},
      {"a%00.txt", std::nullopt},
      {"%zz", std::nullopt},
      {"abc%2", std::nullopt},
  };
  // Comparing the optionals also catches a refused case that unexpectedly returns a path, or the
  // reverse.
  for (const auto& c : cases) EXPECT_EQ(AssetPath(c.rel), c.path) << c.rel;
}

// With neither user nor password set, only loopback addresses pass CheckAdminAddr. Setting either
// one of them allows any address. A refusal must name the webServer.addr key.
TEST(AdminRules, NoCredentialsMeansLoopbackOnly) {
  struct Case {
    const char* addr;
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"127.0.0.1", "", "", true},  {"localhost", "", "", true}, {"::1", "", "", true},
      {"0.0.0.0", "", "", false},   {"::", "", "", false},       {"192.0.2.7", "", "", false},
      {"admin.example", "", "", false},
      {"0.0.0.0", "admin", "", true}, {"0.0.0.0", "", "pw", true},
  };
  for (const auto& c : cases) {
    config::WebServerConfig cfg;
    cfg.addr = c.addr;
    cfg.user = c.user;
    cfg.password = c.password;
    auto e = CheckAdminAddr(cfg);
    // CheckAdminAddr returns an Error that is falsy on success, so `!e` is true exactly when the
    // address was accepted.
    EXPECT_EQ(!e, c.ok) << c.addr;
    if (e) {
      EXPECT_NE(e.message().find("webServer.addr"), std::string::npos) << e.message();
    }
  }
}

// Six proxies of three types and in varied states pin down ordering, address formatting and the
// plugin field in one exact string.
TEST(AdminRules, StatusJSON) {
  auto cfg = config::ParseClientContent(R"(
serverAddr = "203.0.113.9"
[[proxies]]
name = "web"
type = "tcp"
localIP = "127.0.0.1"
localPort = 8080
remotePort = 6000
[[proxies]]
name = "broken"
type = "tcp"
localPort = 22
remotePort = 6001
[[proxies]]
name = "Zeta"
type = "tcp"
localIP = "::1"
localPort = 53
remotePort = 6002
[[proxies]]
name = "dns"
type = "udp"
localIP = "127.0.0.1"
localPort = 53
remotePort = 6053
[[proxies]]
name = "site"
type = "http"
localPort = 80
customDomains = ["a.example"]
[[proxies]]
name = "socks"
type = "tcp"
remotePort = 6100
[proxies.plugin]
type = "socks5"
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto& p = cfg->proxies;
  ASSERT_EQ(p.size(), 6u);
  std::vector<proxy::WorkingStatus> list = {
      {"web", "tcp", "running", "", p[0], ":6000"},
      {"broken", "tcp", "start error", "port already used", p[1], ":6001"},
      {"Zeta", "tcp", "running", "", p[2], ":6002"},
      {"dns", "udp", "running", "", p[3], ":6053"},
      {"site", "http", "running", "", p[4], "http://a.example"},
      {"socks", "tcp", "wait start", "", p[5], ""},
  };
  // Types in byte order, names in byte order within a type ("Zeta" before
  // lower case), every key always present, the server address only before
  // tcp and udp ports, no remote address beside an error.
  EXPECT_EQ(StatusRespJSON(list, "203.0.113.9"),
            R"({"http":[{"name":"site","type":"http","status":"running","err":"","local_addr":"127.0.0.1:80",)"
            R"("plugin":"","remote_addr":"http://a.example"}],)"
            R"("tcp":[{"name":"Zeta","type":"tcp","status":"running","err":"","local_addr":"[::1]:53","plugin":"",)"
            R"("remote_addr":"203.0.113.9:6002"},)"
            R"({"name":"broken","type":"tcp","status":"start error","err":"port already used",)"
            R"("local_addr":"127.0.0.1:22","plugin":"","remote_addr":""},)"
            R"({"name":"socks","type":"tcp","status":"wait start","err":"","local_addr":"","plugin":"socks5",)"
            R"("remote_addr":"203.0.113.9"},)"
            R"({"name":"web","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:8080","plugin":"",)"
            R"("remote_addr":"203.0.113.9:6000"}],)"
            R"("udp":[{"name":"dns","type":"udp","status":"running","err":"","local_addr":"127.0.0.1:53",)"
            R"("plugin":"","remote_addr":"203.0.113.9:6053"}]})");
  // An empty list yields an empty object, with no type keys at all. An unattached server's
  // /api/status body is expected to be the same.
  EXPECT_EQ(StatusRespJSON({}, "203.0.113.9"), "{}");
}

// ---------------------------------------------------------------- the server alone

class AdminServerTest : public ::testing::Test {
 protected:
  // The per-process directory name keeps parallel test runs apart. secret.txt sits one level above
  // the assets directory as the traversal target. app.js is 4000 identical bytes, which compress
  // well and let the gzip test check for a smaller body.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("client_admin_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "assets" / "sub");
    std::ofstream(dir_ / "secret.txt") << "TOP-SECRET";
    std::ofstream(dir_ / "assets" / "index.html") << "<html>index</html>";
    std::ofstream(dir_ / "assets" / "app.js") << std::string(4000, 'a');
    std::ofstream(dir_ / "assets" / "favicon.ico") << "ICO";
    std::ofstream(dir_ / "assets" / "sub" / "note.txt") << "note";
  }
  // The server is closed before its assets directory is deleted.
  void TearDown() override {
    if (admin_) admin_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Port 0 lets the OS pick a free port, which is read back from Address(). Only an empty
  // assetsDir is replaced by the fixture's, so a test can still point elsewhere.
  void start(config::WebServerConfig cfg) {
    cfg.port = 0;
    if (cfg.assetsDir.empty()) cfg.assetsDir = (dir_ / "assets").string();
    auto a = AdminServer::New(cfg, "203.0.113.9", log::Logger());
    ASSERT_TRUE(a.ok()) << a.error().message();
    admin_ = std::move(*a);
    // The status hook returns an empty list, so an authorised /api/status body is "{}". The stop
    // hook stores its pause under mu_ because it runs on the server's thread while the test thread
    // reads.
    admin_->Attach(AdminHooks{.status =
                                  [this] {
                                    ++status_calls_;
                                    return std::vector<proxy::WorkingStatus>{};
                                  },
                              .stop =
                                  [this](Duration pause) {
                                    std::lock_guard lk(mu_);
                                    stop_pauses_.push_back(pause);
                                  }});
    // Takes the digits after the last colon, so the parse works whatever form the host part of
    // Address() has.
    port_ = static_cast<std::uint16_t>(std::stoi(admin_->Address().substr(admin_->Address().rfind(':') + 1)));
  }

  // Returns a copy taken under the lock, so callers never read the vector while the stop hook
  // appends.
  std::vector<Duration> stops() {
    std::lock_guard lk(mu_);
    return stop_pauses_;
  }

  fs::path dir_;
  std::unique_ptr<AdminServer> admin_;
  std::uint16_t port_ = 0;
  // Atomic because the status hook increments it on the server's thread.
  std::atomic<int> status_calls_{0};
  std::mutex mu_;
  std::vector<Duration> stop_pauses_;
};

// The table shows /healthz answering any method, /api/status only GET, /api/stop only POST, assets
// only GET, and "/" redirecting for any method. Unknown paths return 404, including the no-slash
// "/static", a trailing-slash API path and profiling paths.
TEST_F(AdminServerTest, RoutesAndMethods) {
  start({});
  if (HasFatalFailure()) return;
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/healthz", 200},
      {"POST", "/healthz", 200},
      {"DELETE", "/healthz?probe=1", 200},
      {"GET", "/api/status", 200},
      {"GET", "/api/status?x=1", 200},
      {"POST", "/api/status", 405},
      {"HEAD", "/api/status", 405},
      {"GET", "/api/stop", 405},
      {"PUT", "/api/stop", 405},
      {"GET", "/favicon.ico", 200},
      {"POST", "/favicon.ico", 405},
      {"GET", "/static/", 200},
      {"GET", "/static/app.js", 200},
      {"GET", "/static/sub/note.txt", 200},
      {"GET", "/static/missing.js", 404},
      {"POST", "/static/app.js", 405},
      {"GET", "/", 301},
      {"POST", "/", 301},
      {"GET", "/static", 404},
      {"GET", "/api/status/", 404},
      {"GET", "/debug/pprof/", 404},
      {"GET", "/debug/pprof/heap", 404},
      {"GET", "/nothing", 404},
  };
  for (const auto& c : cases) {
    auto r = raw_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.head;
  }
  // No case in the table POSTs /api/stop, so the stop hook must not have run.
  EXPECT_TRUE(stops().empty()) << "no POST reached /api/stop";

  auto health = raw_request(port_, "GET", "/healthz");
  EXPECT_EQ(health.body, "");
  auto status = raw_request(port_, "GET", "/api/status");
  EXPECT_EQ(status.body, "{}");
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  auto root = raw_request(port_, "GET", "/");
  EXPECT_EQ(root.header("Location"), "/static/");
  auto index = raw_request(port_, "GET", "/static/");
  EXPECT_EQ(index.body, "<html>index</html>");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  auto js = raw_request(port_, "GET", "/static/app.js");
  EXPECT_EQ(js.body, std::string(4000, 'a'));
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.header("Content-Encoding"));
  auto fav = raw_request(port_, "GET", "/favicon.ico");
  EXPECT_EQ(fav.body, "ICO");
  // A directory named without its slash moves to it, so relative links work.
  auto sub = raw_request(port_, "GET", "/static/sub");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.header("Location"), "/static/sub/");

  // The stop reply may come before the hook runs, hence the polling below, bounded at 30 s.
  auto stop = raw_request(port_, "POST", "/api/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
  auto end = std::chrono::steady_clock::now() + 30s;
  while (stops().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // Exactly one stop was requested, and it asked for a 100 ms pause.
  EXPECT_EQ(stops(), std::vector<Duration>{std::chrono::milliseconds(100)});
}

// "br, gzip" lists gzip among other codings, which is enough to get a gzip body. Its first two
// bytes are the gzip magic 1f 8b. "identity" gets the plain 4000 bytes and no Content-Encoding
// header.
TEST_F(AdminServerTest, GzipWhenAccepted) {
  start({});
  if (HasFatalFailure()) return;
  auto gz = raw_request(port_, "GET", "/static/app.js", {"Accept-Encoding: br, gzip"});
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.body.size(), 4000u);
  auto plain = raw_request(port_, "GET", "/static/app.js", {"Accept-Encoding: identity"});
  EXPECT_FALSE(plain.header("Content-Encoding"));
  EXPECT_EQ(plain.body.size(), 4000u);
}

// Each target is an escape attempt through dots, encoded slashes or backslashes, double slashes,
// double encoding, a NUL or an absolute path.
TEST_F(AdminServerTest, TraversalAttemptsAllFail) {
  start({});
  if (HasFatalFailure()) return;
  const std::string outside = (dir_ / "secret.txt").string();
  const std::string targets[] = {
      "/static/../secret.txt",          "/static/%2e%2e/secret.txt",     "/static/%2E%2E/secret.txt",
      "/static/%2e%2e%2fsecret.txt",    "/static/sub/../../secret.txt",  "/static/sub/%2e%2e/%2e%2e/secret.txt",
      "/static/..\\secret.txt",         "/static/..%5csecret.txt",       "/static/..%5Csecret.txt",
      "/static//etc/passwd",            "/static/%2fetc/passwd",         "/static/%2e%2e%2f%2e%2e%2fetc/passwd",
      "/static/.%2e/secret.txt",        "/static/%252e%252e/secret.txt", "/static/secret.txt%00.js",
      "/static/" + outside,  // an absolute path after the prefix
  };
  for (const auto& t : targets) {
    auto r = raw_request(port_, "GET", t);
    EXPECT_NE(r.status, 200) << t;
    // A reply is required. Status 0 would mean the connection died without a response, which is
    // reported as a failure on its own.
    EXPECT_NE(r.status, 0) << t << ": no answer";
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << t;
    // "root:" is what /etc/passwd would contain, so this catches the absolute-path targets
    // reaching that file.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << t;
  }
}

// Built without start(), so no hooks are attached and the fixture's admin_ stays empty. With no
// assets directory, /static/ and /favicon.ico are 404. /api/status still answers "{}", while
// /api/stop answers 503 since there is nothing to stop.
TEST_F(AdminServerTest, NoAssetsDirectoryServesNothing) {
  config::WebServerConfig cfg;
  cfg.assetsDir = "";
  cfg.port = 0;
  auto a = AdminServer::New(cfg, "", log::Logger());
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto port = static_cast<std::uint16_t>(std::stoi((*a)->Address().substr((*a)->Address().rfind(':') + 1)));
  EXPECT_EQ(raw_request(port, "GET", "/static/").status, 404);
  EXPECT_EQ(raw_request(port, "GET", "/static/index.html").status, 404);
  EXPECT_EQ(raw_request(port, "GET", "/favicon.ico").status, 404);
  // Not attached to a service yet: no session, and nothing to stop.
  EXPECT_EQ(raw_request(port, "GET", "/api/status").body, "{}");
  EXPECT_EQ(raw_request(port, "POST", "/api/stop").status, 503);
}

// The password contains a colon to test splitting at the first one. The user name is
// case-sensitive, a password prefix fails, and Bearer or undecodable Basic are refused. The header
// name and scheme match in any case, and every route but /healthz needs credentials.
TEST_F(AdminServerTest, CredentialsAndTheFailureDelay) {
  config::WebServerConfig cfg;
  cfg.user = "admin";
  cfg.password = "pa:ss";
  start(cfg);
  if (HasFatalFailure()) return;
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"GET", "/healthz", {}, 200},
      {"GET", "/api/status", {}, 401},
      {"GET", "/api/status", {basic("admin", "wrong")}, 401},
      {"GET", "/api/status", {basic("Admin", "pa:ss")}, 401},
      {"GET", "/api/status", {basic("admin", "pa:s")}, 401},
      {"GET", "/api/status", {"Authorization: Bearer abc"}, 401},
      {"GET", "/api/status", {"Authorization: Basic !!!"}, 401},
      {"GET", "/api/status", {basic("admin", "pa:ss")}, 200},
      {"GET", "/api/status", {"authorization: basic " + base64_encode("admin:pa:ss")}, 200},
      {"POST", "/api/stop", {}, 401},
      {"GET", "/static/app.js", {}, 401},
      {"GET", "/static/app.js", {basic("admin", "pa:ss")}, 200},
      {"GET", "/favicon.ico", {}, 401},
      {"GET", "/", {}, 401},
      {"GET", "/", {basic("admin", "pa:ss")}, 301},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = raw_request(port_, c.method, c.target, c.headers);
    auto took = std::chrono::steady_clock::now() - t0;
    // The first header, if any, is printed to tell the otherwise identical /api/status cases
    // apart.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
    // Every 401 carries the Basic challenge with realm "Restricted" and the exact status line. It
    // also comes only after a delay, so a run with seven refusals takes at least about 1.3 s.
    if (r.status == 401) {
      EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_EQ(r.head.substr(0, r.head.find('\r')), "HTTP/1.1 401 Unauthorized");
      // It waited before answering (a lower bound only: the machine is loaded).
      EXPECT_GE(took, 190ms) << c.target;
    }
  }
  EXPECT_TRUE(stops().empty());
  // Only the two authorised /api/status requests reached the status hook. Refused ones never call
  // it.
  EXPECT_EQ(status_calls_.load(), 2);
  // With credentials set, any Host may be used (a proxy or a name in front).
  EXPECT_EQ(raw_request(port_, "GET", "/api/status", {basic("admin", "pa:ss")}, "admin.example").status, 200);
}

// Without credentials, requests must name a loopback Host, with or without the port. Any other
// name, a bare foreign IP or a missing Host gets 403.
TEST_F(AdminServerTest, HostCheckWithoutCredentials) {
  start({});
  if (HasFatalFailure()) return;
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port_), 200},
      {"localhost:" + std::to_string(port_), 200},
      {"[::1]:" + std::to_string(port_), 200},
      {"rebind.attacker.example:" + std::to_string(port_), 403},
      {"rebind.attacker.example", 403},
      {"192.0.2.1", 403},
      {"", 403},  // no Host at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_request(port_, "GET", "/api/status", {}, c.host).status, c.status) << c.host;
  }
  // The Host check also guards the stop route, and the hook stays untouched.
  EXPECT_EQ(raw_request(port_, "POST", "/api/stop", {}, "rebind.attacker.example").status, 403);
  EXPECT_TRUE(stops().empty()) << "a refused stop must not stop the service";
}

TEST_F(AdminServerTest, ServesTLSWithAGeneratedCertificate) {
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  auto leaf = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(leaf.ok());
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir_ / "ca.crt", dir_ / "ca.key"));
  ASSERT_FALSE(transport::pki::write_pem(*leaf, dir_ / "server.crt", dir_ / "server.key"));

  config::WebServerConfig cfg;
  cfg.user = "admin";
  cfg.password = "pw";
  cfg.tls = config::TLSConfig{.certFile = (dir_ / "server.crt").string(), .keyFile = (dir_ / "server.key").string()};
  start(cfg);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(admin_->tls());

  // The client trusts only the generated CA and ignores proxy environment variables, so the
  // request goes straight to the admin port and verifies its certificate.
  http::Client client(http::Options{.timeout = 30s, .extra_ca_file = (dir_ / "ca.crt").string(),
                                    .proxy_from_environment = false, .extra_ca_only = true});
  auto base = format("https://127.0.0.1:%d", port_);
  auto health = client.send_blocking(Context::background(), http::Request{.url = base + "/healthz"});
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  auto denied = client.send_blocking(Context::background(), http::Request{.url = base + "/api/status"});
  ASSERT_TRUE(denied.ok()) << denied.error().message();
  EXPECT_EQ(denied->status, 401);
  auto status = client.send_blocking(
      Context::background(),
      http::Request{.url = base + "/api/status", .headers = {{"Authorization", "Basic " + base64_encode("admin:pw")}}});
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{}");
  // Plain HTTP on the TLS port gets no answer from the API.
  EXPECT_NE(raw_request(port_, "GET", "/healthz").status, 200);
}

// holder keeps one loopback port bound for the whole test, so the first case's listen must fail.
// Each error is matched by a fragment of its message, and both halves of a TLS pair are required
// before any file is read.
TEST_F(AdminServerTest, CreationFailures) {
  std::uint16_t taken = 0;
  auto holder = AdminServer::New(config::WebServerConfig{.addr = "127.0.0.1"}, "", log::Logger());
  ASSERT_TRUE(holder.ok());
  taken = static_cast<std::uint16_t>(std::stoi((*holder)->Address().substr((*holder)->Address().rfind(':') + 1)));
  std::ofstream(dir_ / "garbage.pem") << "not a certificate";
  struct Case {
    config::WebServerConfig cfg;
    const char* text;
  } cases[] = {
      {{.addr = "127.0.0.1", .port = taken}, "listen on 127.0.0.1:"},
      {{.addr = "0.0.0.0"}, "webServer.addr \"0.0.0.0\" is not a loopback address"},
      {{.addr = "127.0.0.1", .tls = config::TLSConfig{.keyFile = "k.pem"}},
       "tls.certFile must be specified when tls is enabled"},
      {{.addr = "127.0.0.1", .tls = config::TLSConfig{.certFile = "c.pem"}},
       "tls.keyFile must be specified when tls is enabled"},
      {{.addr = "127.0.0.1",
        .tls = config::TLSConfig{.certFile = (dir_ / "missing.crt").string(), .keyFile = (dir_ / "missing.key").string()}},
       "load certificate"},
      {{.addr = "127.0.0.1",
        .tls = config::TLSConfig{.certFile = (dir_ / "garbage.pem").string(), .keyFile = (dir_ / "garbage.pem").string()}},
       "load certificate"},
  };
  for (const auto& c : cases) {
    auto a = AdminServer::New(c.cfg, "", log::Logger());
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_NE(a.error().message().find(c.text), std::string::npos) << a.error().message();
  }
}

// ---------------------------------------------------------------- inside a service

// The admin port for a service: a fixed port must be given (0 means no
// server), so pick one that was free a moment ago.
std::uint16_t admin_port() { return orb::test::port_below_ephemeral(25000, 1000); }

// Counts this process's descriptors whose /proc link target starts with "socket:". This depends on
// the Linux /proc file system.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// A connector that never reaches a server.
class RefusingConnector final : public Connector {
 public:
  // Open always fails, so the service never logs in and stays in its login retry loop until
  // stopped.
  asio::awaitable<Error> Open() override { co_return make_error("dial tcp 127.0.0.1:1: connection refused"); }
  asio::awaitable<Result<StreamPtr>> Connect() override { co_return make_error("not open"); }
  Error Close() override { return {}; }
};

// The connector creator replaces the network, so login always fails. serverPort 1 stays unused.
// loginFailExit = false keeps Run retrying after that failure instead of returning, which leaves
// the admin stop as the way to end it.
ServiceOptions options(Runtime& rt, config::WebServerConfig web) {
  ServiceOptions o;
  o.common.emplace();
  o.common->serverAddr = "127.0.0.1";
  o.common->serverPort = 1;
  o.common->loginFailExit = false;
  o.common->webServer = std::move(web);
  o.executor = rt.executor();
  o.connectorCreator = [](Context, const config::ClientCommonConfig&) {
    return std::make_shared<RefusingConnector>();
  };
  return o;
}

TEST(AdminInService, PortZeroOpensNothing) {
  Runtime rt{1};
  // Even an address the admin server would refuse is never looked at.
  auto before = open_sockets();
  auto svc = Service::NewService(options(rt, config::WebServerConfig{.addr = "0.0.0.0", .port = 0}));
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  EXPECT_EQ(open_sockets(), before);
}

// The first service is refused by the loopback rule. The second is allowed by credentials and
// stays alive, keeping its port bound, which is what makes the third one's listen fail.
TEST(AdminInService, CreationFailsOnTheLoopbackRuleAndABusyPort) {
  Runtime rt{1};
  auto svc = Service::NewService(options(rt, config::WebServerConfig{.addr = "0.0.0.0", .port = admin_port()}));
  ASSERT_FALSE(svc.ok());
  EXPECT_NE(svc.error().message().find("webServer.addr"), std::string::npos) << svc.error().message();

  // With credentials a public address is allowed.
  std::uint16_t port = admin_port();
  auto open = Service::NewService(
      options(rt, config::WebServerConfig{.addr = "0.0.0.0", .port = port, .user = "u", .password = "p"}));
  ASSERT_TRUE(open.ok()) << open.error().message();
  // /healthz needs no credentials, and with credentials set any Host is accepted.
  EXPECT_EQ(raw_request(port, "GET", "/healthz", {}, "anything.example").status, 200);

  // The same port again: the listen fails, and so does the service.
  auto busy = Service::NewService(options(rt, config::WebServerConfig{.addr = "127.0.0.1", .port = port}));
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << busy.error().message();
}

// Logs are captured for the whole run so the admin lines can be checked after Run has ended.
TEST(AdminInService, StopEndsRunAndClosesTheServer) {
  Runtime rt{2};
  std::string logs;
  log::capture_for_tests(&logs);
  std::uint16_t port = admin_port();
  auto svc = Service::NewService(options(rt, config::WebServerConfig{.addr = "127.0.0.1", .port = port}));
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  auto s = *svc;
  // Listening from creation on, before Run.
  EXPECT_EQ(raw_request(port, "GET", "/healthz").status, 200);

  auto task = spawn_result(rt.executor(), Context::background(),
                           [](ServicePtr s) -> asio::awaitable<Error> { co_return co_await s->Run(Context::background()); }(s));
  // Never logged in (the server is unreachable): no session, empty status.
  auto status = raw_request(port, "GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{}");
  // The unreachable server keeps the login loop retrying, which IsReconnecting reports.
  EXPECT_TRUE(s->IsReconnecting());

  auto stop = raw_request(port, "POST", "/api/stop");
  EXPECT_EQ(stop.status, 200);
  ASSERT_TRUE(task.wait_blocking_for(30s)) << "Run did not end after /api/stop";
  EXPECT_TRUE(task.error());  // stopped during the login loop: a cancellation
  // Once Run has ended, the service no longer reports reconnecting.
  EXPECT_FALSE(s->IsReconnecting());
  EXPECT_FALSE(port_accepts(port)) << "the admin server outlived Run";
  // Capture is turned off before the buffer is read, so no further writes land in it during the
  // search.
  log::capture_for_tests(nullptr);
  // The expected lines are the listen address, request and response lines for /api/status, and the
  // api request for /api/stop with its 200 response.
  for (auto line : {"admin server listen on 127.0.0.1:" + std::to_string(port), std::string("http request [/api/status]"),
                    std::string("http response [/api/status]"), std::string("api request [/api/stop]"),
                    std::string("api response [/api/stop], code [200]")}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
}

}  // namespace
}  // namespace orb::client
