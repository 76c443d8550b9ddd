// Loading text in the three formats into records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.hpp"
#include "core/json.hpp"
#include "test_util.hpp"

namespace orb::config {
namespace {

using testing::read_fixture;

// Each fixture is loaded strictly (the third argument) in all three formats; on a mismatch both
// records are printed as JSON so they can be compared.
TEST(LoadConfigure, SameContentInEveryFormatGivesEqualRecords) {
  for (const char* base : {"rich", "minimal"}) {
    SCOPED_TRACE(base);
    ClientConfig from_toml, from_yaml, from_json;
    std::string b(base);
    auto e1 = LoadConfigure(read_fixture(b + ".toml"), from_toml, true);
    auto e2 = LoadConfigure(read_fixture(b + ".yaml"), from_yaml, true);
    auto e3 = LoadConfigure(read_fixture(b + ".json"), from_json, true);
    ASSERT_FALSE(e1) << e1.message();
    ASSERT_FALSE(e2) << e2.message();
    ASSERT_FALSE(e3) << e3.message();
    EXPECT_EQ(from_toml, from_yaml) << json::encode(from_toml) << "\n" << json::encode(from_yaml);
    EXPECT_EQ(from_toml, from_json) << json::encode(from_toml) << "\n" << json::encode(from_json);
  }
}

// Reads one field from each nested section and one entry for each of the eight proxy kinds, in
// file order.
TEST(LoadConfigure, RichFixtureFillsEveryKind) {
  ClientConfig cfg;
  ASSERT_FALSE(LoadConfigure(read_fixture("rich.toml"), cfg, true));
  const auto& c = cfg.common;
  EXPECT_EQ(c.version, "v1");
  // All three of these are true after Complete on an empty record (see records_test), so false
  // here shows that the file's value was kept.
  EXPECT_EQ(c.loginFailExit, false);
  EXPECT_EQ(c.transport.tcpMux, false);
  EXPECT_EQ(c.transport.tls.disableCustomTLSFirstByte, false);
  EXPECT_EQ(c.transport.tls.tls.serverName, "tunnel.example.com");
  EXPECT_EQ(c.auth.oidc.additionalEndpointParams.at("audience"), "x");
  EXPECT_EQ(c.featureGates.at("VirtualNet"), true);
  ASSERT_EQ(cfg.proxies.size(), 8u);
  const char* kinds[] = {"tcp", "http", "tcpmux", "https", "udp", "stcp", "xtcp", "sudp"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(cfg.proxies[i].type, kinds[i]);
  // 1.5MB is 1.5 × 1048576 = 1572864 bytes, matching how BandwidthQuantity parses text.
  EXPECT_EQ(cfg.proxies[0].GetBaseConfig().transport.bandwidthLimit.Bytes(), 1572864);
  EXPECT_EQ(cfg.proxies[1].As<HTTPProxyConfig>()->requestHeaders.set.at("x-from"), "tunnel");
  EXPECT_EQ(cfg.proxies[1].GetBaseConfig().healthCheck.httpHeaders.at(0).name, "Host");
  EXPECT_EQ(cfg.proxies[3].GetBaseConfig().backend.plugin.As<HTTPS2HTTPPluginOptions>()->requestHeaders.set.at("x-a"),
            "b");
  EXPECT_TRUE(cfg.proxies[6].As<XTCPProxyConfig>()->natTraversal->disableAssistedAddrs);
  ASSERT_EQ(cfg.visitors.size(), 3u);
  auto* x = cfg.visitors[1].As<XTCPVisitorConfig>();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->bindPort, -1);
  EXPECT_TRUE(x->keepTunnelOpen);
  EXPECT_EQ(x->plugin.As<VirtualNetVisitorPluginOptions>()->destinationIP, "100.86.0.2");
  EXPECT_TRUE(cfg.visitors[2].GetBaseConfig().transport.useCompression);
}

// Encoding a loaded record and loading it back strictly must succeed, so the encoder emits no key
// that strict decoding rejects.
TEST(LoadConfigure, WrittenOutRecordsLoadBackEqual) {
  ClientConfig cfg;
  ASSERT_FALSE(LoadConfigure(read_fixture("rich.yaml"), cfg, true));
  auto text = json::encode(cfg);
  ClientConfig again;
  auto err = LoadConfigure(text, again, true);
  ASSERT_FALSE(err) << err.message() << "\n" << text;
  EXPECT_EQ(again, cfg);
}

// Empty, whitespace-only and comment-only input load as an empty record without error, and leading
// whitespace does not hide JSON.
TEST(LoadConfigure, FormatDetection) {
  struct Case {
    const char* text;
    const char* serverAddr;
  };
  const Case cases[] = {
      {"", ""},
      {"   \n", ""},
      {"\n\t  {\"serverAddr\": \"j\"}", "j"},
      {"{\"serverAddr\": \"first\"} {\"serverAddr\": \"second\"} trailing", "first"},
      {"serverAddr = \"t\"", "t"},
      {"serverAddr: y1", "y1"},
      {"---\nserverAddr: doc\n", "doc"},
      {"---\nserverAddr: one\n---\nserverAddr: two\n", "one"},
      {"# only a comment\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ClientConfig cfg;
    auto err = LoadConfigure(tc.text, cfg, true);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(cfg.common.serverAddr, tc.serverAddr);
  }
}

// In strict mode the error names the unknown key and, when it is nested, the section holding it;
// lenient mode ignores the key.
TEST(LoadConfigure, StrictModeNamesUnknownKeys) {
  struct Case {
    const char* text;
    bool strict;
    const char* want;  // nullptr: loads
  };
  const Case cases[] = {
      {"serverAdr = \"x\"", true, "json: unknown field \"serverAdr\""},
      {"serverAdr: x", true, "json: unknown field \"serverAdr\""},
      {"{\"serverAdr\": \"x\"}", true, "json: unknown field \"serverAdr\""},
      {"serverAdr: x", false, nullptr},
      {"[transport]\nprotocl = \"tcp\"", true, "json: unknown field \"protocl\" in \"transport\""},
      {"log:\n  level: debug\n  colour: false\n", true, "json: unknown field \"colour\" in \"log\""},
      // Dot keys at the top level of YAML are templates, never configuration.
      {".common: &c {localPort: 22}\nserverAddr: x\n", true, nullptr},
      {"proxies:\n  - name: a\n    type: tcp\n    .extra: 1\n", true,
       "unmarshal ProxyConfig error: json: unknown field \".extra\""},
      // Keys match ignoring letter case.
      {"ServerAddr = \"x\"\n[TRANSPORT]\nPROTOCOL = \"kcp\"", true, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ClientConfig cfg;
    auto err = LoadConfigure(tc.text, cfg, tc.strict);
    if (tc.want) EXPECT_EQ(err.message(), tc.want);
    else EXPECT_FALSE(err) << err.message();
  }
}

// Values are not converted between kinds: the string "7000" and the number 1.5 are both rejected
// for an int64 field, and the message gives the field's full path.
TEST(LoadConfigure, BadInputsFailWithClearErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"serverPort = \"7000\"", "json: cannot unmarshal string into field \"serverPort\" of type int64"},
      {"serverPort: 1.5", "json: cannot unmarshal number into field \"serverPort\" of type int64"},
      {"transport:\n  tcpMux: maybe\n", "json: cannot unmarshal string into field \"transport.tcpMux\" of type bool"},
      {"{\"start\": \"ssh\"}", "json: cannot unmarshal string into field \"start\" of type array"},
      {"serverAddr: [unclosed", "error converting YAML to JSON: yaml: line 1: end of sequence flow not found"},
      {"{\"serverAddr\": ", "invalid JSON: incomplete JSON"},
      {"[1, 2]", "json: cannot unmarshal array into value of type object"},
      {"- a\n- b\n", "json: cannot unmarshal array into value of type object"},
      {"just text", "json: cannot unmarshal string into value of type object"},
      {"serverAddr: *nope\n", "error converting YAML to JSON: yaml: line 1: the referenced anchor is not defined"},
      {"a: &x [1]\n*x : 2\n", "error converting YAML to JSON: yaml: invalid map key: only scalar keys are supported"},
      {"proxies: [{type: tcp, name: a, <<: [1]}]",
       "error converting YAML to JSON: yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    ClientConfig cfg;
    auto err = LoadConfigure(tc.text, cfg, true);
    EXPECT_EQ(err.message(), tc.want);
  }
}

// Ten anchored strings, then `levels` levels that each alias the one below
// ten times: a few hundred bytes that expand to 10^(levels+1) strings.
std::string alias_bomb(int levels) {
  // Level 0 anchors ten literal strings as a0.
  std::string t = "a0: &a0 [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\"]\n";
  for (int l = 1; l <= levels; ++l) {
    const std::string below = "*a" + std::to_string(l - 1);
    // Level l is ten aliases of level l-1, so it expands to 10^(l+1) strings; at six levels, a6
    // alone is 10^7.
    t += "a" + std::to_string(l) + ": &a" + std::to_string(l) + " [" + below;
    for (int i = 1; i < 10; ++i) t += "," + below;
    t += "]\n";
  }
  return t;
}

// Every size here is far past the 100000-node limit on expanded aliases, so each one fails with
// the same message and does not try to build the data.
TEST(YAMLToJSON, AliasExpansionIsBounded) {
  // Six levels once took 630 MB; seven ended the process with bad_alloc.
  for (int levels : {6, 7, 12}) {
    const auto text = alias_bomb(levels);
    SCOPED_TRACE(text);
    ClientConfig cfg;
    EXPECT_EQ(LoadConfigure(text, cfg, true).message(),
              "error converting YAML to JSON: yaml: document expands aliases into more than 100000 nodes");
  }

  // Ordinary reuse still loads: one proxy template merged into many proxies.
  std::string text = "serverAddr: example.com\ntpl: &tpl {type: tcp, localIP: 127.0.0.1, transport: {useEncryption: true, useCompression: true}}\nproxies:\n";
  // Each entry merges the small template, so 200 entries expand to a few thousand nodes, well
  // under the limit.
  for (int i = 0; i < 200; ++i) text += "  - {<<: *tpl, name: p" + std::to_string(i) + ", localPort: " + std::to_string(1000 + i) + "}\n";
  // yaml_to_json is the converter alone, without decoding into a record.
  auto v = detail::yaml_to_json(text);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->at("proxies").as_array().size(), 200u);
  // The last entry still carries localIP taken from the template.
  EXPECT_EQ(v->at("proxies").as_array()[199].at("localIP"), "127.0.0.1");
}

// Bare scalars follow YAML 1.1 rules: yes and Off are booleans, ~ and an empty value are null, and
// a leading 0 means octal (017 = 15).
TEST(YAMLToJSON, ScalarsResolveTheYAML11Way) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"a: yes", R"({"a":true})"},
      {"a: Off", R"({"a":false})"},
      {"a: 'yes'", R"({"a":"yes"})"},
      {"a: ~", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: 'null'", R"({"a":"null"})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 017", R"({"a":15})"},
      {"a: 0b101", R"({"a":5})"},
      {"a: 1_000", R"({"a":1000})"},
      {"a: -42", R"({"a":-42})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: 1.5e3", R"({"a":1.5E3})"},
      {"a: 08", R"({"a":8E0})"},
      {"a: !!str 12", R"({"a":"12"})"},
      {"a: \"12\"", R"({"a":"12"})"},
      {"a: |\n  x\n  y\n", R"({"a":"x\ny\n"})"},
      {"a: 1.2.3.4", R"({"a":"1.2.3.4"})"},
      {"a: 10MB", R"({"a":"10MB"})"},
      {"1: x", R"({"1":"x"})"},
      {"base: &b {p: 1, q: 2}\nm:\n  <<: *b\n  q: 3\n", R"({"base":{"p":1,"q":2},"m":{"p":1,"q":3}})"},
      {"- 1\n- [2]\n", R"([1,[2]])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto v = detail::yaml_to_json(tc.yaml);
    ASSERT_TRUE(v) << v.error().message();
    auto want = json::parse(tc.json);
    ASSERT_TRUE(want);
    EXPECT_EQ(*v, *want) << json::encode(*v);
  }
  // An infinite float has no JSON form, so conversion fails.
  auto inf = detail::yaml_to_json("a: .inf");
  EXPECT_EQ(inf.error().message(), "json: unsupported value: +Inf");
}

// TOML integers, floats, booleans, arrays and tables keep their kinds, while a local date becomes
// the string "1979-05-27".
TEST(TOMLToJSON, ValuesKeepTheirKinds) {
  auto v = detail::toml_to_json("i = 7\nf = 1.5\nb = true\ns = \"x\"\na = [1, 2]\nd = 1979-05-27\n[t]\nk = \"v\"\n");
  ASSERT_TRUE(v) << v.error().message();
  auto want = json::parse(R"({"i":7,"f":1.5,"b":true,"s":"x","a":[1,2],"d":"1979-05-27","t":{"k":"v"}})");
  EXPECT_EQ(*v, *want) << json::encode(*v);
  // NaN is rejected just as infinity is for YAML.
  auto nan = detail::toml_to_json("f = nan");
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace orb::config

namespace orb::config {
namespace {

// The strict flag is process-wide: a lenient load running at the same time
// must not let a strict load accept a stray key, nor the other way round.
TEST(LoadConfigure, ConcurrentLoadsKeepTheirOwnStrictness) {
  // customDomains is not a tcp proxy field, so a strict load of this document fails and a lenient
  // one succeeds.
  const char* doc = R"({"proxies": [{"name": "a", "type": "tcp", "customDomains": ["x"]}]})";
  std::atomic<int> wrong{0};
  auto worker = [&](bool strict) {
    for (int i = 0; i < 300; ++i) {
      ClientConfig cfg;
      bool failed = static_cast<bool>(LoadConfigure(doc, cfg, strict));
      // Counts every result that went the wrong way for its thread's mode.
      if (failed != strict) ++wrong;
    }
  };
  // The two threads run 300 strict and 300 lenient loads at the same time; a mode leaking between
  // them would make the count nonzero.
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orb::config
