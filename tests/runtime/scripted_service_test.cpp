// A session against a scripted configuration service (real HTTPS on
// loopback with a CA made for the test), for answers the bundled service
// never gives: a credential renewal that comes without a credential while
// no tunnel service runs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "core/format.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "transport/pki.hpp"

namespace orb::runtime {
namespace {

namespace fs = std::filesystem;
using desktop::DesktopStatus;
using namespace std::chrono_literals;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ScriptedService, RenewalWithoutCredentialAndWithoutServices) {
  auto dir = fs::temp_directory_path() / format("orb-runtime-scripted-%d", static_cast<int>(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca);
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir / "ca.pem", dir / "ca-key.pem"));
  auto cert = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(cert);
  ASSERT_FALSE(transport::pki::write_pem(*cert, dir / "server.pem", dir / "server-key.pem"));

  // The first answer carries a credential about to expire, so every poll
  // renews it; the later ones carry no credential at all. The
  // configuration is empty throughout.
  std::atomic<int> requests{0};
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + 60s)
                          .count();
  http::ServerConfig sc;
  sc.cert_file = (dir / "server.pem").string();
  sc.key_file = (dir / "server-key.pem").string();
  auto server = http::HttpServer::start(sc, [&](const http::ServerRequest&) {
    std::string cred = requests++ == 0 ? format(R"("runtimeCapability":"cap-1","runtimeCapabilityExpiresAt":%d,)", expiry)
                                       : std::string();
    return http::ServerResponse{.status = 200,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = format(R"({"code":0,"data":{"version":"v1","refreshIntervalSeconds":5,%s)"
                                               R"("content":"","sha256":"%s"}})",
                                               cred, kEmptyDigest)};
  });
  ASSERT_TRUE(server) << server.error().message();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<DesktopStatus> records;
  auto ctx = Context::background().with_cancel();
  RunOptions opts;
  opts.endpoint = (*server)->url("/api/v1/rizu/config");
  opts.ca_file = (dir / "ca.pem").string();
  Error result;
  std::thread t([&] {
    result = RunDesktop(ctx, "user", "pass", [&](DesktopStatus st) {
      std::lock_guard lk(mu);
      records.push_back(std::move(st));
      cv.notify_all();
    }, opts);
  });
  auto configured = [&] {
    int n = 0;
    for (const auto& r : records) n += r.State == "configured";
    return n;
  };
  {
    std::unique_lock lk(mu);
    // The first apply, then a renewal that came without a credential.
    cv.wait_for(lk, 60s, [&] { return configured() >= 2 || requests >= 4; });
  }
  ctx.cancel();
  t.join();
  (*server)->stop();
  EXPECT_FALSE(result) << result.message();
  std::string dump;
  for (const auto& r : records) dump += "[" + r.State + "] " + r.Log + "\n";
  EXPECT_GE(configured(), 2) << dump;
  for (const auto& r : records) {
    EXPECT_NE(r.State, "degraded") << dump;
    if (r.State == "configured") {
      EXPECT_EQ(r.Services, 0);
      EXPECT_NE(r.Log.find("当前暂无可用隧道：服务 0 个，5 秒后继续同步"), std::string::npos) << r.Log;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orb::runtime
