// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "plugin_fixture.hpp"

namespace orb::plugin {
namespace {

// Each case builds a fresh socks5 plugin with that case's credentials behind a loopback entrance,
// and curl fetches the hello service through it. Success means exit code 0 and output equal to
// kBody. A refusal means a nonzero exit and no kBody in the output. The target service and the
// scratch folder are shared by all cases.
TEST(Socks5Interop, CurlThroughThePlugin) {
  struct Case {
    const char* name;
    std::string username, password;  // the plugin's
    std::string proxy_user;          // curl's --proxy-user, "" for none
    bool ok;
  };
  const Case cases[] = {
      {"no authentication", "", "", "", true},
      {"user name and password", "alice", "s3cret", "alice:s3cret", true},
      {"wrong password", "alice", "s3cret", "alice:guess", false},
      {"credentials required but none given", "alice", "s3cret", "", false},
  };
  Runtime rt(2);
  TcpService target(rt, http_hello);
  auto dir = work_dir("socks5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = plugin_opts("socks5");
    opts_as<config::Socks5PluginOptions>(o).username = c.username;
    opts_as<config::Socks5PluginOptions>(o).password = c.password;
    auto p = create("socks5", o);
    ASSERT_TRUE(p);
    TcpService entrance(rt, to_plugin(p));
    // A host name, resolved by the plugin's side.
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                  format("127.0.0.1:%d", entrance.port())};
    if (!c.proxy_user.empty()) {
      argv.push_back("--proxy-user");
      argv.push_back(c.proxy_user);
    }
    argv.push_back(format("http://localhost:%d/", target.port()));
    auto [rc, out] = run_tool(argv, dir / "curl.out");
    // The refused cases check the body's absence as well, since curl may print an error message to
    // the output file.
    if (c.ok) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out, kBody);
    } else {
      EXPECT_NE(rc, 0) << out;
      EXPECT_EQ(out.find(kBody), std::string::npos);
    }
  }
  fs::remove_all(dir);
}

// The service tls2raw forwards to: echoes the first line back upper-cased
// after "got: " and closes, so the client sees the decrypted bytes arrived.
asio::awaitable<void> line_echo(StreamPtr c) {
  std::string line;
  char buf[256];
  // Stops at a newline, at 4096 bytes, or on an error, keeping the bytes of the last read.
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    auto r = co_await c->read_some(asio::buffer(buf));
    line.append(buf, r.n);
    if (r.err) break;
  }
  for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Traced: "ping over tls\n" comes back as "got: PING OVER TLS\n".
  auto resp = "got: " + line;
  co_await c->write(asio::buffer(resp));
  c->close();
}

// No certificate files are set, so the handshake relies on what the plugin provides itself.
// s_client does not abort on a failed verification by default, so only the echoed line is checked.
TEST(TLS2RawInterop, OpensslWithTheGeneratedCertificate) {
  Runtime rt(2);
  TcpService local(rt, line_echo);
  auto o = plugin_opts("tls2raw");
  opts_as<config::TLS2RawPluginOptions>(o).localAddr = format("127.0.0.1:%d", local.port());
  auto p = create("tls2raw", o);
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  auto dir = work_dir("tls-self");
  std::ofstream(dir / "in.txt") << "ping over tls\n";
  // -quiet keeps the session open after the input ends, until the service
  // closes it; the answer is then in the output.
  auto cmd = format("openssl s_client -quiet -connect 127.0.0.1:%d < '%s'", entrance.port(), (dir / "in.txt").string());
  auto [rc, out] = run_tool({"sh", "-c", cmd}, dir / "s_client.out");
  // The exit code is not checked; the echoed line in the output is the proof.
  EXPECT_NE(out.find("got: PING OVER TLS"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(TLS2RawInterop, CurlVerifiesTheConfiguredCertificate) {
  auto dir = work_dir("tls-files");
  // A self-signed certificate for localhost, with a matching subjectAltName, so curl's host name
  // check can pass.
  auto [grc, gout] = run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                               (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
                              dir / "req.out");
  ASSERT_EQ(grc, 0) << gout;

  Runtime rt(2);
  TcpService local(rt, http_hello);
  auto o = plugin_opts("tls2raw");
  auto& t = opts_as<config::TLS2RawPluginOptions>(o);
  t.localAddr = format("127.0.0.1:%d", local.port());
  t.crtPath = (dir / "cert.pem").string();
  t.keyPath = (dir / "key.pem").string();
  auto p = create("tls2raw", o);
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  auto [rc, out] = run_tool({"curl", "-sS", "--max-time", "30", "--cacert", (dir / "cert.pem").string(), "--resolve",
                             format("localhost:%d:127.0.0.1", entrance.port()),
                             format("https://localhost:%d/", entrance.port())},
                            dir / "curl.out");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, kBody);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orb::plugin
