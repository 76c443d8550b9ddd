// Validation of completed configurations: exact error and warning texts.
#include <gtest/gtest.h>

#include "config/load.hpp"
#include "config/validation.hpp"

namespace orb::config {
namespace {

// Shared tail of the name-format messages; expectations compare whole texts, so its spacing,
// including the doubled spaces after the commas, must match the validator byte for byte.
const std::string kNameFmt =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character "
    "(e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Shared tail of the DNS subdomain message, which the annotation checks append when a key's prefix
// part is malformed.
const std::string kSubdomainFmt =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// Loads and completes a document the way the runtime does.
ClientConfig completed(std::string_view text) {
  // A load or completion error fails the calling test but still returns the partly built
  // configuration, so the case goes on to report its validation mismatch too.
  ClientConfig cfg;
  auto err = LoadConfigure(text, cfg, true);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(cfg.common.Complete());
  // Common is completed before the lists, since each proxy takes the user from it and each visitor
  // takes the whole common section.
  for (auto& p : cfg.proxies) p.Complete(cfg.common.user);
  for (auto& v : cfg.visitors) v.Complete(cfg.common);
  return cfg;
}

// Maps a success to the empty string so each case can state no error as "" and gtest prints both
// texts on a mismatch.
std::string text(const Error& e) { return e ? e.message() : std::string(); }

// Common-section validation returns a warning and an error independently: a document can fail with
// no warning, pass with warnings, or do both at once.
TEST(ValidateClientCommonConfig, ErrorsAndWarnings) {
  struct Case {
    const char* doc;
    std::string err;
    std::string warning;
  };
  // Within webServer only one message appears, so port 70000 with a missing certFile reports only
  // the TLS problem. A heartbeatTimeout of -1 passes although it is below the interval of 30,
  // while 10 fails and an equal 30 passes. With TLS disabled each stray file gives its own warning
  // line; leaving enable unset gives none. Several errors appear in check order, not document
  // order: auth, then heartbeat, then protocol. For includes only the entry with the missing
  // directory is reported.
  const Case cases[] = {
      {"", "", ""},
      {"transport:\n  protocol: ws\n", "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]",
       ""},
      {"auth:\n  method: password\n", "invalid auth method, optional values are [token oidc]", ""},
      {"auth:\n  additionalScopes: [HeartBeats, Pings, Other]\n",
       "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]", ""},
      {"auth:\n  method: oidc\n  token: t\n  tokenSource: {type: file, file: {path: /x}}\n",
       "cannot specify both auth.token and auth.tokenSource", ""},
      {"auth:\n  method: oidc\n  tokenSource: {type: env}\n",
       "invalid auth.tokenSource: unsupported value source type: env (only 'file' is supported)", ""},
      {"log:\n  level: INFO\n", "invalid log level, optional values are [trace debug info warn error]", ""},
      {"webServer:\n  port: 70000\n", "webServer.port: port number 70000 must be in the range 0..65535", ""},
      {"webServer:\n  port: -1\n", "webServer.port: port number -1 must be in the range 0..65535", ""},
      {"webServer:\n  port: 70000\n  tls: {keyFile: k}\n", "tls.certFile must be specified when tls is enabled", ""},
      {"webServer:\n  tls: {certFile: c}\n", "tls.keyFile must be specified when tls is enabled", ""},
      {"webServer:\n  port: 7400\n  tls: {certFile: c, keyFile: k}\n", "", ""},
      {"transport:\n  heartbeatInterval: 30\n  heartbeatTimeout: 10\n",
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval", ""},
      {"transport:\n  heartbeatInterval: 30\n  heartbeatTimeout: -1\n", "", ""},
      {"transport:\n  heartbeatInterval: 30\n  heartbeatTimeout: 30\n", "", ""},
      {"transport:\n  tls:\n    enable: false\n    trustedCaFile: ca.pem\n", "",
       "transport.tls.trustedCaFile is invalid when transport.tls.enable is false"},
      {"transport:\n  tls: {enable: false, certFile: c, keyFile: k, trustedCaFile: ca}\n", "",
       "transport.tls.certFile is invalid when transport.tls.enable is false\n"
       "transport.tls.keyFile is invalid when transport.tls.enable is false\n"
       "transport.tls.trustedCaFile is invalid when transport.tls.enable is false"},
      {"transport:\n  tls: {trustedCaFile: ca}\n", "", ""},
      // Independent failures are joined in check order.
      {"transport:\n  protocol: ws\nlog:\n  level: verbose\n",
       "invalid log level, optional values are [trace debug info warn error]\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]",
       ""},
      {"auth: {method: x}\ntransport:\n  protocol: ws\n  heartbeatInterval: 9\n  heartbeatTimeout: 3\n"
       "  tls: {enable: false, keyFile: k}\n",
       "invalid auth method, optional values are [token oidc]\n"
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]",
       "transport.tls.keyFile is invalid when transport.tls.enable is false"},
      {"includes: [/nonexistent-dir-for-test/a.toml, /tmp/b.toml]\n",
       "include: directory of /nonexistent-dir-for-test/a.toml not exist", ""},
  };
  // Each case loads a fresh configuration, so nothing carries between cases; SCOPED_TRACE tags any
  // failure with the document text.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto cfg = completed(tc.doc);
    // The pair comes back warning first, error second.
    auto [warning, err] = ValidateClientCommonConfig(cfg.common);
    EXPECT_EQ(text(err), tc.err);
    EXPECT_EQ(text(warning), tc.warning);
  }
}

// Each expected proxy error carries a "proxy <name>: " prefix; with no common section passed, the
// name appears without any user prefix.
TEST(ValidateProxy, Errors) {
  struct Case {
    const char* doc;
    std::string err;
  };
  // An empty name leaves the prefix as "proxy : ". An out-of-range localPort is reported with
  // localPort named twice, yet the same port passes once a plugin is set. http, https and tcpmux
  // need a subdomain or custom domain; tcpmux then also needs a multiplexer, and an unset one
  // shows as an empty value after the colon. Address-forwarding plugins require localAddr,
  // static_file needs localPath and unix_domain_socket needs unixPath. In the last case the
  // protocol-version error is reported even though localPort and the domains are also wrong.
  const Case cases[] = {
      {"{type: tcp, name: a, localPort: 22}", ""},
      {"{type: tcp, name: '', localPort: 22}", "proxy : name should not be empty"},
      {"{type: tcp, name: a, localPort: 70000}",
       "proxy a: localPort: localPort: port number 70000 must be in the range 0..65535"},
      {"{type: tcp, name: a, localPort: 70000, plugin: {type: socks5}}", ""},
      {"{type: tcp, name: a, transport: {proxyProtocolVersion: v3}}", "proxy a: not support proxy protocol version: v3"},
      {"{type: tcp, name: a, transport: {bandwidthLimitMode: both}}",
       "proxy a: bandwidth limit mode should be client or server"},
      {"{type: tcp, name: a, healthCheck: {type: udp}}", "proxy a: not support health check type: udp"},
      {"{type: tcp, name: a, healthCheck: {type: http}}", "proxy a: health check path should not be empty"},
      {"{type: tcp, name: a, healthCheck: {type: http, path: /h}}", ""},
      {"{type: http, name: a}", "proxy a: subdomain and custom domains should not be both empty"},
      {"{type: https, name: a}", "proxy a: subdomain and custom domains should not be both empty"},
      {"{type: http, name: a, subdomain: a}", ""},
      {"{type: https, name: a, customDomains: [a.example.com]}", ""},
      {"{type: tcpmux, name: a}", "proxy a: subdomain and custom domains should not be both empty"},
      {"{type: tcpmux, name: a, subdomain: a}", "proxy a: not support multiplexer: "},
      {"{type: tcpmux, name: a, subdomain: a, multiplexer: httpconnect}", ""},
      {"{type: udp, name: a}", ""},
      {"{type: stcp, name: a}", ""},
      {"{type: xtcp, name: a}", ""},
      {"{type: sudp, name: a}", ""},
      {"{type: http, name: a, subdomain: a, plugin: {type: http2https}}", "proxy a: plugin http2https: localAddr is required"},
      {"{type: http, name: a, subdomain: a, plugin: {type: https2http}}", "proxy a: plugin https2http: localAddr is required"},
      {"{type: http, name: a, subdomain: a, plugin: {type: https2https}}",
       "proxy a: plugin https2https: localAddr is required"},
      {"{type: tcp, name: a, plugin: {type: tls2raw}}", "proxy a: plugin tls2raw: localAddr is required"},
      {"{type: tcp, name: a, plugin: {type: static_file}}", "proxy a: plugin static_file: localPath is required"},
      {"{type: tcp, name: a, plugin: {type: unix_domain_socket}}",
       "proxy a: plugin unix_domain_socket: unixPath is required"},
      {"{type: tcp, name: a, plugin: {type: http_proxy}}", ""},
      {"{type: tcp, name: a, plugin: {type: http2http}}", ""},
      {"{type: tcp, name: a, plugin: {type: virtual_net}}", ""},
      // The first failing check wins.
      {"{type: http, name: a, localPort: 70000, transport: {proxyProtocolVersion: v3}}",
       "proxy a: not support proxy protocol version: v3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    // Each flow mapping becomes the single item of a YAML proxies list.
    auto cfg = completed(std::string("proxies:\n  - ") + tc.doc + "\n");
    auto [warning, err] = ValidateAllClientConfig(nullptr, cfg.proxies, cfg.visitors);
    EXPECT_EQ(text(err), tc.err);
    // None of these proxy cases yields a warning.
    EXPECT_FALSE(warning);
  }
}

// Passing the common section makes the proxy's name carry the configured user, so "ssh" is
// reported as "alice.ssh".
TEST(ValidateProxy, NameCarriesUserPrefix) {
  auto cfg = completed("user: alice\nproxies:\n  - {type: tcp, name: ssh, localPort: 70000}\n");
  auto [warning, err] = ValidateAllClientConfig(&cfg.common, cfg.proxies, cfg.visitors);
  EXPECT_EQ(text(err), "proxy alice.ssh: localPort: localPort: port number 70000 must be in the range 0..65535");
}

// The user prefix must not turn a missing name into "alice." that passes.
TEST(ValidateAll, MissingNamesAreReportedWithAUserPrefix) {
  struct Case {
    const char* doc;
    const char* err;
  };
  // An absent name is reported with no user prefix at all, for proxies and visitors alike. A named
  // visitor gets its own user's prefix, alice.v, even when serverUser names a different user.
  const Case cases[] = {
      {"proxies:\n  - {type: tcp, localPort: 22}\n", "proxy : name should not be empty"},
      {"visitors:\n  - {type: stcp, serverName: s, bindPort: 1}\n", "visitor : name is required"},
      {"visitors:\n  - {type: stcp, name: v, bindPort: 1}\n", "visitor alice.v: server name is required"},
      {"visitors:\n  - {type: stcp, name: v, serverUser: carol, bindPort: 1}\n",
       "visitor alice.v: server name is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    // The user line is prepended so every case runs with user alice.
    auto cfg = completed(std::string("user: alice\n") + tc.doc);
    auto [warning, err] = ValidateAllClientConfig(&cfg.common, cfg.proxies, cfg.visitors);
    EXPECT_EQ(text(err), tc.err);
  }
}

TEST(ValidateVisitor, Errors) {
  struct Case {
    const char* doc;
    std::string err;
  };
  // An absent bindPort fails with "bind port is required" while an explicit -1 passes. For xtcp an
  // absent protocol and kcp pass, and other values such as udp fail.
  const Case cases[] = {
      {"{type: stcp, name: v, serverName: s, bindPort: 9000}", ""},
      {"{type: stcp, name: v, serverName: s, bindPort: -1}", ""},
      {"{type: sudp, name: v, serverName: s, bindPort: 9000}", ""},
      {"{type: stcp, name: v, serverName: s}", "visitor v: bind port is required"},
      {"{type: stcp, name: v, bindPort: 1}", "visitor v: server name is required"},
      {"{type: xtcp, name: v, serverName: s, bindPort: 1}", ""},
      {"{type: xtcp, name: v, serverName: s, bindPort: 1, protocol: kcp}", ""},
      {"{type: xtcp, name: v, serverName: s, bindPort: 1, protocol: udp}", "visitor v: protocol should be kcp or quic"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto cfg = completed(std::string("visitors:\n  - ") + tc.doc + "\n");
    auto [warning, err] = ValidateAllClientConfig(nullptr, cfg.proxies, cfg.visitors);
    EXPECT_EQ(text(err), tc.err);
  }

  // Called directly, ValidateVisitorConfigurer returns bare messages without the "visitor <name>:
  // " prefix, and checks the name before the server name.
  STCPVisitorConfig v;
  EXPECT_EQ(text(ValidateVisitorConfigurer(v)), "name is required");
  v.name = "v";
  EXPECT_EQ(text(ValidateVisitorConfigurer(v)), "server name is required");
}

// A common-section error is returned alone: the http proxy lacking a subdomain is not reported,
// yet the TLS warning from the same common section still comes back.
TEST(ValidateAll, CommonErrorStopsBeforeListsAndKeepsWarning) {
  auto cfg = completed(
      "transport:\n  protocol: ws\n  tls: {enable: false, certFile: c}\nproxies:\n  - {type: http, name: a}\n");
  auto [warning, err] = ValidateAllClientConfig(&cfg.common, cfg.proxies, cfg.visitors);
  EXPECT_EQ(text(err), "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]");
  EXPECT_EQ(text(warning), "transport.tls.certFile is invalid when transport.tls.enable is false");

  // With only a warning in common, validation goes on to the visitor list and returns the
  // visitor's error together with that warning.
  auto ok = completed("transport:\n  tls: {enable: false, certFile: c}\nvisitors:\n  - {type: stcp, name: v, serverName: s}\n");
  auto [w2, e2] = ValidateAllClientConfig(&ok.common, ok.proxies, ok.visitors);
  EXPECT_EQ(text(e2), "visitor v: bind port is required");
  EXPECT_EQ(text(w2), "transport.tls.certFile is invalid when transport.tls.enable is false");
}

TEST(ValidateAnnotations, QualifiedNamesAndSize) {
  struct Case {
    std::map<std::string, std::string> annotations;
    std::string err;
  };
  // The size counts every key's and value's length: "k" plus 262143 characters is 262144 and
  // passes, "k" plus 262144 is 262145 and fails, and "-a", "x", "k" and 262144 characters total
  // 262148. A key with two slashes fails as a whole, an empty name part gives two joined messages,
  // and the name part may hold at most 63 characters and the prefix at most 253. Keys are checked
  // in the map's sorted order, and the size error comes after any key errors.
  const Case cases[] = {
      {{}, ""},
      {{{"owner", "ops"}}, ""},
      {{{"Example.COM/MyName", "x"}}, ""},
      {{{"a/b/c", "x"}},
       "annotation key a/b/c is invalid: a qualified name " + kNameFmt +
           " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"},
      {{{"/name", "x"}}, "annotation key /name is invalid: prefix part must be non-empty"},
      {{{"bad_prefix!/name", "x"}}, "annotation key bad_prefix!/name is invalid: prefix part " + kSubdomainFmt},
      {{{"example.com/", "x"}},
       "annotation key example.com/ is invalid: name part must be non-empty\n"
       "annotation key example.com/ is invalid: name part " +
           kNameFmt},
      {{{std::string(64, 'a'), "x"}},
       "annotation key " + std::string(64, 'a') + " is invalid: name part must be no more than 63 characters"},
      {{{"-lead", "x"}}, "annotation key -lead is invalid: name part " + kNameFmt},
      {{{std::string(254, 'a') + "/n", "x"}},
       "annotation key " + std::string(254, 'a') + "/n is invalid: prefix part must be no more than 253 characters"},
      // Several bad keys and an oversized total join into one error.
      {{{"-a", "x"}, {"k", std::string(262144, 'v')}},
       "annotation key -a is invalid: name part " + kNameFmt + "\nannotations size 262148 is larger than limit 262144"},
      {{{"k", std::string(262143, 'v')}}, ""},
      {{{"k", std::string(262144, 'v')}}, "annotations size 262145 is larger than limit 262144"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(text(ValidateAnnotations(tc.annotations)), tc.err);
  }
}

// The range is inclusive at both ends, and the field name given becomes the prefix of the message.
TEST(ValidatePort, Range) {
  EXPECT_EQ(text(ValidatePort(0, "p")), "");
  EXPECT_EQ(text(ValidatePort(65535, "p")), "");
  EXPECT_EQ(text(ValidatePort(65536, "remotePort")), "remotePort: port number 65536 must be in the range 0..65535");
}

}  // namespace
}  // namespace orb::config
