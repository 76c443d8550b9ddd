// The runtime's pure parts: log lines, the sanitiser, tunnel and node
// states, the status monitor's transitions, node names, the remote-text
// pipeline's refusals, where a remote log may go, and the endpoint settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/services.hpp"
#include "runtime/settings.hpp"
#include "runtime/status.hpp"

namespace orb::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 13:05:09 UTC; the tests run with TZ=UTC.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 - 1700000000 % 86400) + 13h +
                                                        5min + 9s);

// Gives every test a UTC clock, so that kAt is formatted as 13:05:09 whatever zone the machine
// uses.
class Utc : public ::testing::Environment {
 public:
  // The overwrite flag of 1 replaces any TZ inherited from the shell, and tzset makes the C
  // library reread it so that later local-time conversions use UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registering at namespace scope happens during static initialisation, before RUN_ALL_TESTS calls
// SetUp. The pointer is kept only to force the call, and gtest owns the environment object.
[[maybe_unused]] const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new Utc);

// The cases show that a level comes from the state (sync-error, degraded and warning give WARN,
// error gives ERROR, the rest INFO). Under an online state, some line texts are raised to WARN, as
// the offline, reconnecting and error lines show. A line that already starts with a level tag
// keeps it instead of getting a second one. Every line, including an empty one, gets its own
// stamp.
TEST(DesktopLog, LevelsAndStamps) {
  struct Case {
    const char* state;
    std::string text;
    std::string want;
  } cases[] = {
      {"online", "[节点 a] [隧道 b] 已离线\n全部隧道在线（1 条）",
       "[13:05:09] [WARN] [节点 a] [隧道 b] 已离线\n[13:05:09] [INFO] 全部隧道在线（1 条）"},
      {"configured", "配置已同步", "[13:05:09] [INFO] 配置已同步"},
      {"sync-error", "anything", "[13:05:09] [WARN] anything"},
      {"degraded", "x", "[13:05:09] [WARN] x"},
      {"warning", "x", "[13:05:09] [WARN] x"},
      {"error", "同步失败", "[13:05:09] [ERROR] 同步失败"},
      {"online", "服务重连中", "[13:05:09] [WARN] 服务重连中"},
      {"online", "错误 / 异常", "[13:05:09] [WARN] 错误 / 异常"},
      {"connected", "[INFO] 失败 but tagged", "[13:05:09] [INFO] 失败 but tagged"},
      {"sync-error", "[ERROR] kept", "[13:05:09] [ERROR] kept"},
      {"online", "a\n\nb", "[13:05:09] [INFO] a\n[13:05:09] [INFO] \n[13:05:09] [INFO] b"},
  };
  // Streaming c.text names the failing input, because the cases share one loop.
  for (const auto& c : cases) EXPECT_EQ(formatDesktopLog(c.state, c.text, kAt), c.want) << c.text;
}

// A message in the exact form "bootstrap config service error (CODE): reason" is rewritten. A
// known code gets its fixed text and an unknown code keeps the reason. Without the colon
// separator, or with anything before the phrase, the message is left unchanged.
TEST(Sanitiser, PasswordAndKnownCodes) {
  struct Case {
    std::string in, password, want;
  } cases[] = {
      {"bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): wrong pw hunter2", "hunter2",
       "远程配置服务错误 [RIZU_CONFIG_AUTH_FAILED]：客户端账号或密码错误，请重新输入"},
      {"bootstrap config service error (RIZU_CONFIG_NO_TUNNELS): none", "",
       "远程配置服务错误 [RIZU_CONFIG_NO_TUNNELS]：当前账号暂无可用隧道，请先在控制台创建隧道"},
      {"bootstrap config service error (E42): the reason", "pw", "远程配置服务错误 [E42]：the reason"},
      {"bootstrap config service error (E42) no separator", "pw", "bootstrap config service error (E42) no separator"},
      {"parsing failed: token = \"hunter2\", hunter2 again", "hunter2",
       "parsing failed: token = \"[redacted]\", [redacted] again"},
      // The password may itself look like the code.
      {"bootstrap config service error (pw): m", "pw", "远程配置服务错误 [[redacted]]：m"},
      {"prefix bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): m", "",
       "prefix bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): m"},
  };
  // The password is replaced by [redacted] everywhere, including inside the code brackets. An
  // empty password redacts nothing.
  for (const auto& c : cases) EXPECT_EQ(sanitize(make_error(c.in), c.password).message(), c.want) << c.in;

  // A known code anywhere in a wrapped fetch error is found; unknown ones are not.
  auto wrapped = errorf("fetch: %w", make_error("bootstrap config service error (RIZU_CONFIG_RATE_LIMITED): slow"));
  EXPECT_EQ(knownCodeTextOf(wrapped), "登录尝试过多，请稍后再试");
  EXPECT_EQ(knownCodeTextOf(make_error("bootstrap config service error (OTHER): x")), std::nullopt);
  // The code appears here only after an HTTP status and not in parentheses, so it is not
  // recognised.
  EXPECT_EQ(knownCodeTextOf(make_error("bootstrap config service returned HTTP 429: RIZU_CONFIG_RATE_LIMITED")),
            std::nullopt);
}

// "running" is online whatever the reconnecting flag. "closed" and "check failed" are offline, or
// connecting while the node reconnects. Every other phase, the empty one included, counts as
// connecting.
TEST(TunnelState, FromPhaseAndReconnecting) {
  struct Case {
    const char* phase;
    bool reconnecting;
    std::string_view want;
  } cases[] = {
      {"running", false, kTunnelOnline},       {"running", true, kTunnelOnline},
      {"closed", false, kTunnelOffline},       {"closed", true, kTunnelConnecting},
      {"check failed", false, kTunnelOffline}, {"check failed", true, kTunnelConnecting},
      {"new", false, kTunnelConnecting},       {"wait start", false, kTunnelConnecting},
      {"start error", false, kTunnelConnecting}, {"", false, kTunnelConnecting},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopTunnelState(c.phase, c.reconnecting), c.want) << c.phase;
}

// Three nodes: one with a running and a closed proxy plus a visitor, one
// with only a visitor, one whose proxies are all closed.
struct Picture {
  std::vector<NodeView> nodes{
      {"a:7000", false, {"u.web", "u.ssh"}, {"u.vis"}},
      {"节点-2", true, {}, {"u.v2"}},
      {"c:7000", false, {"u.db"}, {}},
  };
  // Only proxies have phases. Visitor names and any unknown name fall through to an empty
  // ProxyPhase.
  std::map<std::string, std::string> phases{{"u.web", "running"}, {"u.ssh", "closed"}, {"u.db", "closed"}};
  // The closure captures this, so the Picture must outlive the returned PhaseLookup, and later
  // edits to phases are seen by it.
  PhaseLookup lookup() const {
    return [this](const std::string& n) -> ProxyPhase {
      auto it = phases.find(n);
      return it == phases.end() ? ProxyPhase{} : ProxyPhase{it->second, ""};
    };
  }
};

// A node's count is proxies plus visitors, so a:7000 shows 3. A node with a running proxy reads
// 已连接, and one with only closed proxies reads 离线. Visitors get a fixed "not checkable" row instead
// of a phase.
TEST(ConnectionStatuses, RowsAndSummary) {
  Picture p;
  auto snap = desktopConnectionStatuses(p.nodes, p.lookup());
  std::vector<DesktopNodeStatus> nodes{{"a:7000", "已连接", 3}, {"节点-2", "未核验", 1}, {"c:7000", "离线", 1}};
  std::vector<DesktopTunnelStatus> tunnels{{"a:7000", "u.web", "在线"},
                                           {"a:7000", "u.ssh", "离线"},
                                           {"a:7000", "u.vis", "状态不可查（访客）"},
                                           {"节点-2", "u.v2", "状态不可查（访客）"},
                                           {"c:7000", "u.db", "离线"}};
  EXPECT_EQ(snap.nodes, nodes);
  EXPECT_EQ(snap.tunnels, tunnels);

  // The summary counts only proxies: u.web online, u.ssh and u.db offline, so 1/0/2, with one line
  // each and no visitor lines.
  auto s = desktopTunnelPhaseSummary(p.nodes, p.lookup());
  EXPECT_EQ(s.online, 1);
  EXPECT_EQ(s.connecting, 0);
  EXPECT_EQ(s.offline, 2);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"[节点 a:7000] [隧道 u.web] → 在线", "[节点 a:7000] [隧道 u.ssh] → 离线",
                                               "[节点 c:7000] [隧道 u.db] → 离线"}));
  // The total counts visitors too: 2 proxies plus 3 visitors give 5.
  EXPECT_EQ(desktopTunnelTotal(p.nodes), 5);
  // The signature joins the two given numbers with online, connecting and offline: 3, 5, 1, 0, 2.
  EXPECT_EQ(desktopStepSignature(3, 5, s), "configured|3|5|1|0|2");

  // A node reconnecting turns its closed proxies into "connecting".
  p.nodes[2].reconnecting = true;
  // Node c:7000's only proxy is closed, and with reconnecting set it reads connecting, so the node
  // row becomes 连接中.
  EXPECT_EQ(desktopConnectionStatuses(p.nodes, p.lookup()).nodes[2].State, "连接中");
}

// With zero tunnels, desktopConfiguredLog reports the wait with its interval argument. Otherwise
// it gives the counts plus each summary line on its own line, and the interval is not shown.
TEST(RecordTexts, IntervalInForce) {
  PhaseSummary s{1, 2, 3, {"l1", "l2"}};
  EXPECT_EQ(desktopConfiguredLog(2, 0, {}, 30), "当前暂无可用隧道：服务 2 个，30 秒后继续同步");
  EXPECT_EQ(desktopConfiguredLog(2, 6, s.lines, 10), "配置已同步：服务 2 个，隧道 6 条\nl1\nl2");
  EXPECT_EQ(desktopConfiguredLog(2, 6, {}, 10), "配置已同步：服务 2 个，隧道 6 条");
  // The synced text adds the summary's online/connecting/offline counts, here 1/2/3. With zero
  // tunnels it falls back to the waiting text.
  EXPECT_EQ(desktopSyncedLog(2, 6, s, 10), "配置同步正常：服务 2 个，隧道 6 条（在线 1 / 连接中 2 / 离线 3）");
  EXPECT_EQ(desktopSyncedLog(0, 0, s, 5), "当前暂无可用隧道：服务 0 个，5 秒后继续同步");
  // The reason and the interval are both embedded, the interval as the retry delay.
  EXPECT_EQ(desktopSyncErrorLog("账号认证失败", 600), "配置同步失败：账号认证失败，600 秒后自动重试");
}

// pass returns a record only when the picture differs from the previous pass. Lines describe
// per-proxy phase changes against the phases remembered from that pass.
TEST(StatusMonitor, TransitionsAndSignature) {
  std::vector<NodeView> nodes{{"n1", false, {"p1", "p2"}, {}}, {"n2", false, {"p3"}, {"v"}}};
  std::map<std::string, std::string> phase;
  // phase[n] inserts an empty string for an unseen name, so unset proxies read as connecting.
  PhaseLookup lookup = [&](const std::string& n) -> ProxyPhase { return {phase[n], ""}; };
  TransitionTracker t;

  // First observations: a record without transition lines.
  auto r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "configured");
  EXPECT_EQ(r->message, "服务正在连接或重连，暂无隧道在线");
  EXPECT_TRUE(r->lines.empty());
  // Identical inputs give the same picture, so pass returns an empty optional.
  EXPECT_FALSE(t.pass(nodes, lookup)) << "unchanged picture";

  phase["p1"] = phase["p3"] = "running";
  // Two of three running gives 2/3 and state "online". The lines follow node order, then proxy
  // order.
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "online");
  EXPECT_EQ(r->message, "2/3 条隧道在线，其余正在连接或重连");
  EXPECT_EQ(r->lines, (std::vector<std::string>{"[节点 n1] [隧道 p1] 已上线", "[节点 n2] [隧道 p3] 已上线"}));

  phase["p2"] = "running";
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "全部隧道在线（3 条）");

  // The phase does not stick: asked to, the monitor reports the same
  // picture again, without lines.
  t.forget_signature();
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "全部隧道在线（3 条）");
  EXPECT_TRUE(r->lines.empty());

  // n1 loses its server: its proxies are closed while it reconnects.
  nodes[0].reconnecting = true;
  phase["p1"] = phase["p2"] = "closed";
  // Closed while reconnecting reads connecting, and online→connecting yields a 服务重连中 line per
  // proxy.
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "1/3 条隧道在线，其余正在连接或重连");
  EXPECT_EQ(r->lines, (std::vector<std::string>{"[节点 n1] [隧道 p1] 服务重连中", "[节点 n1] [隧道 p2] 服务重连中"}));

  // Connected again but p2 stays closed: offline, a line only for the
  // online one going away... here p1 comes back and p2 (connecting ->
  // offline) gets no line.
  nodes[0].reconnecting = false;
  phase["p1"] = "running";
  // p1 going connecting→online gets 已上线. p2, now closed without reconnecting, goes
  // connecting→offline and gets no line.
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"[节点 n1] [隧道 p1] 已上线"}));

  phase["p3"] = "closed";
  // Online→offline is reported as 已离线.
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"[节点 n2] [隧道 p3] 已离线"}));

  nodes[1].reconnecting = true;
  // The phase is still closed, but the reconnecting flag turns offline into connecting, which is
  // again reported as reconnecting.
  r = t.pass(nodes, lookup);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"[节点 n2] [隧道 p3] 服务重连中"}));

  // Only visitors: nothing to watch, nothing emitted.
  TransitionTracker v;
  // With no proxies to watch, even the first pass returns nothing.
  EXPECT_FALSE(v.pass({{"n", false, {}, {"v1"}}}, lookup));
}

TEST(StatusMonitor, SameNameOnTwoNodes) {
  // The later node wins in the tables; the name counts twice in the list.
  std::vector<NodeView> nodes{{"n1", false, {"p"}, {}}, {"n2", true, {"p"}, {}}};
  PhaseLookup closed = [](const std::string&) -> ProxyPhase { return {"closed", ""}; };
  TransitionTracker t;
  // Both lookups give closed, and n2's flag makes its "p" connecting. With nothing online, the
  // state stays "configured".
  auto r = t.pass(nodes, closed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "configured");
}

// The address is trimmed, and one containing colons is bracketed. A blank address, or a null
// config, falls back to 节点- plus the index argument.
TEST(NodeName, FromServerAddress) {
  struct Case {
    const char* addr;
    int port;
    std::string want;
  } cases[] = {
      {"tunnel.example", 7000, "tunnel.example:7000"},
      {"  10.0.0.1 ", 443, "10.0.0.1:443"},
      {"::1", 7000, "[::1]:7000"},
      {"   ", 7000, "节点-3"},
      {"", 7000, "节点-3"},
  };
  for (const auto& c : cases) {
    config::ClientCommonConfig cfg;
    cfg.serverAddr = c.addr;
    cfg.serverPort = c.port;
    EXPECT_EQ(desktopNodeName(&cfg, 3), c.want) << c.addr;
  }
  EXPECT_EQ(desktopNodeName(nullptr, 1), "节点-1");
  // No serverAddr at all: the completed default.
  auto cfg = parseClientContent("user = \"x\"\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(desktopNodeName(&cfg->common, 1), "0.0.0.0:7000");
}

TEST(RemoteText, RefusedAndCompared) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"includes = [\"/etc/x.toml\"]\n", "bootstrap configuration must not contain includes"},
      {"[auth]\ntokenSource = { type = \"file\", file = { path = \"/etc/shadow\" } }\n",
       "bootstrap configuration must not read auth.tokenSource from a local file"},
      {"serverAddr = \"a\"\nbogus = 1\n", "bootstrap configuration parsing failed: "},
  };
  for (const auto& c : cases) {
    auto r = parseClientContent(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the prefix is compared, because parse failures append parser detail after it.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(serviceConfigsFromContents({}).error().message(), "bootstrap configuration is missing");

  auto a = serviceConfigsFromContents({"serverAddr = \"s\"\nuser = \"u\"\n[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n"
                                       "localPort = 22\nremotePort = 6000\n"});
  ASSERT_TRUE(a) << a.error().message();
  // Proxy names are prefixed with the user, so p under user u becomes u.p.
  EXPECT_EQ(a->front().proxies.front().GetBaseConfig().name, "u.p");
  auto b = *a;
  // A credential that is blank after trimming is an error, and b is then unchanged.
  EXPECT_EQ(applyBootstrapCredential(b, "  ").message(), "远程配置响应缺少运行凭据");
  // A falsy return means success, and the stored credential is trimmed.
  ASSERT_FALSE(applyBootstrapCredential(b, " cap ")) ;
  EXPECT_EQ(b.front().common.RuntimeCapability, "cap");
  // sameBootstrapConnections ignores the credential and the proxy lists, but a change to common
  // settings such as the log level breaks equality.
  EXPECT_TRUE(sameBootstrapConnections(*a, b)) << "the credential is not a connection setting";
  b.front().proxies.clear();
  EXPECT_TRUE(sameBootstrapConnections(*a, b)) << "lists are updated in place";
  b.front().common.log.level = "debug";
  EXPECT_FALSE(sameBootstrapConnections(*a, b));
  // Empty lists never compare equal, even to each other.
  EXPECT_FALSE(sameBootstrapConnections({}, {}));
  EXPECT_FALSE(sameBootstrapConnections(*a, {}));
}

// An absolute XDG_STATE_HOME gives <dir>/orbelund/log. A relative one is ignored in favour of
// HOME/.local/state.
TEST(RemoteLog, ConfinedToTheLogFolder) {
  // The pid keeps parallel runs apart, and remove_all clears a previous run's leftovers.
  auto dir = fs::temp_directory_path() / ("orb-rt-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::map<std::string, std::string> env{{"XDG_STATE_HOME", dir.string()}, {"HOME", "/nonexistent"}};
  const std::string folder = (dir / "orbelund" / "log").string();
  EXPECT_EQ(desktopLogFolder(env), folder);
  EXPECT_EQ(desktopLogFolder({{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}), "/h/.local/state/orbelund/log");
  struct Case {
    std::string to, output;
    bool refused;
  } cases[] = {
      {"", "console", false},
      {"console", "console", false},
      {"client.log", folder + "/client.log", false},
      {folder + "/x.log", folder + "/x.log", false},
      {"/etc/cron.d/x", "console", true},
      {"../x.log", "console", true},
      {"sub/x.log", "console", true},
      {folder + "/../x.log", "console", true},
      {"..", "console", true},
  };
  // Every target resolves to a value. A refusal falls back to console with refused set, instead of
  // failing, for paths outside the folder, in subfolders, or containing "..".
  for (const auto& c : cases) {
    config::LogConfig lc;
    lc.to = c.to;
    auto t = desktopLogTarget(lc, env);
    ASSERT_TRUE(t) << c.to;
    EXPECT_EQ(t->options.output, c.output) << c.to;
    EXPECT_EQ(static_cast<bool>(t->refused), c.refused) << c.to;
  }
  // Resolving targets created the folder with owner-only permissions.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link planted in the folder is not followed.
  fs::create_symlink("/tmp/elsewhere.log", folder + "/link.log");
  config::LogConfig lc;
  lc.to = "link.log";
  auto t = desktopLogTarget(lc, env);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->options.output, "console");
  EXPECT_TRUE(t->refused);
  lc.to = "console";
  lc.level = "loud";
  // The level is validated even for console output, and an unknown level gives no target at all.
  EXPECT_FALSE(desktopLogTarget(lc, env));
  fs::remove_all(dir);
}

// Environment variables override the settings file key by key, are trimmed, and count as unset
// when empty. URLs must be https, and the CA file must be readable and look like a certificate.
// Each error names its source.
TEST(Endpoint, EnvironmentFileAndDefault) {
  auto dir = fs::temp_directory_path() / ("orb-rt-ep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "orbelund");
  std::ofstream(dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir / "orbelund" / "local.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(dir / "not.pem") << "hello\n";
  const std::string ca = (dir / "ca.pem").string();
  auto write_settings = [&](const std::string& text) { std::ofstream(dir / "orbelund" / "settings.toml") << text; };
  std::map<std::string, std::string> base{{"XDG_CONFIG_HOME", dir.string()}};
  // Copies base and overlays extra, so each case starts from the same XDG_CONFIG_HOME.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto e = base;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };

  struct Case {
    const char* name;
    std::string settings;  // "-": no file
    std::map<std::string, std::string> env;
    std::string url, ca, err;  // err: prefix of the error text
  } cases[] = {
      {"built in", "-", {}, defaultBootstrapEndpoint(), "", ""},
      {"environment", "-", {{"ORBELUND_CONFIG_URL", " https://h:9/api/v1/rizu/config "}, {"ORBELUND_CONFIG_CA", ca}},
       "https://h:9/api/v1/rizu/config", ca, ""},
      {"empty variables count as unset", "-", {{"ORBELUND_CONFIG_URL", ""}, {"ORBELUND_CONFIG_CA", ""}},
       defaultBootstrapEndpoint(), "", ""},
      {"file", "config_url = \"https://f/p\"\nconfig_ca = \"local.pem\"\n", {}, "https://f/p",
       (dir / "orbelund" / "local.pem").string(), ""},
      {"environment wins, key by key", "config_url = \"https://f/p\"\nconfig_ca = \"local.pem\"\n",
       {{"ORBELUND_CONFIG_URL", "https://e/p"}}, "https://e/p", (dir / "orbelund" / "local.pem").string(), ""},
      {"plain http", "-", {{"ORBELUND_CONFIG_URL", "http://h/p"}}, "", "", "ORBELUND_CONFIG_URL: "},
      {"bad url in file", "config_url = \"ftp://x\"\n", {}, "", "", "settings file "},
      {"missing CA", "-", {{"ORBELUND_CONFIG_CA", (dir / "none.pem").string()}}, "", "",
       "ORBELUND_CONFIG_CA: cannot read CA file"},
      {"not a certificate", "-", {{"ORBELUND_CONFIG_CA", (dir / "not.pem").string()}}, "", "",
       "ORBELUND_CONFIG_CA: "},
      {"unknown key", "config_uri = \"https://f/p\"\n", {}, "", "", "settings file "},
      {"not a string", "config_url = 3\n", {}, "", "", "settings file "},
      {"broken file", "config_url = \n", {}, "", "", "settings file "},
  };
  for (const auto& c : cases) {
    // Removing the file each round keeps one case's settings out of the next.
    fs::remove(dir / "orbelund" / "settings.toml");
    if (c.settings != "-") write_settings(c.settings);
    auto r = ResolveEndpoint(with(c.env));
    // Error cases check only the message prefix, which identifies the source of the error.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->url, c.url) << c.name;
    EXPECT_EQ(r->ca_file, c.ca) << c.name;
  }
  // Without XDG_CONFIG_HOME, the path falls back to HOME/.config/orbelund/settings.toml.
  EXPECT_EQ(settingsFilePath({{"HOME", "/h"}}), "/h/.config/orbelund/settings.toml");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orb::runtime
