// The admin server of a service logged into the built orbelund-serverd,
// with curl as the HTTP client: the status listing of a running proxy and
// of one the server refused, credentials, and a stop that ends the
// service's Run with success and closes the admin port; the same stop
// ending `orbelund-tool run`.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "admin-e2e-token-3f81";

std::uint16_t free_port() { return orb::test::port_below_ephemeral(24000, 1000); }

struct CurlResult {
  int code = 0;  // HTTP status, 0 when curl got none
  std::string body;
};

// curl's body, then its status code on the last line.
CurlResult curl(std::vector<std::string> args) {
  std::string cmd = "curl -s -m 30 --noproxy '*' -w '\\n%{http_code}'";
  for (auto& a : args) cmd += " '" + a + "'";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.code = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  return r;
}

TEST(AdminE2E, StatusOfRealProxiesAndStop) {
  const char* serverd = std::getenv("ORB_SERVERD");
  ASSERT_NE(serverd, nullptr);
  fs::path dir = fs::temp_directory_path() / ("client_admin_e2e_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::uint16_t server_port = free_port(), allowed = free_port(), refused = free_port(),
                      admin_port = free_port();
  ASSERT_EQ((std::set<std::uint16_t>{server_port, allowed, refused, admin_port}.size()), 4u);
  std::ofstream(dir / "serverd.toml") << format(R"(
bindAddr = "127.0.0.1"
bindPort = %d
proxyBindAddr = "127.0.0.1"
allowPorts = ["%d"]
[auth]
token = "%s"
)",
                                                server_port, allowed, kToken);
  auto server = orb::test::start_peer({serverd, "--config", (dir / "serverd.toml").string()}, dir / "serverd.out",
                                      "orbelund-serverd: listening on port ");
  ASSERT_EQ(server.ready, std::to_string(server_port));

  auto cfg = config::ParseClientContent(format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
loginFailExit = false
[auth]
token = "%s"
[transport.tls]
enable = false
[webServer]
port = %d
user = "admin"
password = "s3cret"

[[proxies]]
name = "web"
type = "tcp"
localIP = "127.0.0.1"
localPort = 8080
remotePort = %d

[[proxies]]
name = "denied"
type = "tcp"
localIP = "127.0.0.1"
localPort = 8081
remotePort = %d
)",
                                             server_port, kToken, admin_port, allowed, refused));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();

  Runtime rt{2};
  ServiceOptions opts;
  opts.common = cfg->common;
  opts.proxyCfgs = cfg->proxies;
  opts.executor = rt.executor();
  auto svc = Service::NewService(std::move(opts));
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  auto task = spawn_result(rt.executor(), Context::background(),
                           [](ServicePtr s) -> asio::awaitable<Error> { co_return co_await s->Run(Context::background()); }(
                               *svc));

  const std::string base = format("http://127.0.0.1:%d", admin_port);
  EXPECT_EQ(curl({base + "/healthz"}).code, 200);
  EXPECT_EQ(curl({base + "/api/status"}).code, 401);
  EXPECT_EQ(curl({"-u", "admin:wrong", base + "/api/status"}).code, 401);

  // Wait until both proxies have their answer from the server.
  CurlResult status;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    status = curl({"-u", "admin:s3cret", base + "/api/status"});
    if (status.body.find("\"running\"") != std::string::npos &&
        status.body.find("\"start error\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.code, 200);
  // The server's refusal text is its own; everything around it is exact.
  auto err_at = status.body.find(R"("err":")") + 7;
  auto err_end = status.body.find('"', err_at);
  ASSERT_NE(err_end, std::string::npos) << status.body;
  const std::string err = status.body.substr(err_at, err_end - err_at);
  EXPECT_FALSE(err.empty()) << status.body;
  EXPECT_EQ(status.body,
            R"({"tcp":[{"name":"denied","type":"tcp","status":"start error","err":")" + err +
                R"(","local_addr":"127.0.0.1:8081","plugin":"","remote_addr":""},)"
                R"({"name":"web","type":"tcp","status":"running","err":"","local_addr":"127.0.0.1:8080","plugin":"",)" +
                format(R"("remote_addr":"127.0.0.1:%d"}]})", allowed))
      << "server output:\n" << orb::test::slurp(dir / "serverd.out");

  // Wrong method first: nothing stops.
  EXPECT_EQ(curl({"-u", "admin:s3cret", base + "/api/stop"}).code, 405);
  auto stop = curl({"-u", "admin:s3cret", "-X", "POST", base + "/api/stop"});
  EXPECT_EQ(stop.code, 200);
  EXPECT_EQ(stop.body, "");
  ASSERT_TRUE(task.wait_blocking_for(30s)) << "Run did not end after /api/stop";
  EXPECT_FALSE(task.error()) << task.error().message();  // a stop while connected is a normal end
  EXPECT_EQ(curl({base + "/healthz"}).code, 0) << "the admin server outlived Run";

  std::error_code ec;
  fs::remove_all(dir, ec);
}

// `orbelund-tool run` names the admin address when it starts, and a stop
// through the API before any login is a normal end (status 0), as a signal is.
TEST(AdminE2E, ToolStoppedThroughTheAPI) {
  const char* tool = std::getenv("ORB_TOOL");
  ASSERT_NE(tool, nullptr);
  fs::path dir = fs::temp_directory_path() / ("client_admin_tool_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::uint16_t unreachable = free_port(), admin_port = free_port();
  ASSERT_NE(unreachable, admin_port);
  std::ofstream(dir / "client.toml") << format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
loginFailExit = false
[webServer]
port = %d
)",
                                               unreachable, admin_port);
  orb::test::Child child({tool, "run", (dir / "client.toml").string()}, (dir / "tool.out").string());
  ASSERT_TRUE(child.started());
  const std::string listen = format("admin server listen on 127.0.0.1:%d", admin_port);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (orb::test::slurp(dir / "tool.out").find(listen) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(orb::test::slurp(dir / "tool.out").find(listen), std::string::npos) << orb::test::slurp(dir / "tool.out");
  EXPECT_EQ(curl({"-X", "POST", format("http://127.0.0.1:%d/api/stop", admin_port)}).code, 200);
  EXPECT_EQ(child.wait_for(30s), 0) << orb::test::slurp(dir / "tool.out");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orb::client
