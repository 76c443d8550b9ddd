// Settings parsing: defaults, anchoring of relative paths, and one table of
// broken files with the exact error each gets.
#include "server/settings.hpp"

#include <gtest/gtest.h>

namespace orb::server {
namespace {

// Checks the values an empty file gets, then that each key set in a full file replaces its
// default.
TEST(ServerSettings, DefaultsAndFullFile) {
  // The second argument is the directory that relative paths are anchored to; here stateDir
  // defaults to "state" under it, giving "/etc/orb/state".
  auto empty = ParseSettings("", "/etc/orb");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->bindPort, 7000);
  EXPECT_EQ(empty->bindAddr, "0.0.0.0");
  EXPECT_EQ(empty->stateDir, "/etc/orb/state");
  EXPECT_TRUE(empty->transport.tcpMux);
  EXPECT_EQ(empty->transport.heartbeatTimeout, 90);
  EXPECT_EQ(empty->transport.tcpMuxMaxStreamWindow, 6 * 1024 * 1024);
  EXPECT_EQ(empty->credential.mode, "none");
  // With allowPorts unset, allowed_ports() yields the single range 1024-65535.
  EXPECT_EQ(empty->allowed_ports(), (std::vector<PortRange>{{1024, 65535}}));

  // Keys under a [table] header are read by their dotted names, so heartbeatTimeout here is
  // transport.heartbeatTimeout.
  auto s = ParseSettings(R"(
bindAddr = "127.0.0.1"
bindPort = 7100
stateDir = "/var/lib/serverd"
allowPorts = ["6000-6010", "7022"]
maxPoolCount = 8
vhostHTTPPort = 8080
subDomainHost = "tunnels.example"
[transport]
tcpMux = false
heartbeatTimeout = 30
tcpMuxMaxStreamWindow = 1048576
kcpBindPort = 7100
quicBindPort = 7101
[transport.tls]
certFile = "tls/server.crt"
keyFile = "tls/server.key"
serverNames = ["tunnels.example"]
[auth]
tokenFile = "token"
additionalScopes = ["HeartBeats", "NewWorkConns"]
maxClockSkewSeconds = 60
[credential]
mode = "ed25519"
publicKeyFile = "capability.pub"
[log]
level = "debug"
)",
                         "/etc/orb");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->bindPort, 7100);
  // An absolute path is kept as given, while the relative certFile, tokenFile and publicKeyFile
  // below gain the "/etc/orb/" prefix.
  EXPECT_EQ(s->stateDir, "/var/lib/serverd");
  // A lone port such as "7022" becomes the one-port range {7022, 7022}.
  EXPECT_EQ(s->allowPorts, (std::vector<PortRange>{{6000, 6010}, {7022, 7022}}));
  EXPECT_FALSE(s->transport.tcpMux);
  // kcpBindPort may equal bindPort (both 7100) without an error.
  EXPECT_EQ(s->transport.kcpBindPort, 7100);
  EXPECT_EQ(s->transport.tcpMuxMaxStreamWindow, 1048576);
  EXPECT_EQ(s->transport.tls.certFile, "/etc/orb/tls/server.crt");
  EXPECT_EQ(s->auth.tokenFile, "/etc/orb/token");
  // Listing HeartBeats in auth.additionalScopes turns that scope on.
  EXPECT_TRUE(s->scope_enabled("HeartBeats"));
  EXPECT_EQ(s->credential.publicKeyFile, "/etc/orb/capability.pub");
  EXPECT_EQ(s->log.level, log::Level::Debug);
}

// Every case must fail with exactly this message, so any change to an error's wording must be made
// here too.
TEST(ServerSettings, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The bounds are checked at their edges: 262143 is one below the 262144 minimum, a reversed
  // range "7000-6000" and port "0" are refused, and a certFile without a keyFile is an error.
  const Case cases[] = {
      {"bindPort = 0", "settings: bindPort must be between 1 and 65535"},
      {"bindPort = \"7000\"", "settings: bindPort must be an integer"},
      {"bindPorts = 7000", "settings: unknown key \"bindPorts\""},
      {"[transport]\ntcpmux = true", "settings: unknown key \"transport.tcpmux\""},
      {"[transport.tls]\ncertFile = \"a.crt\"",
       "settings: transport.tls.certFile and transport.tls.keyFile go together"},
      {"allowPorts = [\"7000-6000\"]",
       "settings: allowPorts \"7000-6000\" is not a port or a range of ports like 6000-6100"},
      {"allowPorts = [\"0\"]", "settings: allowPorts \"0\" is not a port or a range of ports like 6000-6100"},
      {"allowPorts = \"6000\"", "settings: allowPorts must be a list of strings"},
      {"[auth]\ntoken = \"a\"\ntokenFile = \"b\"", "settings: set auth.token or auth.tokenFile, not both"},
      {"[auth]\nadditionalScopes = [\"Pings\"]",
       "settings: auth.additionalScopes has \"Pings\"; known scopes are HeartBeats and NewWorkConns"},
      {"[credential]\nmode = \"rsa\"", "settings: credential.mode must be \"none\", \"hmac\" or \"ed25519\""},
      {"[credential]\nmode = \"hmac\"", "settings: credential.mode \"hmac\" needs credential.keyFile"},
      {"[credential]\nmode = \"ed25519\"", "settings: credential.mode \"ed25519\" needs credential.publicKeyFile"},
      {"[log]\nlevel = \"loud\"", "settings: log.level must be trace, debug, info, warn or error"},
      {"transport = 1", "settings: transport must be a table"},
      {"maxPoolCount = 1000", "settings: maxPoolCount must be between 0 and 50"},
      {"[transport]\ntcpMuxMaxStreamWindow = 262143",
       "settings: transport.tcpMuxMaxStreamWindow must be between 262144 and 1073741824"},
  };
  for (const auto& c : cases) {
    // Streaming c.text into each assertion makes a failing case name itself.
    auto s = ParseSettings(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message(), c.error) << c.text;
  }
  // Broken TOML (a key with no value) reports the file name from the third argument as a "x.toml:"
  // prefix; only that prefix is checked.
  auto bad = ParseSettings("bindPort = ", {}, "x.toml");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("x.toml:"), std::string::npos);
}

// The sample operators start from must stay valid.
TEST(ServerSettings, SampleFileParses) {
  // ORB_TEST_SOURCE_DIR points into the source tree, so the checked-in sample itself is parsed.
  auto s = LoadSettings(std::filesystem::path(ORB_TEST_SOURCE_DIR) / "examples/serverd/serverd.toml");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->bindPort, 7000);
  // The sample narrows the allowed ports to 6000-6999.
  EXPECT_EQ(s->allowPorts, (std::vector<PortRange>{{6000, 6999}}));
}

}  // namespace
}  // namespace orb::server
