// Records, defaults, typed entries and the registration message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/client.hpp"
#include "config/load.hpp"
#include "core/async.hpp"
#include "core/json.hpp"

namespace orb::config {
namespace {

// Reports a load error as a test failure but still returns the record, so the calling test carries
// on.
ClientConfig load_ok(std::string_view text, bool strict = true) {
  ClientConfig cfg;
  auto err = LoadConfigure(text, cfg, strict);
  EXPECT_FALSE(err) << err.message();
  return cfg;
}

// Keeps http_proxy out of the defaults unless a test sets it.
class ConfigRecords : public ::testing::Test {
 protected:
  // Complete takes the default proxyURL from http_proxy (see
  // ProxyURLDefaultsToEnvironmentAtCompletion), so the variable is removed for each test.
  void SetUp() override {
    // The value is copied before unsetenv, because the pointer from getenv may not stay valid
    // after the environment changes.
    if (const char* v = std::getenv("http_proxy")) saved_ = v;
    ::unsetenv("http_proxy");
  }
  // Puts back the saved value, or leaves the variable unset if it had none.
  void TearDown() override {
    if (saved_) ::setenv("http_proxy", saved_->c_str(), 1);
    else ::unsetenv("http_proxy");
  }
  std::optional<std::string> saved_;
};

// Complete on a default-constructed record fills in every default without error.
TEST_F(ConfigRecords, EmptyDocumentCompletesToDefaults) {
  ClientCommonConfig c;
  ASSERT_FALSE(c.Complete());
  EXPECT_EQ(c.serverAddr, "0.0.0.0");
  EXPECT_EQ(c.serverPort, 7000);
  EXPECT_EQ(c.loginFailExit, true);
  EXPECT_EQ(c.natHoleStunServer, kDefaultNatHoleStunServer);
  EXPECT_TRUE(std::string(kDefaultNatHoleStunServer).ends_with(":3478"));
  EXPECT_EQ(c.auth.method, "token");
  EXPECT_EQ(c.log.to, "console");
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(c.log.maxDays, 3);
  const auto& t = c.transport;
  EXPECT_EQ(t.protocol, "tcp");
  EXPECT_EQ(t.dialServerTimeout, 10);
  EXPECT_EQ(t.dialServerKeepalive, 7200);
  EXPECT_EQ(t.proxyURL, "");
  EXPECT_EQ(t.poolCount, 1);
  EXPECT_EQ(t.tcpMux, true);
  EXPECT_EQ(t.tcpMuxKeepaliveInterval, 30);
  // With tcpMux on, heartbeats stay at -1; the next test shows that turning tcpMux off makes them
  // 30 and 90.
  EXPECT_EQ(t.heartbeatInterval, -1);
  EXPECT_EQ(t.heartbeatTimeout, -1);
  EXPECT_EQ(t.quic.keepalivePeriod, 10);
  EXPECT_EQ(t.quic.maxIdleTimeout, 30);
  EXPECT_EQ(t.quic.maxIncomingStreams, 100000);
  EXPECT_EQ(t.tls.enable, true);
  EXPECT_EQ(t.tls.disableCustomTLSFirstByte, true);
  EXPECT_EQ(c.webServer.addr, "127.0.0.1");
  EXPECT_EQ(c.webServer.port, 0);
  EXPECT_EQ(c.udpPacketSize, 1500);

  // A second completion changes nothing.
  ClientCommonConfig again = c;
  ASSERT_FALSE(again.Complete());
  EXPECT_EQ(again, c);
}

// Explicit values win over defaults: a set heartbeatInterval of 10 is kept while timeout still
// becomes 90, and poolCount -3 passes through unchanged.
TEST_F(ConfigRecords, ExplicitValuesSurviveCompletion) {
  struct Case {
    const char* doc;
    std::int64_t interval, timeout, pool;
    // tls.enable and loginFailExit are compared as optionals, so an explicit false differs from an
    // unset value.
    std::optional<bool> tlsEnable, loginFailExit;
  };
  const Case cases[] = {
      {"transport:\n  tcpMux: false\n", 30, 90, 1, true, true},
      {"transport:\n  tcpMux: false\n  heartbeatInterval: 10\n", 10, 90, 1, true, true},
      {"transport:\n  heartbeatTimeout: 5\n", -1, 5, 1, true, true},
      {"transport:\n  poolCount: -3\n", -1, -1, -3, true, true},
      {"transport:\n  tls:\n    enable: false\nloginFailExit: false\n", -1, -1, 1, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto cfg = load_ok(tc.doc);
    ASSERT_FALSE(cfg.common.Complete());
    EXPECT_EQ(cfg.common.transport.heartbeatInterval, tc.interval);
    EXPECT_EQ(cfg.common.transport.heartbeatTimeout, tc.timeout);
    EXPECT_EQ(cfg.common.transport.poolCount, tc.pool);
    EXPECT_EQ(cfg.common.transport.tls.enable, tc.tlsEnable);
    EXPECT_EQ(cfg.common.loginFailExit, tc.loginFailExit);
  }
}

// The environment is read once, during Complete, so changing it afterwards does not alter the
// stored URL.
TEST_F(ConfigRecords, ProxyURLDefaultsToEnvironmentAtCompletion) {
  ::setenv("http_proxy", "http://10.1.1.1:3128", 1);
  ClientCommonConfig c;
  ASSERT_FALSE(c.Complete());
  ::setenv("http_proxy", "http://changed:1", 1);
  EXPECT_EQ(c.transport.proxyURL, "http://10.1.1.1:3128");

  // An explicitly set proxyURL is not replaced by the environment.
  ClientCommonConfig explicit_url;
  explicit_url.transport.proxyURL = "socks5://127.0.0.1:1080";
  ASSERT_FALSE(explicit_url.Complete());
  EXPECT_EQ(explicit_url.transport.proxyURL, "socks5://127.0.0.1:1080");
}

class TokenSource : public ConfigRecords {
 protected:
  void SetUp() override {
    ConfigRecords::SetUp();
    // The process id keeps concurrent test processes from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("orb-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The directory goes first, and the environment is restored afterwards by the base class.
    std::filesystem::remove_all(dir_);
    ConfigRecords::TearDown();
  }
  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(TokenSource, FileTokenIsTrimmedAndSourceCleared) {
  // Leading spaces and tabs and the trailing newline are trimmed, and tokenSource is cleared once
  // resolved, so completing again will not read the file.
  auto path = write("token", " \t s3cret\n");
  ClientCommonConfig c;
  c.auth.tokenSource = ValueSource{"file", FileSource{path}};
  ASSERT_FALSE(c.Complete());
  EXPECT_EQ(c.auth.token, "s3cret");
  EXPECT_FALSE(c.auth.tokenSource.has_value());
}

// Each bad source fails Complete with a wrapped error whose one unwrapped cause is the message
// without the prefix.
TEST_F(TokenSource, ResolutionFailures) {
  struct Case {
    ValueSource src;
    std::string want;
  };
  const Case cases[] = {
      {{"env", FileSource{"/x"}},
       "failed to resolve auth.tokenSource: unsupported value source type: env (only 'file' is supported)"},
      {{"file", std::nullopt}, "failed to resolve auth.tokenSource: file configuration is required when type is 'file'"},
      {{"file", FileSource{""}}, "failed to resolve auth.tokenSource: file path cannot be empty"},
  };
  for (const auto& tc : cases) {
    ClientCommonConfig c;
    c.auth.tokenSource = tc.src;
    auto err = c.Complete();
    EXPECT_EQ(err.message(), tc.want);
    // The cause stays recognisable under the wrapper, and the fields before
    // auth are completed while the later ones are not.
    ASSERT_EQ(err.unwrap().size(), 1u);
    EXPECT_EQ(err.unwrap()[0].message(), tc.want.substr(std::string("failed to resolve auth.tokenSource: ").size()));
    // serverPort has its default but log.level is still empty, so completion stopped at auth:
    // fields handled before it are set and later ones are not.
    EXPECT_EQ(c.serverPort, 7000);
    EXPECT_EQ(c.log.level, "");
  }

  // For a missing file, only the start of the message is fixed, because the system's error text
  // follows it.
  ClientCommonConfig missing;
  missing.auth.tokenSource = ValueSource{"file", FileSource{(dir_ / "absent").string()}};
  auto err = missing.Complete();
  EXPECT_TRUE(err.message().starts_with("failed to resolve auth.tokenSource: failed to read file " +
                                        (dir_ / "absent").string() + ": "))
      << err.message();
}

// With the oidc method, tokenSource is not resolved at all, so even the unsupported type env
// passes.
TEST_F(TokenSource, OIDCLeavesSourceAlone) {
  ClientCommonConfig c;
  c.auth.method = "oidc";
  c.auth.tokenSource = ValueSource{"env", std::nullopt};
  ASSERT_FALSE(c.Complete());
  ASSERT_TRUE(c.auth.tokenSource.has_value());
  EXPECT_EQ(c.auth.tokenSource->type, "env");
}

TEST(ValueSource, ValidateAndNilRecords) {
  // Null arguments give errors instead of crashing.
  EXPECT_EQ(ValidateValueSource(nullptr).message(), "valueSource cannot be nil");
  auto ctx = Context::background();
  EXPECT_EQ(ResolveFileSource(nullptr, ctx).error().message(), "fileSource cannot be nil");
  ValueSource ok{"file", FileSource{"/etc/hostname"}};
  EXPECT_FALSE(ok.Validate());
}

// Parse accepts a number followed by KB or MB in 1024-based units and trims surrounding
// whitespace, and String keeps the trimmed text.
TEST(BandwidthQuantity, TextForms) {
  struct Case {
    const char* in;
    std::int64_t bytes;
    const char* kept;
    const char* err;
  };
  const Case cases[] = {
      {"512KB", 524288, "512KB", nullptr},
      {"1MB ", 1048576, "1MB", nullptr},
      {" 1.5MB", 1572864, "1.5MB", nullptr},
      {"0.3KB", 307, "0.3KB", nullptr},
      {"", 0, "", nullptr},
      {"   ", 0, "", nullptr},
      {"1mb", 0, nullptr, "unit not support"},
      {"1GB", 0, nullptr, "unit not support"},
      {"100", 0, nullptr, "unit not support"},
      {"MB", 0, nullptr, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5 MB", 0, nullptr, "strconv.ParseFloat: parsing \"1.5 \": invalid syntax"},
      {"1e400MB", 0, nullptr, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"infMB", 0, nullptr, "strconv.ParseFloat: parsing \"inf\": value out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto q = BandwidthQuantity::Parse(tc.in);
    if (tc.err) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->Bytes(), tc.bytes);
    EXPECT_EQ(q->String(), tc.kept);
  }
}

// In JSON only the string form is accepted: null leaves 0 bytes, "2KB" gives 2048 and encodes back
// as the same text, and a bare number is rejected.
TEST(BandwidthQuantity, JSONForm) {
  ProxyTransport t;
  EXPECT_FALSE(json::decode(R"({"bandwidthLimit": null})", t));
  EXPECT_EQ(t.bandwidthLimit.Bytes(), 0);
  EXPECT_FALSE(json::decode(R"({"bandwidthLimit": "2KB"})", t));
  EXPECT_EQ(t.bandwidthLimit.Bytes(), 2048);
  // The other ProxyTransport fields are empty and do not appear in the encoded output.
  EXPECT_EQ(json::encode(t), R"({"bandwidthLimit":"2KB"})");
  auto err = json::decode(R"({"bandwidthLimit": 1024})", t);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into field \"bandwidthLimit\" of type string");
}

// Complete(user) prefixes the name with "user." and fills localIP and bandwidthLimitMode; the
// message uses snake_case keys and leaves out empty fields.
TEST_F(ConfigRecords, TCPProxyCompletionAndMessage) {
  auto cfg = load_ok(R"(
user = "alice"
[[proxies]]
name = "ssh"
type = "tcp"
localPort = 22
remotePort = 6000
)");
  ASSERT_EQ(cfg.proxies.size(), 1u);
  auto& p = cfg.proxies[0];
  p.Complete(cfg.common.user);
  EXPECT_EQ(p.GetBaseConfig().name, "alice.ssh");
  EXPECT_EQ(p.GetBaseConfig().backend.localIP, "127.0.0.1");
  EXPECT_EQ(p.GetBaseConfig().transport.bandwidthLimitMode, "client");

  msg::NewProxy m;
  p.MarshalToMsg(m);
  EXPECT_EQ(json::encode(m), R"({"proxy_name":"alice.ssh","proxy_type":"tcp","local_port":22,"remote_port":6000})");

  // Completing twice prefixes twice: the loader runs it exactly once.
  p.Complete("alice");
  EXPECT_EQ(p.GetBaseConfig().name, "alice.alice.ssh");
}

// One proxy of each of five kinds with many options set; Complete("") leaves names unprefixed.
TEST_F(ConfigRecords, NewProxyMessagePerKind) {
  auto cfg = load_ok(R"(
[[proxies]]
name = "web"
type = "http"
localPort = 80
customDomains = ["a.example.com"]
subdomain = "a"
locations = ["/api"]
hostHeaderRewrite = "in"
httpUser = "u"
httpPassword = "pw"
routeByHTTPUser = "u"
requestHeaders.set.x-a = "1"
responseHeaders.set.x-b = "2"
metadatas = { m = "v" }
annotations = { an = "v" }
loadBalancer = { group = "g", groupKey = "k" }
transport = { useEncryption = true, useCompression = true, bandwidthLimit = "1MB", bandwidthLimitMode = "server", proxyProtocolVersion = "v1" }
healthCheck = { type = "tcp" }

[[proxies]]
name = "s"
type = "https"
subdomain = "s"
localIP = "10.0.0.1"

[[proxies]]
name = "mux"
type = "tcpmux"
customDomains = ["m.example.com"]
multiplexer = "httpconnect"
httpUser = "u"
httpPassword = "pw"
routeByHTTPUser = "u"

[[proxies]]
name = "x"
type = "xtcp"
secretKey = "sk"
allowUsers = ["*"]
natTraversal = { disableAssistedAddrs = true }

[[proxies]]
name = "d"
type = "udp"
remotePort = 53
plugin = { type = "socks5", username = "a" }
)");
  // Only fields the registration message carries appear: localIP, healthCheck,
  // proxyProtocolVersion, natTraversal and the udp plugin are absent, and some keys are renamed
  // (requestHeaders.set becomes headers, metadatas becomes metas).
  const char* want[] = {
      R"({"proxy_name":"web","proxy_type":"http","use_encryption":true,"use_compression":true,"bandwidth_limit":"1MB",)"
      R"("bandwidth_limit_mode":"server","group":"g","group_key":"k","metas":{"m":"v"},"annotations":{"an":"v"},)"
      R"("local_port":80,"custom_domains":["a.example.com"],"subdomain":"a","locations":["/api"],"http_user":"u",)"
      R"("http_pwd":"pw","host_header_rewrite":"in","headers":{"x-a":"1"},"response_headers":{"x-b":"2"},)"
      R"("route_by_http_user":"u"})",
      R"({"proxy_name":"s","proxy_type":"https","subdomain":"s"})",
      R"({"proxy_name":"mux","proxy_type":"tcpmux","custom_domains":["m.example.com"],"http_user":"u","http_pwd":"pw",)"
      R"("route_by_http_user":"u","multiplexer":"httpconnect"})",
      R"({"proxy_name":"x","proxy_type":"xtcp","sk":"sk","allow_users":["*"]})",
      R"({"proxy_name":"d","proxy_type":"udp","remote_port":53})",
  };
  ASSERT_EQ(cfg.proxies.size(), std::size(want));
  for (std::size_t i = 0; i < cfg.proxies.size(); ++i) {
    cfg.proxies[i].Complete("");
    msg::NewProxy m;
    cfg.proxies[i].MarshalToMsg(m);
    EXPECT_EQ(json::encode(m), want[i]);

    // The reverse conversion gives back what the message carries.
    auto back = NewProxyConfigurerByType(cfg.proxies[i].type);
    back->UnmarshalFromMsg(m);
    msg::NewProxy again;
    back->MarshalToMsg(again);
    EXPECT_EQ(again, m);
  }
}

// A visitor's name takes its own user's prefix, and serverName takes serverUser's prefix if set,
// otherwise the user's; an empty user and serverUser leave both names bare.
TEST_F(ConfigRecords, VisitorCompletion) {
  struct Case {
    const char* user;
    const char* serverUser;
    const char* name;
    const char* serverName;
  };
  const Case cases[] = {
      {"bob", "", "bob.db", "bob.pg"},
      {"bob", "carol", "bob.db", "carol.pg"},
      {"", "", "db", "pg"},
      {"", "carol", "db", "carol.pg"},
  };
  for (const auto& tc : cases) {
    ClientCommonConfig common;
    common.user = tc.user;
    STCPVisitorConfig v;
    v.name = "db";
    v.serverName = "pg";
    v.serverUser = tc.serverUser;
    v.Complete(common);
    EXPECT_EQ(v.name, tc.name);
    EXPECT_EQ(v.serverName, tc.serverName);
    EXPECT_EQ(v.bindAddr, "127.0.0.1");
  }

  // XTCP visitors get protocol quic, 8 retries an hour, a 90-second minimum interval and a 1000 ms
  // fallback timeout, and fallbackTo also gains the user prefix.
  ClientCommonConfig common;
  common.user = "bob";
  XTCPVisitorConfig x;
  x.name = "p";
  x.serverName = "q";
  x.fallbackTo = "stcp-db";
  x.Complete(common);
  EXPECT_EQ(x.protocol, "quic");
  EXPECT_EQ(x.maxRetriesAnHour, 8);
  EXPECT_EQ(x.minRetryInterval, 90);
  EXPECT_EQ(x.fallbackTimeoutMs, 1000);
  EXPECT_EQ(x.fallbackTo, "bob.stcp-db");
}

// When enableHTTP2 is absent from https2http it defaults to true, while https2https keeps an
// explicit false.
TEST_F(ConfigRecords, PluginCompletion) {
  auto cfg = load_ok(R"(
[[proxies]]
name = "a"
type = "https"
plugin = { type = "https2http", localAddr = "127.0.0.1:80" }
[[proxies]]
name = "b"
type = "https"
plugin = { type = "https2https", localAddr = "127.0.0.1:443", enableHTTP2 = false }
)");
  for (auto& p : cfg.proxies) p.Complete("");
  EXPECT_EQ(cfg.proxies[0].GetBaseConfig().backend.plugin.As<HTTPS2HTTPPluginOptions>()->enableHTTP2, true);
  EXPECT_EQ(cfg.proxies[1].GetBaseConfig().backend.plugin.As<HTTPS2HTTPSPluginOptions>()->enableHTTP2, false);
}

// A null entry or a bad type is reported without a wrapper; errors inside an entry's body are
// wrapped in "unmarshal ProxyConfig error: ", and plugin errors get a second wrapper.
TEST(TypedEntries, DecodingErrors) {
  struct Case {
    const char* doc;
    bool strict;
    const char* want;
  };
  const Case cases[] = {
      {R"({"proxies": [null]})", true, "type is required"},
      {R"({"proxies": [{"name": "a"}]})", true, "unknown proxy type: "},
      {R"({"proxies": [{"name": "a", "type": "ftp"}]})", true, "unknown proxy type: ftp"},
      {R"({"proxies": [{"name": "a", "type": 7}]})", true,
       "json: cannot unmarshal number into field \"type\" of type string"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "customDomains": ["x"]}]})", true,
       "unmarshal ProxyConfig error: json: unknown field \"customDomains\""},
      {R"({"proxies": [{"name": "a", "type": "tcp", "transport": {"bandwidthLimit": "1GB"}}]})", true,
       "unmarshal ProxyConfig error: unit not support"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "localPort": "22"}]})", false,
       "unmarshal ProxyConfig error: json: cannot unmarshal string into field \"localPort\" of type int64"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "plugin": {"type": "ftp"}}]})", true,
       "unmarshal ProxyConfig error: unknown plugin type: ftp"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "plugin": {"unixPath": "/s"}}]})", true,
       "unmarshal ProxyConfig error: plugin type is empty"},
      {R"({"proxies": [{"name": "a", "type": "tcp", "plugin": {"type": "socks5", "localAddr": "x"}}]})", true,
       "unmarshal ProxyConfig error: unmarshal ClientPluginOptions error: json: unknown field \"localAddr\""},
      {R"({"visitors": [null]})", true, "type is required"},
      {R"({"visitors": [{"name": "v", "type": "tcp"}]})", true, "unknown visitor type: tcp"},
      {R"({"visitors": [{"name": "v", "type": "stcp", "protocol": "kcp"}]})", true,
       "unmarshal VisitorConfig error: json: unknown field \"protocol\""},
      {R"({"visitors": [{"name": "v", "type": "stcp", "plugin": {"type": ""}}]})", true,
       "unmarshal VisitorConfig error: visitor plugin type is empty"},
      {R"({"visitors": [{"name": "v", "type": "stcp", "plugin": {"type": "socks5"}}]})", true,
       "unmarshal VisitorConfig error: unknown visitor plugin type: socks5"},
      {R"({"visitors": [{"name": "v", "type": "stcp", "plugin": {"type": "virtual_net", "x": 1}}]})", true,
       "unmarshal VisitorConfig error: unmarshal VisitorPluginOptions error: json: unknown field \"x\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    ClientConfig cfg;
    auto err = LoadConfigure(tc.doc, cfg, tc.strict);
    EXPECT_EQ(err.message(), tc.want);
  }
}

// Lenient decoding drops unknown keys at both the proxy and the plugin level, yet still builds the
// typed plugin options.
TEST(TypedEntries, LenientDecodingIgnoresStrayKeys) {
  ClientConfig cfg;
  auto err = LoadConfigure(
      R"({"proxies": [{"name": "a", "type": "tcp", "customDomains": ["x"], "plugin": {"type": "unix_domain_socket", "unixPath": "/run/s", "extra": 1}}]})",
      cfg, false);
  ASSERT_FALSE(err) << err.message();
  auto* tcp = cfg.proxies[0].As<TCPProxyConfig>();
  ASSERT_NE(tcp, nullptr);
  auto* uds = tcp->backend.plugin.As<UnixDomainSocketPluginOptions>();
  ASSERT_NE(uds, nullptr);
  EXPECT_EQ(uds->unixPath, "/run/s");
  EXPECT_EQ(tcp->backend.plugin.type, "unix_domain_socket");
}

// Each factory accepts exact lowercase names and returns nullptr otherwise, so "TCP" fails here
// even though configuration keys ignore case.
TEST(TypedEntries, FactoryTables) {
  for (const char* k : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"}) {
    auto p = NewProxyConfigurerByType(k);
    ASSERT_NE(p, nullptr) << k;
    EXPECT_EQ(p->GetBaseConfig().type, k);
  }
  EXPECT_EQ(NewProxyConfigurerByType("TCP"), nullptr);
  for (const char* k : {"stcp", "xtcp", "sudp"}) {
    auto v = NewVisitorConfigurerByType(k);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(v->GetBaseConfig().type, k);
  }
  // tcp has a proxy configurer but no visitor one, and virtual_net is the only one of these names
  // that is a visitor plugin.
  EXPECT_EQ(NewVisitorConfigurerByType("tcp"), nullptr);
  for (const char* k : {"http_proxy", "socks5", "static_file", "unix_domain_socket", "http2http", "http2https",
                        "https2http", "https2https", "tls2raw", "virtual_net"}) {
    auto o = NewClientPluginOptionsByType(k);
    ASSERT_NE(o, nullptr) << k;
    // Each plugin's Type() returns the name it was created from.
    EXPECT_EQ(o->Type(), k);
  }
  EXPECT_NE(NewVisitorPluginOptionsByType("virtual_net"), nullptr);
  EXPECT_EQ(NewVisitorPluginOptionsByType("socks5"), nullptr);
}

// A copy owns its own typed entries, so changing the copy's proxy leaves the original unchanged,
// and equality compares entry contents.
TEST(TypedEntries, CopiesAreDeepAndComparable) {
  ClientConfig cfg;
  ASSERT_FALSE(LoadConfigure(R"({"proxies": [{"name": "a", "type": "tcp", "localPort": 1}]})", cfg, true));
  ClientConfig copy = cfg;
  EXPECT_EQ(copy, cfg);
  copy.proxies[0].GetBaseConfig().backend.localPort = 2;
  EXPECT_EQ(cfg.proxies[0].GetBaseConfig().backend.localPort, 1);
  EXPECT_NE(copy, cfg);
}

}  // namespace
}  // namespace orb::config
