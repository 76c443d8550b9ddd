// The page's node and tunnel rows in the real WebKitGTK view (under Xvfb)
// while a login through the page brings real tunnels online: the page, the
// controller, the program's runtime adapter and RunDesktop against the
// built orbelund-configd and two built orbelund-serverd.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/json/serialize.hpp>

#include "core/json.hpp"
#include "desktop/adapter.hpp"
#include "desktop/app.hpp"
#include "desktop/linux/gtk_platform.hpp"
#include "desktop/resources.hpp"
#include "support/local_services.hpp"

namespace orb::desktop {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using orb::test::kPassword;

// Nothing is remembered: the test logs in with "remember" off.
class NoCredentials : public CredentialStore {
 public:
  Error Delete() override { return {}; }
  Result<Credentials> Load() override { return make_error("none"); }
  Error Save(const Credentials&) override { return {}; }
};

// The window and its page, driven from the test thread (the UI thread).
// It lives as long as the process: a WebKit view is not torn down between
// tests.
struct View {
  GtkPlatform ui;
  bool ready = false;

  View() {
    if (Error err = ui.createWindow()) {
      ADD_FAILURE() << err.message();
      return;
    }
    ui.setSize(1180, 780);
    ready = true;
  }

  void load() {
    int before = ui.pagesLoaded();
    ui.setHtml(preparePage(embeddedUiHtml(), embeddedBrandPng(), "v1.4.1"));
    ASSERT_TRUE(ui.runUntil([&] { return ui.pagesLoaded() > before; }, 20000));
  }

  bj::value eval(const std::string& expr) {
    std::optional<Result<std::string>> out;
    ui.evaluate("JSON.stringify(" + expr + ")", [&](Result<std::string> r) { out = std::move(r); });
    if (!ui.runUntil([&] { return out.has_value(); }, 10000) || !out->ok()) {
      ADD_FAILURE() << "script failed: " << expr;
      return nullptr;
    }
    if (out->value() == "undefined") return nullptr;
    auto v = orb::json::parse(out->value());
    return v.ok() ? *v : bj::value(nullptr);
  }
  std::string str(const std::string& expr) {
    auto v = eval(expr);
    return v.is_string() ? std::string(v.as_string()) : "<" + bj::serialize(v) + ">";
  }
  std::string text(const std::string& id) { return str("document.getElementById('" + id + "').textContent"); }
  void click(const std::string& id) { eval("document.getElementById('" + id + "').click()"); }

  // A list's rows as "text|class", in the page's order.
  std::vector<std::string> rows(const std::string& id) {
    std::vector<std::string> out;
    auto v = eval("Array.from(document.querySelectorAll('#" + id +
                  " li')).map(function(e){return e.textContent + '|' + e.className;})");
    if (v.is_array()) {
      for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
    }
    return out;
  }

  // Pumps the UI loop until `cond` holds (pushes arrive from the session's
  // threads through the UI queue); false once `limit` has passed.
  bool until(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      ui.runUntil([] { return false; }, 50);
    }
    return cond();
  }
};

View& view() {
  static View* v = new View();
  return *v;
}

class RowsE2E : public ::testing::Test, protected orb::test::LocalServices {
 protected:
  RowsE2E() : LocalServices(29000, 1000) {}
  void SetUp() override {
    ASSERT_TRUE(view().ready);
    start();
  }
};

// Rows sorted, so the check does not depend on the order nodes come back in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RowsE2E, LoginThroughThePageBringsRowsOnlineAndLogoutClearsThem) {
  // Node a carries two tunnels, node b one, so the counts tell them apart.
  write_node("a", node_text(0, {0, 2}));
  auto& v = view();

  // Kept for the process's life, like the view: the page's functions hold
  // the controller, whose pushes may still be queued on the UI loop.
  auto* quitting = new std::atomic<bool>(false);
  auto* pusher = new StatePusher([&v](std::function<void()> fn) { v.ui.dispatch(std::move(fn)); },
                                 [&v](const std::string& js) { v.ui.eval(js); }, *quitting);
  // The program's adapter, its run action calling the real session as the
  // program's main does, only pointed at the local service.
  RunAction run = [opts = opts_](const Context& ctx, std::string account, std::string password,
                                 std::function<void(DesktopStatus)> status) -> Error {
    return runtime::RunDesktop(ctx, std::move(account), std::move(password), std::move(status), opts);
  };
  auto controller = std::make_shared<Controller>(std::make_shared<SharedRuntime>("1.4.1", UpdateActions{}, run),
                                                 std::make_shared<NoCredentials>(),
                                                 [pusher](const ViewState& s) { pusher->push(s); }, "1.4.1");
  // The page's functions, as the program binds them.
  (void)v.ui.bind("desktopLogin", [controller](const std::string& args) -> Result<std::string> {
    auto a = orb::json::parse(args);
    if (!a.ok() || !a->is_array() || a->as_array().size() != 3) return make_error("bad login arguments: " + args);
    const auto& arr = a->as_array();
    if (!arr[0].is_string() || !arr[1].is_string() || !arr[2].is_bool()) return make_error("bad login arguments: " + args);
    if (Error err = controller->Login(std::string(arr[0].as_string()), std::string(arr[1].as_string()),
                                      arr[2].as_bool()))
      return err;
    return std::string("null");
  });
  (void)v.ui.bind("desktopStop", [controller](const std::string&) -> Result<std::string> {
    controller->Stop();
    return std::string("null");
  });
  (void)v.ui.bind("desktopLogout", [controller](const std::string&) -> Result<std::string> {
    if (Error err = controller->Logout()) return err;
    return std::string("null");
  });
  (void)v.ui.bind("desktopSnapshot", [controller](const std::string&) -> Result<std::string> {
    return encodeViewState(controller->Snapshot());
  });
  v.load();
  ASSERT_TRUE(v.until([&] { return v.text("submitBtn") == "登录并连接"; }, 20s)) << v.text("submitBtn");
  EXPECT_EQ(v.rows("nodes"), (std::vector<std::string>{"-|"}));
  EXPECT_EQ(v.rows("tunnels"), (std::vector<std::string>{"-|"}));

  // The user types and presses the login button.
  v.eval("document.getElementById('account').value = 'demo'");
  v.eval(std::string("document.getElementById('password').value = '") + kPassword + "'");
  v.eval("document.getElementById('remember').checked = false");
  auto pressed = std::chrono::steady_clock::now();
  v.click("submitBtn");

  const std::string a = format("127.0.0.1:%d", server_port_[0]);
  const std::string b = format("127.0.0.1:%d", server_port_[1]);
  const auto want_nodes = sorted({a + " · 2 条隧道 · 已连接|online", b + " · 1 条隧道 · 已连接|online"});
  const auto want_tunnels = sorted({"n0.echo0 · 在线|online", "n0.echo2 · 在线|online", "n1.echo1 · 在线|online"});
  std::vector<std::string> nodes, tunnels;
  bool online = v.until([&] {
    nodes = sorted(v.rows("nodes"));
    tunnels = sorted(v.rows("tunnels"));
    return nodes == want_nodes && tunnels == want_tunnels;
  });
  auto took = std::chrono::steady_clock::now() - pressed;
  EXPECT_TRUE(online) << "nodes: " << ::testing::PrintToString(nodes) << "\ntunnels: " << ::testing::PrintToString(tunnels)
                      << "\nmessage: " << v.text("message") << "\nlog:\n"
                      << v.text("logs");
  if (online) {
    std::printf("login pressed to every row online in the page: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_TRUE(v.until([&] { return v.text("runStatus") == "已连接"; }, 20s)) << v.text("runStatus");
  EXPECT_EQ(v.text("message"), "全部隧道在线（3 条）");
  EXPECT_NE(v.text("logs").find("配置已同步：服务 2 个，隧道 3 条"), std::string::npos) << v.text("logs");
  // The password the user typed is nowhere in the page once the run is up.
  EXPECT_EQ(v.str("document.getElementById('password').value"), "");
  EXPECT_EQ(v.str("document.body.innerText").find(kPassword), std::string::npos);

  // Logging out takes two presses: stop, then log out (the button is off
  // while a run is in progress).
  EXPECT_EQ(v.eval("document.getElementById('logoutBtn').disabled"), bj::value(true));
  v.click("stopBtn");
  ASSERT_TRUE(v.until([&] { return v.text("runStatus") == "连接已停止"; })) << v.text("runStatus");
  EXPECT_EQ(v.rows("nodes"), (std::vector<std::string>{"-|"}));
  EXPECT_EQ(v.rows("tunnels"), (std::vector<std::string>{"-|"}));
  EXPECT_EQ(v.eval("document.getElementById('logoutBtn').disabled"), bj::value(false));
  v.click("logoutBtn");
  ASSERT_TRUE(v.until([&] { return v.text("message") == "已退出账号"; }, 20s)) << v.text("message");
  EXPECT_EQ(v.rows("nodes"), (std::vector<std::string>{"-|"}));
  EXPECT_EQ(v.rows("tunnels"), (std::vector<std::string>{"-|"}));
  EXPECT_EQ(v.text("runStatus"), "-");
  EXPECT_EQ(v.text("submitBtn"), "登录并连接");
  EXPECT_EQ(v.str("document.getElementById('account').value"), "");

  controller->Close();
  quitting->store(true);
}

}  // namespace
}  // namespace orb::desktop
