// The embedded page in the real WebKitGTK view (run under Xvfb): view
// states in, DOM out.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/linux/gtk_platform.hpp"
#include "desktop/resources.hpp"

namespace orb::desktop {
namespace {

namespace bj = boost::json;

// One window with the WebKit view, fake bindings that record each call, and helpers that run
// JavaScript in the page and spin the GTK loop until the answer comes back.
struct Page {
  GtkPlatform ui;
  // Each entry is the binding's name, a space and the raw argument text the page sent, for example
  // "desktopStop []".
  std::vector<std::string> calls;  // "name args"
  // Returned by the fake desktopSnapshot; set it before load(), since the page pulls the snapshot
  // once it has loaded.
  std::string snapshotJson = "{}";
  // When not empty, the fake desktopLogin fails with this text so the page's error display can be
  // checked.
  std::string loginError;
  // Makes desktopSnapshot fail, so the page keeps what was written into its HTML.
  bool snapshotFails = false;

  // `fakes`: every bound function records its call; otherwise the caller
  // binds them.
  explicit Page(bool fakes = true) {
    // Error is truthy on failure; a constructor cannot use ASSERT, so the failure is recorded and
    // the page is left without bindings.
    if (Error err = ui.createWindow()) {
      ADD_FAILURE() << err.message();
      return;
    }
    ui.setSize(1180, 780);
    // Without fakes the caller binds the functions, as UpdateDialogTest does with a real
    // Controller.
    if (!fakes) return;
    const char* names[] = {"desktopLogin",         "desktopStop",      "desktopLogout",       "desktopProbe",
                           "desktopDismissUpdate", "desktopUpdateNow", "desktopOpenDownload", "hideWindow"};
    for (const char* n : names) {
      std::string name = n;
      (void)ui.bind(name, [this, name](const std::string& args) -> Result<std::string> {
        calls.push_back(name + " " + args);
        if (name == "desktopLogin" && !loginError.empty()) return make_error(loginError);
        return std::string("null");
      });
    }
    (void)ui.bind("desktopSnapshot", [this](const std::string&) -> Result<std::string> {
      if (snapshotFails) return make_error("no snapshot");
      return snapshotJson;
    });
  }

  void load(const std::string& version = "v1.4.1") {
    // The same view is reused across tests, so counting loads first lets runUntil tell this load
    // from earlier ones.
    int before = ui.pagesLoaded();
    // preparePage writes the brand image and the version label into the embedded HTML;
    // VersionPlaceholderIsEscaped passes a version containing HTML characters.
    ui.setHtml(preparePage(embeddedUiHtml(), embeddedBrandPng(), version));
    // A failing ASSERT here returns only from load and skips settle.
    ASSERT_TRUE(ui.runUntil([&] { return ui.pagesLoaded() > before; }, 20000));
    settle();
  }

  // Lets pending promise callbacks and pushes run.
  void settle() {
    // Each evaluation is a full round trip through the script engine and the GTK loop with a
    // zero-delay timer, so three of them give queued timers, promise callbacks and dispatched
    // pushes a chance to run.
    for (int i = 0; i < 3; ++i) eval("new Promise(function (r) { setTimeout(function () { r(1); }, 0); })");
  }

  bj::value eval(const std::string& expr) {
    // The callback fills this from inside the GTK loop; runUntil spins the loop until it is set or
    // 10 s pass.
    std::optional<Result<std::string>> out;
    // Wrapping in JSON.stringify makes every answer JSON text, which is parsed below into a
    // boost::json value.
    ui.evaluate("JSON.stringify(" + expr + ")", [&](Result<std::string> r) { out = std::move(r); });
    if (!ui.runUntil([&] { return out.has_value(); }, 10000)) {
      ADD_FAILURE() << "script timed out: " << expr;
      return nullptr;
    }
    if (!out->ok()) {
      ADD_FAILURE() << expr << ": " << out->error().message();
      return nullptr;
    }
    // JSON.stringify of undefined gives undefined, which arrives as this text rather than JSON; it
    // maps to null, as does a parse failure.
    if (out->value() == "undefined") return nullptr;
    auto v = orb::json::parse(out->value());
    return v.ok() ? *v : bj::value(nullptr);
  }
  std::string str(const std::string& expr) {
    auto v = eval(expr);
    // A non-string result is shown serialized in angle brackets, so a failing EXPECT_EQ reads
    // "<null>" instead of an empty string.
    return v.is_string() ? std::string(v.as_string()) : "<" + bj::serialize(v) + ">";
  }
  bool flag(const std::string& expr) {
    auto v = eval(expr);
    // Anything but a JSON true, including null from a failed script, counts as false.
    return v.is_bool() && v.as_bool();
  }
  // Computed colours come back as "rgb(r, g, b)" text, the form of the colour constants below.
  std::string color(const std::string& id) { return str("getComputedStyle(document.getElementById('" + id + "')).color"); }

  // Polls a page expression until it is true (pushes arrive from other
  // threads through the UI queue).
  bool waitFor(const std::string& expr, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      std::optional<Result<std::string>> out;
      // !! reduces the expression to a boolean, so only the text "true" passes.
      ui.evaluate("JSON.stringify(!!(" + expr + "))", [&](Result<std::string> r) { out = std::move(r); });
      if (ui.runUntil([&] { return out.has_value(); }, 10000) && out->ok() && out->value() == "true") return true;
      // Running the loop for 20 ms between polls lets pushes dispatched from other threads land.
      ui.runUntil([] { return false; }, 20);
    }
    ADD_FAILURE() << "never true: " << expr;
    return false;
  }
  void render(const ViewState& s) {
    // Renders as the program does: the state is encoded to JSON and wrapped in the page's render
    // script, then settle lets it apply.
    ui.eval(renderStateScript(encodeViewState(s)));
    settle();
  }
  void click(const std::string& id) {
    // click() returns undefined, which eval turns into null without a failure.
    eval("document.getElementById('" + id + "').click()");
    settle();
  }
  void setTheme(const std::string& theme) {
    // Setting checked fires no event, so change is dispatched to run the page's theme handler;
    // return 1 gives eval a JSON result.
    eval("(function(){var r=document.querySelector('input[name=theme][value=" + theme +
         "]'); r.checked=true; r.dispatchEvent(new Event('change')); return 1;})()");
  }
  std::vector<std::string> rows(const std::string& id) {
    std::vector<std::string> out;
    // Log lines are div children of #logs, nodes and tunnels are li items; each row reads
    // "text|class", e.g. "web · 在线|online".
    auto v = eval("Array.from(document.querySelectorAll('#" + id + " " +
                  (id == "logs" ? "div" : "li") + "')).map(function(e){return e.textContent + '|' + e.className;})");
    if (v.is_array()) {
      for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
    }
    return out;
  }
};

// Built on first use and never deleted, so every PageTest and NativeTest shares one window and its
// bindings; PageTest::SetUp resets what tests change.
Page& page() {
  static Page* p = new Page();
  return *p;
}

// A shared starting state; each test changes only the fields it checks.
ViewState base(const std::string& phase) {
  ViewState s;
  s.Phase = phase;
  s.Version = "v1.4.1";
  s.Account = "alice";
  s.Message = "msg";
  s.Update = "已是最新版本（v1.4.1）";
  return s;
}

// Status text colours under the light theme, which SetUp selects before each PageTest.
const char* const kOnlineLight = "rgb(22, 140, 82)";
const char* const kBusyLight = "rgb(155, 110, 23)";
const char* const kOfflineLight = "rgb(179, 65, 60)";

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& p = page();
    // Recorded calls and fault switches are reset and the page is reloaded with an idle snapshot,
    // so typed fields or an open dialog from an earlier test do not carry over.
    p.calls.clear();
    p.loginError.clear();
    p.snapshotFails = false;
    p.snapshotJson = encodeViewState(base("idle"));
    p.load();
    // The theme is chosen after the load so the light colours apply to every check.
    p.setTheme("light");
  }
};

TEST_F(PageTest, PhasesDriveLabelsColoursAndButtons) {
  struct Case {
    std::string phase;
    bool configured;
    std::string label, colour, sync, submit;
    bool submitDisabled, stopDisabled, fieldsDisabled;
  };
  // Default text colour under the light theme, expected where a phase gets no status colour.
  const std::string plain = "rgb(32, 37, 35)";
  // Each row gives the phase, Configured, the expected status, colour, sync and button texts, and
  // which controls are disabled; the unknown phase "bogus" is expected to render like idle.
  const Case cases[] = {
      {"idle", false, "-", plain, "-", "登录并连接", false, true, false},
      {"authenticating", false, "正在验证账号", kBusyLight, "正在同步…", "验证中…", true, false, true},
      {"connecting", true, "正在连接", kBusyLight, "配置已同步", "连接运行中", true, false, true},
      {"connected", true, "已连接", kOnlineLight, "配置已同步", "连接运行中", true, false, true},
      {"degraded", true, "部分异常，继续运行", kBusyLight, "配置已同步", "连接运行中", true, false, true},
      {"warning", false, "同步异常，正在重试", kBusyLight, "同步异常", "连接运行中", true, false, true},
      {"stopping", false, "正在停止", kBusyLight, "-", "停止中…", true, true, true},
      {"stopped", false, "连接已停止", plain, "-", "重新连接", false, true, false},
      {"error", false, "连接失败", kOfflineLight, "-", "重新连接", false, true, false},
      {"bogus", false, "-", plain, "-", "登录并连接", false, true, false},
  };
  auto& p = page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    auto s = base(c.phase);
    s.Configured = c.configured;
    p.render(s);
    EXPECT_EQ(p.str("document.getElementById('runStatus').textContent"), c.label);
    EXPECT_EQ(p.color("runStatus"), c.colour);
    EXPECT_EQ(p.str("document.getElementById('syncStatus').textContent"), c.sync);
    EXPECT_EQ(p.str("document.getElementById('submitBtn').textContent"), c.submit);
    EXPECT_EQ(p.flag("document.getElementById('submitBtn').disabled"), c.submitDisabled);
    EXPECT_EQ(p.flag("document.getElementById('stopBtn').disabled"), c.stopDisabled);
    // The logout button and the three login fields share one disabled state in every phase.
    for (const char* id : {"logoutBtn", "account", "password", "remember"}) {
      EXPECT_EQ(p.flag(std::string("document.getElementById('") + id + "').disabled"), c.fieldsDisabled) << id;
    }
    // Only the error phase colours the message line.
    EXPECT_EQ(p.color("message"), c.phase == "error" ? kOfflineLight : plain);
  }
}

TEST_F(PageTest, NodeAndTunnelRows) {
  auto& p = page();
  auto s = base("connected");
  // Before this test renders, the page shows the idle snapshot from SetUp, where an empty node
  // list is a single "-" row without a class.
  EXPECT_EQ(p.rows("nodes"), (std::vector<std::string>{"-|"}));
  // Five nodes, node i showing i tunnels; only n1 is connected.
  for (int i = 1; i <= 5; ++i) s.Nodes.push_back({"n" + std::to_string(i), i == 1 ? "已连接" : "离线", i});
  s.Tunnels = {{"n1", "web", "在线"}, {"n1", "ssh", ""}, {"n1", "db", "连接中"}};
  p.render(s);
  // Three nodes are listed and the other two collapse into one "另有 2 项" row.
  EXPECT_EQ(p.rows("nodes"), (std::vector<std::string>{"n1 · 1 条隧道 · 已连接|online", "n2 · 2 条隧道 · 离线|offline",
                                                       "n3 · 3 条隧道 · 离线|offline", "另有 2 项|"}));
  // A tunnel with an empty status reads "未核验" and gets the busy class, like "连接中".
  EXPECT_EQ(p.rows("tunnels"),
            (std::vector<std::string>{"web · 在线|online", "ssh · 未核验|busy", "db · 连接中|busy"}));
  EXPECT_EQ(p.str("getComputedStyle(document.querySelector('#tunnels li:nth-child(2)')).color"), kBusyLight);
  s.Nodes.clear();
  s.Tunnels.clear();
  p.render(s);
  // Empty lists go back to the "-" placeholder, so rows are replaced rather than appended.
  EXPECT_EQ(p.rows("tunnels"), (std::vector<std::string>{"-|"}));
}

TEST_F(PageTest, OutsideTextsStayText) {
  auto& p = page();
  auto s = base("error");
  s.Message = "<img src=x onerror=\"window.pwned=1\"><b>bold</b>";
  s.Nodes = {{"<i>node</i>", "<b>x</b>", 1}};
  s.Logs = {"<script>window.pwned=2</script>"};
  p.render(s);
  EXPECT_EQ(p.str("document.getElementById('message').textContent"), s.Message);
  // No element was created from the message, node fields or log line; with window.pwned still
  // unset this shows all of them went in as text.
  EXPECT_EQ(p.eval("document.querySelectorAll('#message *, #nodes i, #nodes b, #logs script').length"), bj::value(0));
  EXPECT_FALSE(p.flag("!!window.pwned"));
}

TEST_F(PageTest, LogLinesAreColouredPerLine) {
  auto& p = page();
  // The log box shows a placeholder until lines arrive.
  EXPECT_EQ(p.str("document.getElementById('logs').textContent"), "等待输出…");
  auto s = base("connected");
  // A line carrying both [WARN] and [ERROR] takes the err class.
  s.Logs = {"[10:00:00] [INFO] a", "[10:00:01] [WARN] b", "[10:00:02] [ERROR] c", "[WARN] and [ERROR] d"};
  p.render(s);
  EXPECT_EQ(p.rows("logs"), (std::vector<std::string>{"[10:00:00] [INFO] a|info", "[10:00:01] [WARN] b|warn",
                                                      "[10:00:02] [ERROR] c|err", "[WARN] and [ERROR] d|err"}));
  EXPECT_EQ(p.str("getComputedStyle(document.querySelector('#logs .err')).color"), "rgb(255, 137, 130)");
  EXPECT_EQ(p.str("getComputedStyle(document.querySelector('#logs .warn')).color"), "rgb(240, 195, 107)");
}

TEST_F(PageTest, UpdateDialog) {
  struct Case {
    const char* name;
    std::string version;
    bool updating;
    std::string error;
    bool shown;
    std::string nowText;
  };
  const Case cases[] = {
      {"nothing offered", "", false, "", false, "立即更新"},
      {"offer", "v2.0.0", false, "", true, "立即更新"},
      {"updating without a version", "", true, "", true, "正在更新…"},
      {"failed update", "v2.0.0", false, "当前已是最新版本", true, "立即更新"},
  };
  auto& p = page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base("idle");
    s.UpdateVersion = c.version;
    s.Updating = c.updating;
    s.UpdateError = c.error;
    p.render(s);
    EXPECT_EQ(!p.flag("document.getElementById('updateDialog').hidden"), c.shown);
    EXPECT_EQ(p.str("document.getElementById('updateNowBtn').textContent"), c.nowText);
    for (const char* id : {"updateNowBtn", "downloadBtn", "laterBtn"}) {
      EXPECT_EQ(p.flag(std::string("document.getElementById('") + id + "').disabled"), c.updating) << id;
    }
    EXPECT_EQ(p.flag("document.getElementById('updateError').hidden"), c.error.empty());
    EXPECT_EQ(p.str("document.getElementById('updateError').textContent"), c.error);
    // The title is only checked when a version is offered.
    if (!c.version.empty()) {
      EXPECT_EQ(p.str("document.getElementById('updateTitle').textContent"), "发现新版本 " + c.version);
    }
  }
  auto s = base("idle");
  // While the update text reads as a check in progress, the probe button is disabled and the bar
  // shows the same text.
  s.Update = "正在检查更新…";
  p.render(s);
  EXPECT_TRUE(p.flag("document.getElementById('probeBtn').disabled"));
  EXPECT_EQ(p.str("document.getElementById('updateBar').textContent"), "正在检查更新…");
}

TEST_F(PageTest, FirstRenderFillsFieldsAndLogoutClearsThem) {
  auto& p = page();
  auto s = base("idle");
  s.Remember = true;
  // Set before load, because the page fills its fields from the snapshot it pulls on load.
  p.snapshotJson = encodeViewState(s);
  p.load();  // the page pulls the snapshot once loaded
  EXPECT_EQ(p.str("document.getElementById('account').value"), "alice");
  EXPECT_TRUE(p.flag("document.getElementById('remember').checked"));
  // The password is never filled from the snapshot; with Remember set the placeholder says an
  // empty field uses the system keyring.
  EXPECT_EQ(p.str("document.getElementById('password').value"), "");
  EXPECT_EQ(p.str("document.getElementById('password').placeholder"), "已保存密码，留空使用系统钥匙串");

  // Later renders leave what the user typed.
  p.eval("document.getElementById('account').value = 'typed'");
  // A later render with another account leaves the typed value in place.
  s.Account = "other";
  p.render(s);
  EXPECT_EQ(p.str("document.getElementById('account').value"), "typed");

  // Connecting empties the password field.
  p.eval("document.getElementById('password').value = 'pw'");
  // Entering the connecting phase empties the password field.
  p.render(base("connecting"));
  EXPECT_EQ(p.str("document.getElementById('password').value"), "");

  // After logging out: no account, not active.
  p.eval("document.getElementById('password').value = 'pw'");
  auto out = base("idle");
  out.Account = "";
  out.Message = "已退出账号";
  // A state with no account clears the fields, unticks remember and restores the plain
  // placeholder.
  p.render(out);
  EXPECT_EQ(p.str("document.getElementById('account').value"), "");
  EXPECT_EQ(p.str("document.getElementById('password').value"), "");
  EXPECT_FALSE(p.flag("document.getElementById('remember').checked"));
  EXPECT_EQ(p.str("document.getElementById('password').placeholder"), "输入密码");
}

TEST_F(PageTest, ActionsCallTheBoundFunctions) {
  auto& p = page();
  p.render(base("stopped"));
  p.eval("document.getElementById('account').value = 'alice'");
  // The quote checks that the page sends its arguments as JSON with the quote escaped.
  p.eval("document.getElementById('password').value = 'p\"w'");
  p.eval("document.getElementById('remember').checked = true");
  p.click("submitBtn");
  ASSERT_FALSE(p.calls.empty());
  // desktopLogin receives a JSON array of account, password and the remember flag.
  EXPECT_EQ(p.calls.front(), R"(desktopLogin ["alice","p\"w",true])");

  // The binding's error is shown in the message line in the offline colour.
  p.loginError = "连接正在运行，请先停止";
  p.click("submitBtn");
  EXPECT_EQ(p.str("document.getElementById('message').textContent"), "连接正在运行，请先停止");
  EXPECT_EQ(p.color("message"), kOfflineLight);

  p.calls.clear();
  auto s = base("connected");
  s.UpdateVersion = "v2";
  p.render(s);
  // The recorded calls follow the click order one to one, each with an empty argument array.
  for (const char* id : {"stopBtn", "probeBtn", "updateNowBtn", "downloadBtn", "laterBtn", "hideBtn"}) p.click(id);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"desktopStop []", "desktopProbe []", "desktopUpdateNow []",
                                               "desktopOpenDownload []", "desktopDismissUpdate []", "hideWindow []"}));

  // The toggle switches the field to plain text and updates both its label and its aria-label.
  p.click("togglePw");
  EXPECT_EQ(p.str("document.getElementById('password').type"), "text");
  EXPECT_EQ(p.str("document.getElementById('togglePw').textContent"), "隐藏");
  EXPECT_EQ(p.str("document.getElementById('togglePw').getAttribute('aria-label')"), "隐藏密码");
}

TEST_F(PageTest, AutoLoginGoesThroughTheLoginForm) {
  auto& p = page();
  // As at start: remembered credentials tick the box; the script clears it.
  auto s = base("idle");
  s.Remember = true;
  p.render(s);
  // Remember is ticked as at start; the auto-login script fills the form and submits it, and the
  // recorded call carries remember false.
  p.ui.eval(autoLoginScript(AutoLogin{"demo", "pw\" 2"}));
  // The login call arrives asynchronously, so the loop runs until the fake records it.
  ASSERT_TRUE(p.ui.runUntil([&] { return !p.calls.empty(); }, 10000));
  EXPECT_EQ(p.calls.front(), R"(desktopLogin ["demo","pw\" 2",false])");
  EXPECT_TRUE(p.flag("document.getElementById('submitBtn').disabled"));
}

// A release channel as the controller sees it: v2.0.0 is offered; the
// update reports a progress line, then waits for the test and fails.
class OfferingRuntime : public DesktopRuntime {
 public:
  // Set by the test to let ApplyUpdate end; until then it polls every 50 ms and returns the
  // context's error once the context is done.
  Waiter finish;
  Error ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) override {
    progress("正在下载 v2.0.0");
    while (!finish.wait_blocking(std::chrono::milliseconds(50))) {
      if (ctx.done()) return ctx.err();
    }
    // Once released, the update always fails with this message, which the dialog must show.
    return make_error("update SHA-256 mismatch");
  }
  // Every check offers the same release, v2.0.0.
  Result<DesktopUpdateInfo> Probe(const Context&) override {
    return DesktopUpdateInfo{"v2.0.0", "发现新版本 v2.0.0"};
  }
  Error Run(const Context&, const std::string&, const std::string&, std::function<void(DesktopStatus)>) override {
    return make_error("no runs here");
  }
};

// Nothing is ever saved: Load fails while Save and Delete succeed.
class NoCredentials : public CredentialStore {
 public:
  Error Delete() override { return {}; }
  Result<Credentials> Load() override { return make_error("none"); }
  Error Save(const Credentials&) override { return {}; }
};

// The update dialog driven by the real controller: the page's buttons call
// it, its pushes reach the page through the UI queue as in the program.
TEST(UpdateDialogTest, FollowsTheControllerThroughAnUpdate) {
  // A second window without fakes; its bindings below go to the controller.
  static Page* p = new Page(false);  // the view lives as long as the process, like page()
  auto runtime = std::make_shared<OfferingRuntime>();
  auto controller = std::make_shared<Controller>(
      runtime, std::make_shared<NoCredentials>(),
      [](const ViewState& s) {
        std::string js = renderStateScript(encodeViewState(s));
        // The script is queued to the UI thread and evaluated there, with the text captured by
        // value so the queued task does not rely on the callback's argument.
        p->ui.dispatch([js] { p->ui.eval(js); });
      },
      "1.4.1");
  // Wraps a controller action as a binding that ignores the page's arguments and answers "null".
  auto call = [controller](std::function<void(Controller&)> fn) {
    return [controller, fn](const std::string&) -> Result<std::string> {
      fn(*controller);
      return std::string("null");
    };
  };
  (void)p->ui.bind("desktopSnapshot", [controller](const std::string&) -> Result<std::string> {
    // The page's pull on load shows the controller's current state.
    return encodeViewState(controller->Snapshot());
  });
  (void)p->ui.bind("desktopProbe", call([](Controller& c) { c.Probe(); }));
  (void)p->ui.bind("desktopUpdateNow", call([](Controller& c) { c.UpdateNow(); }));
  (void)p->ui.bind("desktopDismissUpdate", call([](Controller& c) { c.DismissUpdate(); }));
  // Loaded after binding so the snapshot pull reaches the controller.
  p->load();
  auto el = [](const std::string& id) { return "document.getElementById('" + id + "')"; };

  // A check that finds a release opens the dialog.
  EXPECT_TRUE(p->flag(el("updateDialog") + ".hidden"));
  p->click("probeBtn");
  // The probe's result reaches the page through a dispatched push, not with the click, so the test
  // polls.
  ASSERT_TRUE(p->waitFor("!" + el("updateDialog") + ".hidden"));
  EXPECT_EQ(p->str(el("updateTitle") + ".textContent"), "发现新版本 v2.0.0");
  EXPECT_EQ(p->str(el("updateBar") + ".textContent"), "发现新版本 v2.0.0");
  EXPECT_TRUE(p->flag(el("updateError") + ".hidden"));

  // "立即更新": while it runs every button is disabled and the first says so.
  p->click("updateNowBtn");
  ASSERT_TRUE(p->waitFor(el("updateNowBtn") + ".textContent === '正在更新…'"));
  EXPECT_TRUE(p->flag(el("updateNowBtn") + ".disabled"));
  EXPECT_TRUE(p->flag(el("downloadBtn") + ".disabled"));
  EXPECT_TRUE(p->flag(el("laterBtn") + ".disabled"));
  EXPECT_EQ(p->str(el("updateBar") + ".textContent"), "正在下载并安装更新…");
  // The progress line reported by ApplyUpdate lands in the log box.
  ASSERT_TRUE(p->waitFor(el("logs") + ".textContent.indexOf('正在下载 v2.0.0') >= 0"));

  // A failed update keeps the dialog open with its error and the buttons back.
  runtime->finish.set();
  ASSERT_TRUE(p->waitFor("!" + el("updateError") + ".hidden"));
  EXPECT_EQ(p->str(el("updateError") + ".textContent"), "update SHA-256 mismatch");
  EXPECT_EQ(p->str(el("updateNowBtn") + ".textContent"), "立即更新");
  EXPECT_FALSE(p->flag(el("updateNowBtn") + ".disabled"));
  EXPECT_FALSE(p->flag(el("laterBtn") + ".disabled"));
  EXPECT_FALSE(p->flag(el("updateDialog") + ".hidden"));
  EXPECT_EQ(p->str(el("updateBar") + ".textContent"), "自动更新失败，请前往下载页手动安装最新版本");

  // "稍后" closes it, and a later check of the same release leaves it closed.
  p->click("laterBtn");
  ASSERT_TRUE(p->waitFor(el("updateDialog") + ".hidden"));
  p->click("probeBtn");
  // Waiting for the bar text proves the second probe's push arrived; settle then lets any later
  // push apply before checking the dialog stays closed.
  ASSERT_TRUE(p->waitFor(el("updateBar") + ".textContent === '发现新版本 v2.0.0'"));
  p->settle();
  EXPECT_TRUE(p->flag(el("updateDialog") + ".hidden"));

  // The controller is stopped before the test ends; the view callback keeps using p, which lives
  // on.
  controller->Close();
  p->settle();
}

TEST_F(PageTest, VersionPlaceholderIsEscaped) {
  auto& p = page();
  // With the snapshot failing, the label stays the one preparePage wrote into the HTML.
  p.snapshotFails = true;  // keeps the label the program wrote into the page
  p.load("v1<2&\"3\"");
  EXPECT_EQ(p.str("document.getElementById('version').textContent"), "v1<2&\"3\"");
  EXPECT_EQ(p.eval("document.querySelectorAll('#version *').length"), bj::value(0));
  // The logo is inlined as a base64 PNG data URL rather than loaded from a file.
  EXPECT_TRUE(p.str("document.getElementById('logo').src").rfind("data:image/png;base64,iVBOR", 0) == 0);
}

TEST_F(PageTest, NoNavigationAwayFromThePage) {
  auto& p = page();
  int loads = p.ui.pagesLoaded();
  // The marker is set before the navigation attempt; if it survives, the same document is still
  // loaded.
  p.eval("(function(){ window.__marker = 1; location.href = 'https://example.invalid/'; return 1; })()");
  p.eval("(function(){ var a = document.createElement('a'); a.href = 'https://example.invalid/'; "
         "document.body.appendChild(a); a.click(); return 1; })()");
  EXPECT_FALSE(p.flag("window.open('https://example.invalid/') !== null"));
  // Running the loop for 500 ms gives any navigation time to start.
  p.ui.runUntil([] { return false; }, 500);
  // A location change, a link click and window.open all leave the load count unchanged.
  EXPECT_EQ(p.ui.pagesLoaded(), loads);
  EXPECT_TRUE(p.flag("window.__marker === 1 && typeof window.renderState === 'function'"));
}

TEST_F(PageTest, ThemeChoiceIsKeptAndApplied) {
  auto& p = page();
  p.setTheme("dark");
  EXPECT_EQ(p.str("document.documentElement.getAttribute('data-theme')"), "dark");
  p.render(base("connected"));
  // The connected colour differs under the dark theme.
  EXPECT_EQ(p.color("runStatus"), "rgb(104, 212, 154)");
  // After a reload the dark choice is still applied, so the choice is kept across loads.
  p.load();
  EXPECT_EQ(p.str("document.documentElement.getAttribute('data-theme')"), "dark");
  p.setTheme("light");
  EXPECT_EQ(p.str("document.documentElement.getAttribute('data-theme')"), "light");
}

// A burst of records (a thousand new work connections at once) must not
// flood the UI thread: queued pushes are replaced by newer states and the
// page ends on the latest one.
TEST_F(PageTest, BurstOfStatesEndsOnTheLatest) {
  auto& p = page();
  std::atomic<bool> quitting{false};
  // The pusher gets a way to queue work on the UI thread, a way to run script there, and the
  // quitting flag.
  StatePusher pusher([&](std::function<void()> fn) { p.ui.dispatch(std::move(fn)); },
                     [&](const std::string& js) { p.ui.eval(js); }, quitting);
  auto s = base("connected");
  // 200 log lines make each state large, so evaluating every one would be slow.
  for (int i = 0; i < 200; ++i) s.Logs.push_back("[10:00:00] [INFO] [节点 n] [隧道 t] 新连接到达 " + std::to_string(i));
  const int kBurst = 1000;
  auto start = std::chrono::steady_clock::now();
  // The producer pushes from its own thread while the main thread runs the GTK loop.
  std::thread producer([&] {
    for (int i = 0; i < kBurst; ++i) {
      s.Message = "burst " + std::to_string(i);
      pusher.push(s);
    }
  });
  // The main thread runs the loop until all 1000 states are published.
  p.ui.runUntil([&] { return pusher.published() == kBurst; }, 60000);
  producer.join();
  // Then it waits until the message shows the last one, "burst 999".
  ASSERT_TRUE(p.ui.runUntil(
      [&] {
        return p.str("document.getElementById('message').textContent") == "burst " + std::to_string(kBurst - 1);
      },
      60000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Evaluations can be fewer than publications because queued states are replaced by newer ones.
  EXPECT_LE(pusher.evaluated(), pusher.published());
  std::printf("burst: %d states published, %llu evaluated in the page, latest shown after %lld ms\n", kBurst,
              static_cast<unsigned long long>(pusher.evaluated()), static_cast<long long>(ms));
}

// The native window and tray paths: close only hides, the tray brings the
// window back, Ctrl+Q and the quit items reach the program's quit hook.
TEST(NativeTest, WindowTrayAndQuitPaths) {
  auto& p = page();
  int quits = 0;
  // The quit hook only counts calls, so the test can see each path that reaches it.
  p.ui.trayInstall(std::string(embeddedBrandPng()), [&] { quits++; });
  EXPECT_TRUE(p.ui.windowVisible());
  // Closing the window only hides it; the tray brings it back.
  p.ui.requestWindowClose();
  EXPECT_FALSE(p.ui.windowVisible());
  p.ui.trayOpen();
  EXPECT_TRUE(p.ui.windowVisible());
  p.ui.hideWindow();
  EXPECT_FALSE(p.ui.windowVisible());
  p.ui.showWindow();
  EXPECT_TRUE(p.ui.windowVisible());

  auto* window = G_OBJECT(p.ui.nativeWindow());
  // Ctrl+Q is handled by the window's accelerator and reaches the quit hook.
  EXPECT_TRUE(gtk_accel_groups_activate(window, GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_EQ(quits, 1);
  p.ui.trayExit();
  EXPECT_EQ(quits, 2);
  EXPECT_TRUE(p.ui.windowVisible());  // quitting is the program's decision, not the window's

  int w = 0, h = 0;
  // The tray icon is written to a file as a 22×22 image.
  ASSERT_NE(gdk_pixbuf_get_file_info(p.ui.trayIconPath().c_str(), &w, &h), nullptr);
  EXPECT_EQ(w, 22);
  EXPECT_EQ(h, 22);

  p.ui.removeTray();
  // After removeTray, Ctrl+Q is no longer handled and the hook is not called again.
  EXPECT_FALSE(gtk_accel_groups_activate(window, GDK_KEY_q, GDK_CONTROL_MASK));
  EXPECT_EQ(quits, 2);
}

// Screenshots for the docs, when asked for.
TEST_F(PageTest, Screenshots) {
  const char* dir = std::getenv("ORB_SCREENSHOT_DIR");
  // Runs only when the environment variable names a directory.
  if (!dir) GTEST_SKIP() << "set ORB_SCREENSHOT_DIR to write screenshots";
  auto& p = page();
  std::filesystem::create_directories(dir);
  auto loggedOut = base("idle");
  loggedOut.Account = "";
  loggedOut.Message = "登录后启动连接";
  auto connected = base("connected");
  connected.Configured = true;
  connected.Message = "全部隧道在线（3 条）";
  connected.Nodes = {{"华东 1", "已连接", 2}, {"华南 2", "已连接", 1}};
  connected.Tunnels = {{"华东 1", "alice.web", "在线"}, {"华东 1", "alice.ssh", "在线"}, {"华南 2", "alice.db", "在线"}};
  connected.Logs = {"[10:00:00] [INFO] 正在认证并同步配置", "[10:00:01] [INFO] 配置已同步：服务 2 个，隧道 3 条",
                    "[10:00:04] [INFO] 全部隧道在线（3 条）", "[10:00:09] [WARN] [节点 华南 2] 重连中",
                    "[10:00:12] [ERROR] 配置同步失败：配置同步暂时不可用，10 秒后自动重试"};
  auto update = connected;
  update.UpdateVersion = "v1.5.0";
  update.Update = "发现新版本 v1.5.0";
  // Each file is named "<name>-<theme>.png".
  const std::pair<const char*, ViewState*> shots[] = {
      {"logged-out", &loggedOut}, {"connected", &connected}, {"update-dialog", &update}};
  for (const char* theme : {"light", "dark"}) {
    p.setTheme(theme);
    for (const auto& [name, st] : shots) {
      p.render(*st);
      // 300 ms of loop time lets the page finish drawing before the snapshot.
      p.ui.runUntil([] { return false; }, 300);
      Error err = p.ui.snapshot(std::string(dir) + "/" + name + "-" + theme + ".png");
      EXPECT_FALSE(err) << err.message();
    }
  }
  // Ends on the "system" choice; SetUp selects light again for the next test.
  p.setTheme("system");
}

}  // namespace
}  // namespace orb::desktop
