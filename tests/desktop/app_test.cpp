// The entry sequence against a scripted platform: start-up order, bound
// functions, pushes, the quit path and the exit actions.
#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace orb::desktop {
namespace {

// Thread-safe event log shared by the fake platform, the runtime and the instance guard; tests
// read it back to check that events happened and in what order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  // Position of the first event equal to e, or -1 when absent, so an ordering check on a missing
  // event fails instead of throwing.
  long index(const std::string& e) {
    auto v = all();
    auto it = std::find(v.begin(), v.end(), e);
    return it == v.end() ? -1 : it - v.begin();
  }
  // Counts events starting with prefix; rfind at position 0 works as a starts-with test.
  int count(const std::string& prefix) {
    auto v = all();
    return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
};

// Scripted platform: every call is journalled, and run() drives a single-threaded queue of
// dispatched functions until terminate().
class FakePlatform : public Platform {
 public:
  FakePlatform(std::shared_ptr<Journal> j, std::function<void(FakePlatform&)> script)
      : j_(std::move(j)), script_(std::move(script)) {}
  Error createWindow() override {
    j_->add("createWindow");
    return {};
  }
  void setTitle(const std::string& t) override { j_->add("title " + t); }
  void setSize(int w, int h) override { j_->add("size " + std::to_string(w) + "x" + std::to_string(h)); }
  Error bind(const std::string& name, BoundFunction fn) override {
    j_->add("bind " + name);
    bindings[name] = std::move(fn);
    return {};
  }
  void setHtml(const std::string& h) override {
    j_->add("html");
    html = h;
  }
  void eval(const std::string& s) override { j_->add("eval " + s); }
  // May be called from any thread; the lock and notify wake run() to take the function.
  void dispatch(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lk(mu_);
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void run() override {
    j_->add("run");
    // The test's script is queued as the first job, so it runs inside the loop just as real UI
    // callbacks would.
    dispatch([this] { script_(*this); });
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !q_.empty() || stop_; });
        // stop_ is checked before the queue, so functions still queued when terminate() is called
        // never run.
        if (stop_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  // Only sets the flag; the function running at the time finishes, and run() returns at its next
  // wait.
  void terminate() override {
    j_->add("terminate");
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void destroy() override { j_->add("destroy"); }
  void showWindow() override {
    j_->add("showWindow");
    visible = true;
  }
  void hideWindow() override {
    j_->add("hideWindow");
    visible = false;
  }
  void requestWindowClose() override {
    j_->add("requestWindowClose");
    visible = false;
  }
  bool windowVisible() override { return visible; }
  void openExternal(const std::string& url) override { j_->add("open " + url); }
  void trayInstall(const std::string& png, std::function<void()> quit) override {
    j_->add("trayInstall " + std::to_string(png.size()));
    quitHook = std::move(quit);
  }
  void trayOpen() override {
    j_->add("trayOpen");
    visible = true;
  }
  // Calls the hook stored by trayInstall, so it needs trayInstall to have run first; calling it
  // twice tests that the app quits once.
  void trayExit() override {
    j_->add("trayExit");
    quitHook();
  }
  void removeTray() override { j_->add("removeTray"); }

  std::map<std::string, BoundFunction> bindings;
  std::string html;
  std::function<void()> quitHook;
  bool visible = true;

 private:
  std::shared_ptr<Journal> j_;
  std::function<void(FakePlatform&)> script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
};

// Runs until cancelled; reports one status first.
class IdleRuntime : public DesktopRuntime {
 public:
  explicit IdleRuntime(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // Updates always fail here; Probe reports one fixed result so the update watch has something to
  // show.
  Error ApplyUpdate(const Context&, std::function<void(const std::string&)>) override { return make_error("no"); }
  Result<DesktopUpdateInfo> Probe(const Context&) override {
    j_->add("probe");
    return DesktopUpdateInfo{"", "已是最新版本（v1）"};
  }
  // Reports one online status, then blocks until ctx is cancelled, so "run ended" shows when
  // quitting stops the connection.
  Error Run(const Context& ctx, const std::string& account, const std::string&,
            std::function<void(DesktopStatus)> status) override {
    j_->add("run " + account);
    DesktopStatus st;
    st.State = "online";
    st.Message = "up";
    status(st);
    ctx.wait_blocking();
    j_->add("run ended");
    return {};
  }

 private:
  std::shared_ptr<Journal> j_;
};

// Load always fails, so the app starts with no saved credentials; Save and Delete always succeed.
class NoStore : public CredentialStore {
 public:
  Error Delete() override { return {}; }
  Result<Credentials> Load() override { return make_error("nothing"); }
  Error Save(const Credentials&) override { return {}; }
};

// Builds AppOptions from test doubles and runs the app; acquired and version are set per test
// before run().
struct Harness {
  std::shared_ptr<Journal> j = std::make_shared<Journal>();
  std::shared_ptr<ShowRequests> requests = std::make_shared<ShowRequests>();
  bool acquired = true;
  std::string version = "1.4.1";
  std::function<void(FakePlatform&)> script;
  bool platformMade = false;

  int run() {
    AppOptions o;
    o.version = version;
    o.downloadUrl = "https://downloads.invalid/qrx-downloads/";
    o.makeRuntime = [this] { return std::make_shared<IdleRuntime>(j); };
    o.makeStore = [] { return std::make_shared<NoStore>(); };
    o.acquireInstance = [this]() -> Result<InstanceGuard> {
      // A guard that is not first, with no requests and a no-op release, stands for another
      // instance already holding the lock.
      if (!acquired) return InstanceGuard{false, nullptr, [] {}};
      auto r = requests;
      auto jj = j;
      // Releasing is journalled and closes the show-request channel, so ordering checks can see it
      // come after destroy.
      return InstanceGuard{true, requests, [r, jj] {
                             jj->add("release");
                             r->close();
                           }};
    };
    return runDesktopApp(o, [this] {
      platformMade = true;
      return std::make_unique<FakePlatform>(j, script);
    });
  }
};

// Sets or unsets (nullptr) an environment variable and restores its earlier value, or its absence,
// at scope end.
struct EnvGuard {
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

// Polls every 10 ms for up to 500 tries, about five seconds, then returns either way; callers
// check the outcome themselves.
void waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(AppTest, NormalStartServesThePageAndQuitsOnceInOrder) {
  // Any value other than "1" leaves the app in normal mode.
  EnvGuard smoke("ORBELUND_DESKTOP_SMOKE", "yes");  // anything but "1" is normal mode
  EnvGuard zip("ORBELUND_DESKTOP_APPLY_ZIP", nullptr);
  Harness h;
  // Characters that need escaping in both JSON and HTML check how the version is embedded in each.
  h.version = "1<2&3";
  std::string snapshot, loginResult, loginError, badArgs;
  h.script = [&](FakePlatform& p) {
    snapshot = *p.bindings["desktopSnapshot"]("[]");
    // Bound functions take their arguments as a JSON array in text form; the call succeeds and
    // returns the JSON text null.
    auto r = p.bindings["desktopLogin"](R"(["alice","pw",false])");
    loginResult = r.ok() ? *r : "error";
    // A second login while the first run is still active is refused with the message checked
    // below.
    auto again = p.bindings["desktopLogin"](R"(["bob","pw",false])");
    loginError = again.ok() ? "" : again.error().message();
    // A number where the account string belongs is rejected before anything runs.
    auto bad = p.bindings["desktopLogin"](R"([1,2,3])");
    badArgs = bad.ok() ? "" : bad.error().message();
    (void)p.bindings["desktopOpenDownload"]("[]");
    // Simulates a second launch asking this instance to show its window.
    h.requests->offer();  // a second launch
    // The thread is detached and waits up to five seconds until the window has been shown and at
    // least one state push has run, then quits through the platform's own queue.
    std::thread([&h, &p] {
      waitFor([&] { return h.j->count("showWindow") > 0 && h.j->count("eval ") > 0; });
      p.dispatch([&p] {
        p.trayExit();
        p.trayExit();  // quits once
      });
    }).detach();
  };
  EXPECT_EQ(h.run(), 0);

  auto ev = h.j->all();
  EXPECT_EQ(loginResult, "null");
  EXPECT_EQ(loginError, "连接正在运行，请先停止");
  EXPECT_EQ(badArgs, "argument 1 must be a string");
  // The snapshot carries the version with a "v" prefix and with '<' and '&' escaped as JSON
  // unicode escapes.
  EXPECT_NE(snapshot.find(R"("version":"v1\u003c2\u00263")"), std::string::npos) << snapshot;
  // Title and size are the second and third journal entries, right after the first platform call,
  // before any other thread's entry.
  EXPECT_EQ(h.j->index("title Orbelund"), 1);
  EXPECT_EQ(h.j->index("size 1180x780"), 2);
  EXPECT_GE(h.j->index("probe"), 0);  // update watch runs in normal mode
  EXPECT_GE(h.j->index("open https://downloads.invalid/qrx-downloads/"), 0);
  EXPECT_GE(h.j->index("showWindow"), 0);
  EXPECT_EQ(h.j->count("terminate"), 1);
  // The run was stopped before the loop ended; exit actions in reverse order.
  EXPECT_LT(h.j->index("run ended"), h.j->index("terminate"));
  EXPECT_LT(h.j->index("terminate"), h.j->index("removeTray"));
  EXPECT_LT(h.j->index("removeTray"), h.j->index("destroy"));
  EXPECT_LT(h.j->index("destroy"), h.j->index("release"));
  // Eight functions from the table, hideWindow after them.
  EXPECT_EQ(h.j->count("bind "), 9);
  // (other threads, such as the update watch, may log between the two)
  EXPECT_LT(h.j->index("bind hideWindow"), h.j->index("html"));
  // Every bind has to be journalled before the page HTML is set, so the page never calls a
  // function that is not yet bound.
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].rfind("bind ", 0) == 0) {
      EXPECT_LT(static_cast<long>(i), h.j->index("html")) << ev[i];
    }
  }
  // Pushes use the guarded script; none after quitting began.
  bool sawPush = false;
  for (const auto& e : ev) {
    if (e.rfind("eval ", 0) == 0) {
      EXPECT_EQ(e.rfind("eval window.renderState && window.renderState({", 0), 0u) << e;
      sawPush = true;
    }
  }
  EXPECT_TRUE(sawPush);
  EXPECT_GT(h.j->index("trayExit"), 0);
  // trayExit's index is positive, so the loop starts there; no state push may follow it.
  for (std::size_t i = h.j->index("trayExit"); i < ev.size(); ++i) EXPECT_NE(ev[i].rfind("eval ", 0), 0u) << ev[i];
}

TEST(AppTest, PageGetsBrandAndEscapedVersion) {
  EnvGuard smoke("ORBELUND_DESKTOP_SMOKE", nullptr);
  Harness h;
  h.version = "v1<b>&'\"";
  std::string html;
  h.script = [&](FakePlatform& p) {
    html = p.html;
    p.trayExit();
  };
  EXPECT_EQ(h.run(), 0);
  // The version is HTML-escaped in the page, quotes included, and the placeholders checked below
  // must all have been replaced.
  EXPECT_NE(html.find("桌面客户端 <span id=\"version\">v1&lt;b&gt;&amp;&#39;&#34;</span>"), std::string::npos);
  EXPECT_NE(html.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_EQ(html.find("APP_VERSION"), std::string::npos);
  EXPECT_EQ(html.find("BRAND_DATA"), std::string::npos);
}

TEST(AppTest, SecondInstanceCreatesNothing) {
  Harness h;
  h.acquired = false;
  EXPECT_EQ(h.run(), 0);
  // With the instance held elsewhere, the platform factory is never called and nothing is
  // journalled.
  EXPECT_FALSE(h.platformMade);
  EXPECT_TRUE(h.j->all().empty());
}

TEST(AppTest, SmokeSequenceWalksWindowAndTrayPathsWithoutUpdateChecks) {
  EnvGuard smoke("ORBELUND_DESKTOP_SMOKE", "1");
  Harness h;
  h.script = [](FakePlatform&) {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.run(), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.j->count("probe"), 0);
  auto at = [&](const char* e) { return h.j->index(e); };
  EXPECT_LT(at("hideWindow"), at("trayOpen"));
  EXPECT_LT(at("trayOpen"), at("requestWindowClose"));
  EXPECT_LT(at("requestWindowClose"), at("trayExit"));
  // The smoke sequence opens from the tray twice, once after hiding and once after the close
  // request.
  EXPECT_EQ(h.j->count("trayOpen"), 2);
  // Each search starts where the previous line was found, so the stderr lines must appear in this
  // order.
  std::size_t pos = 0;
  for (const char* line : {"原生窗口与托盘进入同一事件循环", "SMOKE: 原生窗口已隐藏并核验", "SMOKE: 原生窗口已重新显示并核验",
                           "SMOKE: 原生关闭按钮路径已隐藏并核验", "SMOKE: 原生托盘打开路径已恢复并核验",
                           "SMOKE: 托盘退出路径", "桌面事件循环正常退出"}) {
    auto at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    pos = at;
  }
}

TEST(AppTest, StartupFailuresExitWithStatusOne) {
  {
    // An apply-zip path in the environment makes the run fail with status 1 and an APPLY-FAILED
    // line before any platform is created.
    EnvGuard zip("ORBELUND_DESKTOP_APPLY_ZIP", "/tmp/x.zip");
    Harness h;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.run(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("APPLY-FAILED: "), std::string::npos);
    EXPECT_FALSE(h.platformMade);
  }
  // The threadsafe style re-runs the test binary for the death test, which suits a process that
  // has already started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppOptions o;
        o.acquireInstance = []() -> Result<InstanceGuard> { return make_error("lock: permission denied"); };
        runDesktopApp(o, [] { return std::unique_ptr<Platform>(); });
      },
      testing::ExitedWithCode(1), "无法检查桌面客户端实例: lock: permission denied");
}

// A private temporary file with the given text and mode.
struct TempFile {
  // Each instance gets a unique name from the process id and a counter; the destructor removes the
  // file.
  std::string path;
  TempFile(const std::string& text, mode_t mode) {
    path = (std::filesystem::temp_directory_path() / ("orb_auto_login_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter()++)))
               .string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  ~TempFile() { std::filesystem::remove(path); }
  // Function-local static, so the counter persists across instances without a separately defined
  // static member.
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// The file must be private to its owner: modes 0600 and 0400 load, any group or other bits fail.
// The first line is the account, the second the password, with CR stripped but other spaces kept.
TEST(AppTest, AutoLoginFileIsReadOnlyWhenPrivate) {
  struct Case {
    const char* text;
    mode_t mode;
    const char* account;   // expected, when it loads
    const char* password;
    const char* error;     // expected part of the failure otherwise
  } cases[] = {
      {"demo\ndemo-password\n", 0600, "demo", "demo-password", nullptr},
      {"demo\r\npass word \r\n", 0400, "demo", "pass word ", nullptr},
      {"demo\n", 0600, "demo", "", nullptr},  // an empty password: the page's remembered-password path
      {"demo\npw", 0640, nullptr, nullptr, "must be yours and private (mode 0600), not 0640"},
      {"demo\npw", 0604, nullptr, nullptr, "not 0604"},
      {"\npw\n", 0600, nullptr, nullptr, "has no account on its first line"},
  };
  for (const auto& c : cases) {
    TempFile f(c.text, c.mode);
    auto r = loadAutoLogin(f.path);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      // The file's contents hold "pw", so finding it in the message would mean the password was
      // copied into the error.
      EXPECT_EQ(r.error().message().find("pw"), std::string::npos) << "the password leaked into the error";
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->account, c.account);
      EXPECT_EQ(r->password, c.password);
    }
  }
  EXPECT_FALSE(loadAutoLogin("/nonexistent/orb-auto-login").ok());
  // A link is not followed: the file must be the one named.
  TempFile target("demo\npw\n", 0600);
  std::string link = target.path + ".link";
  // Loading through a symlink fails even though its target is a valid private file.
  std::filesystem::create_symlink(target.path, link);
  EXPECT_FALSE(loadAutoLogin(link).ok());
  std::filesystem::remove(link);
}

TEST(AppTest, AutoLoginSubmitsThePageFormOnceThePageHasLoaded) {
  EnvGuard smoke("ORBELUND_DESKTOP_SMOKE", nullptr);
  TempFile f("demo\nquote\"and</script>\n", 0600);
  EnvGuard env(kAutoLoginEnv, f.path.c_str());
  Harness h;
  bool envCleared = false;
  h.script = [&](FakePlatform& p) {
    // The variable is unset before the script runs, so the path does not pass on to child
    // processes.
    envCleared = std::getenv(kAutoLoginEnv) == nullptr;
    // The login script is sent only once the page has pulled its first snapshot.
    EXPECT_EQ(h.j->count("eval setTimeout"), 0) << "logged in before the page asked for its state";
    (void)p.bindings["desktopSnapshot"]("[]");
    (void)p.bindings["desktopSnapshot"]("[]");  // later pulls do not log in again
    p.dispatch([&p] { p.trayExit(); });
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.run(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(envCleared);
  EXPECT_EQ(h.j->count("eval setTimeout"), 1);
  std::string script;
  for (const auto& e : h.j->all()) {
    if (e.rfind("eval setTimeout", 0) == 0) script = e;
  }
  // Account and password go into the script as JSON strings, escaping the quote and the angle
  // brackets.
  EXPECT_NE(script.find(R"($('account').value = "demo";)"), std::string::npos) << script;
  // The password is a JSON string in the script; it cannot end the script.
  EXPECT_NE(script.find(R"($('password').value = "quote\"and\u003c/script\u003e";)"), std::string::npos) << script;
  EXPECT_NE(script.find("$('submitBtn').click()"), std::string::npos);
}

TEST(AppTest, AutoLoginWithAnOpenFileIsFatal) {
  TempFile f("demo\npw\n", 0644);
  EnvGuard env(kAutoLoginEnv, f.path.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Harness h;
        h.run();
      },
      testing::ExitedWithCode(1), "must be yours and private");
}

// StatePusher takes a dispatch function, an eval function and a shared quitting flag; a push made
// while one is still queued only updates the state that queued call will send.
TEST(AppTest, PusherDropsEverythingOnceQuitting) {
  std::atomic<bool> quitting{false};
  int dispatched = 0;
  std::vector<std::string> evals;
  std::vector<std::function<void()>> queued;
  StatePusher p([&](std::function<void()> fn) { dispatched++, queued.push_back(std::move(fn)); },
                [&](const std::string& js) { evals.push_back(js); }, quitting);
  ViewState s;
  s.Message = "a";
  p.push(s);
  s.Message = "b";
  // The second push reuses the pending dispatch instead of queueing another, so one eval carries
  // the last message.
  p.push(s);  // replaces the queued push
  EXPECT_EQ(dispatched, 1);
  for (auto& fn : queued) fn();
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_NE(evals[0].find(R"("message":"b")"), std::string::npos);
  s.Message = "c";
  p.push(s);
  // Every queued function is run again after the flag is set, the one already run included, and
  // none of them evaluates; a push made after quitting adds nothing either.
  quitting = true;  // set between queueing and running
  for (auto& fn : queued) fn();
  p.push(s);
  EXPECT_EQ(evals.size(), 1u);
}

}  // namespace
}  // namespace orb::desktop
