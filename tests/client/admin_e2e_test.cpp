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
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orb::test::slurp;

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
  orb::test::ScratchDir dir("client_admin_e2e");
  const std::uint16_t server_port = free_port(), allowed = free_port(), refused = free_port(),
                      admin_port = free_port();
  ASSERT_EQ((std::set<std::uint16_t>{server_port, allowed, refused, admin_port}.size()), 4u);
  orb::test::Serverd server(dir.path);
  server.configure(
      orb::test::server_settings({.bind_port = server_port, .allow_ports = {allowed}, .token = kToken}));
  ASSERT_NO_FATAL_FAILURE(server.start(server_port));

  const std::string tables = format(R"(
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
                                    admin_port, allowed, refused);
  auto cfg = config::ParseClientContent(orb::test::client_settings(
      {.server_port = server_port, .token = kToken, .plain = true, .tables = tables}));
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
      << "server output:\n" << slurp(server.out());

  // Wrong method first: nothing stops.
  EXPECT_EQ(curl({"-u", "admin:s3cret", base + "/api/stop"}).code, 405);
  auto stop = curl({"-u", "admin:s3cret", "-X", "POST", base + "/api/stop"});
  EXPECT_EQ(stop.code, 200);
  EXPECT_EQ(stop.body, "");
  ASSERT_TRUE(task.wait_blocking_for(30s)) << "Run did not end after /api/stop";
  EXPECT_FALSE(task.error()) << task.error().message();  // a stop while connected is a normal end
  EXPECT_EQ(curl({base + "/healthz"}).code, 0) << "the admin server outlived Run";
}

// `orbelund-tool run` names the admin address when it starts, and a stop
// through the API before any login is a normal end (status 0), as a signal is.
TEST(AdminE2E, ToolStoppedThroughTheAPI) {
  orb::test::ScratchDir dir("client_admin_tool");
  const std::uint16_t unreachable = free_port(), admin_port = free_port();
  ASSERT_NE(unreachable, admin_port);
  const fs::path client = dir.path / "client.toml", out = dir.path / "tool.out";
  std::ofstream(client) << orb::test::client_settings(
      {.server_port = unreachable, .tables = format("[webServer]\nport = %d\n", admin_port)});
  auto child = orb::test::start_tool(client, out);
  ASSERT_TRUE(child);
  ASSERT_TRUE(orb::test::wait_text(out, format("admin server listen on 127.0.0.1:%d", admin_port), 1, 30s))
      << slurp(out);
  EXPECT_EQ(curl({"-X", "POST", format("http://127.0.0.1:%d/api/stop", admin_port)}).code, 200);
  EXPECT_EQ(child->wait_for(30s), 0) << slurp(out);
}

}  // namespace
}  // namespace orb::client
