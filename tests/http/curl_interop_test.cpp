// The server and its certificates as an independent client sees them: the
// curl command-line tool, verifying against the test CA.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <filesystem>

#include "transport/pki.hpp"
#include "http/server.hpp"

namespace orb::http {
namespace {

namespace fs = std::filesystem;

// Runs a shell command, returning its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf;
  while (auto n = ::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(CurlInterop, VerifiedHttpsExchange) {
  char tmpl[] = "/tmp/orb-curl-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  auto ca = transport::pki::generate_ca({.key_type = transport::pki::KeyType::Rsa2048});
  ASSERT_TRUE(ca.ok());
  auto srv = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(srv.ok());
  ASSERT_FALSE(transport::pki::write_pem(*ca, dir / "ca.pem", dir / "ca.key"));
  ASSERT_FALSE(transport::pki::write_pem(*srv, dir / "srv.pem", dir / "srv.key"));
  auto server = HttpServer::start({.cert_file = (dir / "srv.pem").string(), .key_file = (dir / "srv.key").string()},
                                  [](const ServerRequest& r) {
                                    ServerResponse resp = ServerResponse::text(200, r.method + ":" + r.body + ":" +
                                                                            r.header("Content-Type").value_or("-"));
                                    resp.pieces = {{10ms, ":tail"}};
                                    return resp;
                                  });
  ASSERT_TRUE(server.ok()) << server.error().message();
  std::string port = std::to_string((*server)->port());
  std::string base = "curl -sS --max-time 10 --cacert " + (dir / "ca.pem").string() + " ";

  auto [body, rc] = run(base + "--json '{\"a\":1}' https://127.0.0.1:" + port + "/x");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body, "POST:{\"a\":1}:application/json:tail");

  // By name, with the DNS entry of the certificate.
  auto [named, rc2] = run(base + "--resolve localhost:" + port + ":127.0.0.1 https://localhost:" + port + "/");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(named, "GET::-:tail");

  // A client that asks before sending its body gets its "100 Continue"
  // (curl would otherwise wait 30 s here, past its 10 s limit).
  auto [cont, rc4] = run(base + "--expect100-timeout 30 -H 'Expect: 100-continue' -H 'Content-Type: text/plain' " +
                         "--data-binary hello https://127.0.0.1:" + port + "/");
  EXPECT_EQ(rc4, 0);
  EXPECT_EQ(cont, "POST:hello:text/plain:tail");

  // Without the CA, curl must refuse the certificate (exit code 60).
  auto [_, rc3] = run("curl -sS --max-time 10 https://127.0.0.1:" + port + "/ 2>/dev/null");
  EXPECT_EQ(rc3, 60);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orb::http
