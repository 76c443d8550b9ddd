/*
 * Tests the desktop Controller against a scripted runtime and an in-memory credential store by
 * checking every ViewState it publishes and snapshots. ScriptedRuntime makes Run, Probe and
 * ApplyUpdate wait on one mutex and condition variable until the test sends a status, a finish
 * error, a probe answer or an apply answer. This lets the test move the controller's background
 * work forward one step at a time. Fixture connects the runtime, the store and a publish callback
 * that records each state. Its destructor finishes a pending run before it destroys the
 * controller.
 */
#include "desktop/controller.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "desktop/adapter.hpp"

namespace orb::desktop {
namespace {

using namespace std::chrono_literals;

// A runtime driven by the test: Run blocks until the test finishes it or
// its context ends; statuses are delivered from the test thread.
class ScriptedRuntime : public DesktopRuntime {
 public:
  // Run stores its arguments and sets running_ under mu_, then notifies so waitRunning can return.
  // It then waits until finish() supplies an error or the context ends.
  Error Run(const Context& ctx, const std::string& account, const std::string& password,
            std::function<void(DesktopStatus)> status) override {
    // Cancellation does not notify cv_ by itself, so this hook wakes the wait below. It takes mu_
    // before notifying so the wake-up cannot fall between the predicate check and the wait.
    auto wake = ctx.on_done([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    runs_++;
    account_ = account;
    password_ = password;
    status_ = std::move(status);
    ctx_ = ctx;
    running_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return finish_.has_value() || ctx.done(); });
    running_ = false;
    // When the run ends by cancellation, finish_ is empty and the run returns an empty Error.
    // finish_ is reset so the next Run waits for a new finish.
    Error err = finish_.value_or(Error());
    finish_.reset();
    lk.unlock();
    // The sleep runs after unlocking, so a runtime can take time to return after cancellation.
    // CloseWaitsForTheRunToRecordStopped uses this to check that Close still waits for the run.
    if (ctx.done() && lingerAfterCancel_ > 0ms) std::this_thread::sleep_for(lingerAfterCancel_);
    return err;
  }
  // Probe ignores its context, so only answerProbe can release it. With keep false the answer is
  // used up and the next probe waits again; with keep true, repeated probes return at once.
  Result<DesktopUpdateInfo> Probe(const Context&) override {
    std::unique_lock<std::mutex> lk(mu_);
    probes_++;
    cv_.wait(lk, [&] { return probeAnswer_.has_value(); });
    auto r = *probeAnswer_;
    if (!keepProbeAnswer_) probeAnswer_.reset();
    probesReturned_++;
    return r;
  }
  // Answers as told; with `swapAfterCancel`, a cancellation that arrives
  // first is ignored the way a swap in progress ignores it, and the swap
  // then takes a moment to finish.
  Error ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) override {
    // The same wake-up hook as in Run, so a cancelled context ends the wait even if no apply
    // answer ever arrives.
    auto wake = ctx.on_done([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    applies_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return applyAnswer_.has_value() || ctx.done(); });
    // No answer here means the context ended first.
    if (!applyAnswer_) {
      if (!swapAfterCancel_) return ctx.err();
      lk.unlock();
      // This simulates a swap that ignores cancellation. It sleeps 300ms, marks swapFinished_, and
      // reports success even though the context is done.
      std::this_thread::sleep_for(300ms);
      swapFinished_ = true;
      return {};
    }
    lk.unlock();
    // Progress is reported after unlocking, so the controller's callback never runs while the
    // runtime's mutex is held.
    progress("downloading abc");
    return *applyAnswer_;
  }

  void waitRunning() {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 5s, [&] { return running_; }));
  }
  // The callback is copied under the lock and called outside it. The controller's status handler
  // therefore runs on the test thread before emit returns, which is why tests call Snapshot right
  // after emit without waiting.
  void emit(DesktopStatus st) {
    std::function<void(DesktopStatus)> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn = status_;
    }
    fn(std::move(st));
  }
  // With the default empty Error, the run ends normally rather than failing.
  void finish(Error err = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    finish_ = err;
    cv_.notify_all();
  }
  void answerProbe(Result<DesktopUpdateInfo> r, bool keep = false) {
    std::lock_guard<std::mutex> lk(mu_);
    probeAnswer_ = r;
    keepProbeAnswer_ = keep;
    cv_.notify_all();
  }
  void answerApply(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    applyAnswer_ = e;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Call counters that the tests read to check how many times the controller reached the runtime.
  int runs_ = 0, probes_ = 0, applies_ = 0;
  bool running_ = false;
  std::string account_, password_;
  std::function<void(DesktopStatus)> status_;
  std::optional<Context> ctx_;
  std::optional<Error> finish_;
  std::optional<Result<DesktopUpdateInfo>> probeAnswer_;
  bool keepProbeAnswer_ = false;
  std::optional<Error> applyAnswer_;
  bool swapAfterCancel_ = false;
  int probesReturned_ = 0;
  // Reads any int member through a pointer-to-member while holding mu_, so waitUntil can poll
  // counters that the worker threads write.
  int counter(int ScriptedRuntime::*field) {
    std::lock_guard<std::mutex> lk(mu_);
    return this->*field;
  }
  // This is atomic because it is written after mu_ is released and read by the test once Close
  // returns.
  std::atomic<bool> swapFinished_{false};
  std::chrono::milliseconds lingerAfterCancel_{0};
};

// Credential store held in memory. Load fails when nothing is stored. Save and Delete count their
// calls, and failSave or failDelete makes them fail without changing item.
class MemoryStore : public CredentialStore {
 public:
  Error Delete() override {
    deletes++;
    // On failure, item is left untouched, so the stored account survives (checked in Logout).
    if (failDelete) return make_error("系统钥匙串清除失败（-1）");
    item.reset();
    return {};
  }
  Result<Credentials> Load() override {
    if (!item) return make_error("系统钥匙串读取失败（-25300）");
    return *item;
  }
  Error Save(const Credentials& c) override {
    saves++;
    if (failSave) return make_error("系统钥匙串保存失败（-1）");
    item = c;
    return {};
  }
  std::optional<Credentials> item;
  int saves = 0, deletes = 0;
  bool failSave = false, failDelete = false;
};

struct Fixture {
  // stored is set before the controller is built, so the constructor can read remembered
  // credentials. InitialStateAndRememberedCredentials expects the account and Remember to show up
  // immediately.
  explicit Fixture(std::optional<Credentials> stored = std::nullopt) {
    store->item = stored;
    // Every published state is appended under mu, so tests can inspect the order of emissions,
    // such as the stopping state that comes before stopped.
    ctl = std::make_unique<Controller>(
        runtime, store,
        [this](const ViewState& s) {
          std::lock_guard<std::mutex> lk(mu);
          published.push_back(s);
        },
        "1.4.1");
  }
  // Releases any Run still waiting for finish_ before the controller is destroyed.
  ~Fixture() {
    runtime->finish();
    ctl.reset();
  }
  std::size_t emissions() {
    std::lock_guard<std::mutex> lk(mu);
    return published.size();
  }
  // Login's run reaches the runtime on another thread, so waitRunning blocks until Run has
  // recorded its arguments and installed status_.
  void login(const std::string& a = "alice", const std::string& p = "secret", bool remember = false) {
    ASSERT_FALSE(ctl->Login(a, p, remember)) << "login failed";
    runtime->waitRunning();
  }
  // Waits until the run task has recorded the end of the run.
  void waitPhase(const std::string& phase) {
    // Polls for up to 500 × 10ms = 5s, because the end of a run is recorded on the run thread and
    // not on the test thread.
    for (int i = 0; i < 500 && ctl->Snapshot().Phase != phase; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ctl->Snapshot().Phase, phase);
  }

  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::mutex mu;
  std::vector<ViewState> published;
  std::unique_ptr<Controller> ctl;
};

// The default message "m" is what the phase table expects to see unchanged.
DesktopStatus status(std::string state, std::string message = "m", std::string log = {}) {
  DesktopStatus s;
  s.State = std::move(state);
  s.Message = std::move(message);
  s.Log = std::move(log);
  return s;
}

TEST(ControllerTest, InitialStateAndRememberedCredentials) {
  Fixture plain;
  auto s = plain.ctl->Snapshot();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.Version, "v1.4.1");
  EXPECT_EQ(s.Message, "登录后启动连接");
  EXPECT_EQ(s.Update, "准备检查更新…");
  EXPECT_FALSE(s.Remember);
  EXPECT_EQ(s.Account, "");

  // A stored credential makes the first snapshot show its account and Remember set.
  Fixture remembered(Credentials{"alice", "pw-stored"});
  s = remembered.ctl->Snapshot();
  EXPECT_EQ(s.Account, "alice");
  EXPECT_TRUE(s.Remember);
}

TEST(ControllerTest, LoginChecksItsInput) {
  struct Case {
    const char* name;
    std::string account, password;
    bool remember;
    std::string wantError;     // empty: accepted
    std::string wantAccount;   // as passed to the runtime
    std::string wantPassword;
  };
  // The stored password is used only when remember is on, the trimmed account matches the stored
  // one, and no password is typed. Example: "  alice " with remember on runs as "alice" with
  // "pw-stored". A typed password always takes precedence.
  const Case cases[] = {
      {"remembered password used", "alice", "", true, "", "alice", "pw-stored"},
      {"remembered account with spaces", "  alice ", "", true, "", "alice", "pw-stored"},
      {"remember off needs a password", "alice", "", false, "请输入账号和密码"},
      {"other account needs a password", "bob", "", true, "请输入账号和密码"},
      {"account of spaces", "   ", "pw", false, "请输入账号和密码"},
      {"given password wins", "alice", "typed", true, "", "alice", "typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Credentials{"alice", "pw-stored"});
    Error err = f.ctl->Login(c.account, c.password, c.remember);
    if (!c.wantError.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.wantError);
      // A rejected login publishes nothing and leaves the phase idle.
      EXPECT_EQ(f.emissions(), 0u);
      EXPECT_EQ(f.ctl->Snapshot().Phase, "idle");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    f.runtime->waitRunning();
    EXPECT_EQ(f.runtime->account_, c.wantAccount);
    EXPECT_EQ(f.runtime->password_, c.wantPassword);
    auto s = f.ctl->Snapshot();
    EXPECT_EQ(s.Phase, "authenticating");
    EXPECT_EQ(s.Message, "正在验证账号…");
    EXPECT_EQ(s.Account, c.wantAccount);
  }
}

TEST(ControllerTest, LoginDuringRunAndAfterClose) {
  Fixture f;
  f.login();
  // A second login during a run is refused, and the runtime still has one run for alice.
  Error err = f.ctl->Login("bob", "x", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "连接正在运行，请先停止");
  EXPECT_EQ(f.runtime->runs_, 1);
  EXPECT_EQ(f.runtime->account_, "alice");
  f.ctl->Close();
  // After Close, Login is refused with a different message.
  err = f.ctl->Login("bob", "xyz", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "客户端正在退出");
}

TEST(ControllerTest, StatusRecordsMapToPhases) {
  struct Case {
    std::string state;
    std::string wantPhase;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"syncing", "authenticating", "m"},
      {"configured", "connecting", "m（服务 2 个，隧道 5 条）"},
      {"online", "connected", "m"},
      {"degraded", "degraded", "m"},
      {"sync-error", "warning", "m"},
      {"stopping", "stopping", "m"},
      {"error", "error", "m"},
      {"something-new", "authenticating", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Fixture f;
    f.login();
    auto st = status(c.state);
    st.Services = 2;
    st.TunnelCount = 5;
    f.runtime->emit(st);
    auto s = f.ctl->Snapshot();
    EXPECT_EQ(s.Phase, c.wantPhase);
    EXPECT_EQ(s.Message, c.wantMessage);
  }
}

TEST(ControllerTest, LogOnlyRecordKeepsPhaseAndSplitsLines) {
  Fixture f;
  f.login();
  f.runtime->emit(status("online", "up"));
  // A record with an empty state only adds log lines and leaves phase and message alone. The
  // trailing newline produces no empty third line.
  f.runtime->emit(status("", "", "[10:00:00] [INFO] a\n[10:00:00] [WARN] b\n"));
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Message, "up");
  EXPECT_EQ(s.Logs, (std::vector<std::string>{"[10:00:00] [INFO] a", "[10:00:00] [WARN] b"}));
}

TEST(ControllerTest, RedactsPasswordsLongerThanTwoCodePoints) {
  struct Case {
    std::string password;
    bool redacted;
  };
  // The threshold counts code points, not bytes. "密码" is six UTF-8 bytes but only two code points,
  // so it stays visible, while the three-code-point "abc" and "密码啊" are hidden.
  const Case cases[] = {{"abc", true}, {"ab", false}, {"密码啊", true}, {"密码", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    Fixture f;
    f.login("alice", c.password);
    std::string text = "x" + c.password + "y" + c.password;
    std::string want = c.redacted ? "x[已隐藏]y[已隐藏]" : text;
    f.runtime->emit(status("online", text, "log " + text));
    auto s = f.ctl->Snapshot();
    EXPECT_EQ(s.Message, want);
    ASSERT_EQ(s.Logs.size(), 1u);
    EXPECT_EQ(s.Logs[0], "log " + want);
    // The error from a failed run is redacted the same way in the final error message.
    f.runtime->finish(make_error("boom " + text));
    f.waitPhase("error");
    EXPECT_EQ(f.ctl->Snapshot().Message, "连接失败：boom " + want);
  }
}

TEST(ControllerTest, LogKeepsNewest200Lines) {
  Fixture f;
  f.login();
  for (int i = 0; i < 250; ++i) f.runtime->emit(status("", "", "line " + std::to_string(i)));
  auto s = f.ctl->Snapshot();
  ASSERT_EQ(s.Logs.size(), 200u);
  EXPECT_EQ(s.Logs.front(), "line 50");
  EXPECT_EQ(s.Logs.back(), "line 249");
}

TEST(ControllerTest, KeychainWrittenOncePerRunAtFirstSettledPhase) {
  struct Case {
    const char* name;
    bool remember;
    std::vector<std::string> states;
    int wantSaves, wantDeletes;
  };
  // A settled state such as online saves or deletes exactly once per run, following remember, and
  // later settled records do not write again. Runs that only reach syncing or warning states never
  // touch the store.
  const Case cases[] = {
      {"remember saves once", true, {"syncing", "configured", "online", "degraded"}, 1, 0},
      {"forget deletes once", false, {"syncing", "online", "online"}, 0, 1},
      {"never settled leaves the keychain alone", true, {"syncing", "sync-error", "warning"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.login("alice", "secret", c.remember);
    for (const auto& st : c.states) f.runtime->emit(status(st));
    EXPECT_EQ(f.store->saves, c.wantSaves);
    EXPECT_EQ(f.store->deletes, c.wantDeletes);
  }
  // A second run settles again.
  Fixture f;
  f.login("alice", "secret", true);
  f.runtime->emit(status("online"));
  f.ctl->Stop();
  f.waitPhase("stopped");
  f.login("alice", "secret", true);
  f.runtime->emit(status("online"));
  EXPECT_EQ(f.store->saves, 2);
}

TEST(ControllerTest, KeychainFailureKeepsRunAndSaysSo) {
  Fixture f;
  // A failed save leaves the run connected but clears Remember and replaces the message.
  f.store->failSave = true;
  f.login("alice", "secret", true);
  f.runtime->emit(status("online", "all up"));
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_FALSE(s.Remember);
  EXPECT_EQ(s.Message, "连接已启动，但系统钥匙串保存失败；本次凭据不会被持久记住");
}

TEST(ControllerTest, ConfiguredNeverFallsBackDuringRunAndListsFollowCarriedSnapshots) {
  Fixture f;
  f.login();
  auto st = status("configured");
  st.Nodes = std::vector<DesktopNodeStatus>{{"n1", "连接中", 1}};
  st.TunnelStates = std::vector<DesktopTunnelStatus>{{"n1", "t1", "连接中"}};
  f.runtime->emit(st);
  // Configured stays set after a later sync-error. Lists change only when a record carries them,
  // so an empty optional leaves the rows as they were.
  f.runtime->emit(status("sync-error"));  // lists not carried: rows stay
  auto s = f.ctl->Snapshot();
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Phase, "warning");
  EXPECT_EQ(s.Nodes.size(), 1u);
  EXPECT_EQ(s.Tunnels.size(), 1u);
  auto empty = status("configured");
  // emplace creates present but empty vectors, which clear the rows instead of leaving them.
  empty.Nodes.emplace();
  empty.TunnelStates.emplace();
  f.runtime->emit(empty);  // carried but empty: rows cleared
  s = f.ctl->Snapshot();
  EXPECT_TRUE(s.Nodes.empty());
  EXPECT_TRUE(s.Tunnels.empty());
}

TEST(ControllerTest, StopAndRunEnd) {
  Fixture f;
  // Stop with no run changes nothing and publishes nothing.
  f.ctl->Stop();  // nothing runs: no change, no emission
  EXPECT_EQ(f.emissions(), 0u);

  f.login();
  f.runtime->emit(status("online"));
  auto before = f.emissions();
  f.ctl->Stop();
  f.waitPhase("stopped");
  {
    std::lock_guard<std::mutex> lk(f.mu);
    // Stop first publishes a stopping state, then the run's end records stopped, clears Configured
    // and adds a log line.
    ASSERT_GT(f.published.size(), before);
    EXPECT_EQ(f.published[before].Phase, "stopping");
    EXPECT_EQ(f.published[before].Message, "正在停止连接…");
  }
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Message, "连接已停止");
  EXPECT_FALSE(s.Configured);
  EXPECT_EQ(s.Logs.back(), "连接已停止");

  f.login();
  // A run that ends by itself gets its own end message, different from the one for a requested
  // stop.
  f.runtime->finish();
  f.waitPhase("stopped");
  EXPECT_EQ(f.ctl->Snapshot().Message, "连接已结束");
}

TEST(ControllerTest, StaleRecordsAreDropped) {
  Fixture f;
  f.login();
  // Keeps the first run's status callback so it can be called after that run is over.
  auto oldStatus = f.runtime->status_;
  f.ctl->Stop();
  f.waitPhase("stopped");
  auto before = f.emissions();
  oldStatus(status("online", "late"));  // after its run was cancelled
  EXPECT_EQ(f.emissions(), before);
  f.login("alice", "other");
  // After a new login, records from the older callback still do not change the new run's phase.
  oldStatus(status("online", "late"));  // from an older generation
  EXPECT_EQ(f.ctl->Snapshot().Phase, "authenticating");
}

TEST(ControllerTest, Logout) {
  Fixture f(Credentials{"alice", "pw-stored"});
  f.login("alice", "", true);
  f.runtime->emit(status("online", "up", "a log line"));
  // Logout is refused while a run is active.
  Error err = f.ctl->Logout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "请先停止连接，再退出账号");
  f.ctl->Stop();
  f.waitPhase("stopped");

  // When the store cannot delete, Logout fails and the account is kept.
  f.store->failDelete = true;
  err = f.ctl->Logout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "无法清除系统钥匙串，请重试");
  EXPECT_EQ(f.ctl->Snapshot().Account, "alice");

  f.store->failDelete = false;
  // A successful logout clears the account, Remember and the stored item, but keeps the log.
  ASSERT_FALSE(f.ctl->Logout());
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.Message, "已退出账号");
  EXPECT_EQ(s.Account, "");
  EXPECT_FALSE(s.Remember);
  EXPECT_FALSE(f.store->item.has_value());
  EXPECT_EQ(s.Logs.front(), "a log line");  // the log stays
  // The remembered password is gone with the account.
  err = f.ctl->Login("alice", "", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "请输入账号和密码");
}

TEST(ControllerTest, CloseWaitsForTheRunToRecordStopped) {
  Fixture f;
  f.runtime->lingerAfterCancel_ = 300ms;
  f.login();
  // Close returns only after the run has recorded stopped, even though the runtime waits 300ms
  // after cancellation before Run returns.
  f.ctl->Close();
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.Message, "连接已停止");
}

TEST(ControllerTest, UpdateChecksAndDismissal) {
  Fixture f;
  f.ctl->Probe();
  // A probe while another check is running is ignored, so the runtime sees one probe.
  f.ctl->Probe();  // a check is running: ignored
  EXPECT_EQ(f.ctl->Snapshot().Update, "正在检查更新…");
  f.runtime->answerProbe(DesktopUpdateInfo{"v2.0.0", "发现新版本 v2.0.0"});
  for (int i = 0; i < 500 && f.ctl->Snapshot().Update == "正在检查更新…"; ++i) std::this_thread::sleep_for(10ms);
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(f.runtime->probes_, 1);
  EXPECT_EQ(s.UpdateVersion, "v2.0.0");
  EXPECT_EQ(s.Logs.back(), "发现新版本 v2.0.0，请前往下载页更新");

  // Dismissing clears the offered version. A later probe for the same version updates the text but
  // does not offer it again or add a log line, so the log stays at one line.
  f.ctl->DismissUpdate();
  EXPECT_EQ(f.ctl->Snapshot().UpdateVersion, "");
  f.ctl->Probe();
  f.runtime->answerProbe(DesktopUpdateInfo{"v2.0.0", "发现新版本 v2.0.0"});
  for (int i = 0; i < 500 && f.ctl->Snapshot().Update == "正在检查更新…"; ++i) std::this_thread::sleep_for(10ms);
  s = f.ctl->Snapshot();
  EXPECT_EQ(s.Update, "发现新版本 v2.0.0");
  EXPECT_EQ(s.UpdateVersion, "");  // declined version is not offered again
  EXPECT_EQ(s.Logs.size(), 1u);

  f.ctl->Probe();
  // A public-key error gets its own text, and UpdateError is set to the same text as Update.
  f.runtime->answerProbe(make_error("update public key is invalid"));
  for (int i = 0; i < 500 && f.ctl->Snapshot().Update == "正在检查更新…"; ++i) std::this_thread::sleep_for(10ms);
  s = f.ctl->Snapshot();
  EXPECT_EQ(s.Update, "本地预览未配置有效更新公钥，自动更新检查不可用");
  EXPECT_EQ(s.UpdateError, s.Update);
}

TEST(ControllerTest, UpdateNowRunsOnceAndQuitsOnSuccess) {
  Fixture f;
  std::atomic<int> applied{0};
  f.ctl->SetOnApplied([&] { applied++; });
  // A second UpdateNow while the first is running is ignored, so the runtime sees one apply and
  // onApplied runs once.
  f.ctl->UpdateNow();
  f.ctl->UpdateNow();
  EXPECT_TRUE(f.ctl->Snapshot().Updating);
  f.runtime->answerApply({});
  for (int i = 0; i < 500 && applied == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(applied.load(), 1);
  EXPECT_EQ(f.runtime->applies_, 1);
  auto s = f.ctl->Snapshot();
  EXPECT_FALSE(s.Updating);
  EXPECT_EQ(s.Update, "更新完成，正在重启…");
  // The log holds the start line, the runtime's progress line, and the completion line, in that
  // order.
  EXPECT_EQ(s.Logs, (std::vector<std::string>{"用户确认自动更新，开始下载新版本", "downloading abc",
                                              "更新完成，正在重启以应用新版本"}));
}

TEST(ControllerTest, ProbeFailureTexts) {
  struct Case {
    Error err;
    std::string want;
  };
  // Failures are sorted by their wrapped deadline or cancel error, then by whether the message
  // contains the public-key text (a "decode:" prefix still matches). Anything else gets the
  // generic network text.
  const Case cases[] = {
      {wrap("probe", errs::deadline_exceeded()), "更新检查超时，请检查网络后重试"},
      {wrap("probe", errs::canceled()), "更新检查已取消，请稍后重试"},
      {make_error("decode: update public key is invalid"), "本地预览未配置有效更新公钥，自动更新检查不可用"},
      {make_error("dial tcp: refused"), "更新检查失败，请检查网络后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopUpdateProbeFailure(c.err), c.want) << c.err.message();
}

TEST(ControllerTest, VersionLabels) {
  // Labels trim whitespace and add a leading v only when missing. Blank input and "dev" get fixed
  // labels.
  const std::pair<const char*, const char*> cases[] = {
      {"1.4.1", "v1.4.1"}, {" v2.0 ", "v2.0"}, {"", "未知版本"}, {"  ", "未知版本"}, {"dev", "开发版（未注入发行版本）"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(desktopVersionLabel(in), want) << in;
}

TEST(ControllerTest, ViewStateJson) {
  ViewState s;
  s.Phase = "idle";
  s.Version = "v1";
  s.Update = "u<";
  EXPECT_EQ(encodeViewState(s),
            R"({"phase":"idle","version":"v1","configured":false,"account":"","message":"","remember":false,)"
            R"("update":"u\u003c","logs":null,"nodes":null,"tunnels":null})");
  s.UpdateVersion = "v2";
  s.Updating = true;
  s.UpdateError = "e";
  s.Logs = {"l"};
  // Once filled in, the optional update fields appear, and nodes and tunnels encode as arrays of
  // objects.
  s.Nodes = {{"n", "在线", 2}};
  s.Tunnels = {{"n", "t", "在线"}};
  EXPECT_EQ(encodeViewState(s),
            R"({"phase":"idle","version":"v1","configured":false,"account":"","message":"","remember":false,)"
            R"("update":"u\u003c","updateVersion":"v2","updating":true,"updateError":"e","logs":["l"],)"
            R"("nodes":[{"name":"n","state":"在线","tunnels":2}],"tunnels":[{"node":"n","name":"t","state":"在线"}]})");
}

}  // namespace
}  // namespace orb::desktop

namespace orb::desktop {
namespace {

// Polls for up to 2000 × 10ms = 20s and returns the final result of cond, so callers can assert on
// it.
bool waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// A check and an update never overlap and never lose each other's end: the
// check is known by its flag, not by the update line the update rewrites.
TEST(ControllerTest, ChecksAndUpdatesDoNotOverlap) {
  Fixture f;
  f.ctl->Probe();
  // Starting an update while a check runs replaces the update line at once.
  f.ctl->UpdateNow();  // while the check runs
  EXPECT_EQ(f.ctl->Snapshot().Update, "正在下载并安装更新…");
  f.ctl->Probe();  // still one check
  f.runtime->answerProbe(DesktopUpdateInfo{"v2.0.0", "发现新版本 v2.0.0"});
  // Waits until the check has returned, so its result arrives while the update is still running.
  ASSERT_TRUE(waitUntil([&] { return f.runtime->counter(&ScriptedRuntime::probesReturned_) == 1; }));
  // A probe during an update is ignored, which the probes_ count of 1 later confirms.
  f.ctl->Probe();  // no check during an update
  f.runtime->answerApply(make_error("update SHA-256 mismatch"));
  ASSERT_TRUE(waitUntil([&] { return !f.ctl->Snapshot().Updating; }));
  auto s = f.ctl->Snapshot();
  EXPECT_EQ(s.Update, "自动更新失败，请前往下载页手动安装最新版本");
  EXPECT_EQ(s.UpdateError, "update SHA-256 mismatch");
  EXPECT_EQ(f.runtime->counter(&ScriptedRuntime::probes_), 1);
  {
    // While the update ran, its line was never replaced by the check's.
    std::lock_guard<std::mutex> lk(f.mu);
    for (const auto& p : f.published) {
      if (p.Updating) {
        EXPECT_EQ(p.Update, "正在下载并安装更新…");
      }
    }
  }
  // Afterwards a check runs again (once the first one has recorded its end).
  f.runtime->answerProbe(DesktopUpdateInfo{"", "已是最新版本（v1.4.1）"}, true);
  // Probe is called repeatedly because the first check may not have recorded its end yet. Until it
  // does, new probes are ignored.
  ASSERT_TRUE(waitUntil([&] {
    f.ctl->Probe();
    return f.runtime->counter(&ScriptedRuntime::probes_) >= 2;
  }));
  ASSERT_TRUE(waitUntil([&] { return f.ctl->Snapshot().Update == "已是最新版本（v1.4.1）"; }));
}

// Quitting cancels a download at once, but waits for a swap that has begun.
TEST(ControllerTest, CloseWaitsForASwapInProgress) {
  {
    Fixture f;
    // Without swapAfterCancel, the apply ends as soon as Close cancels it, and Updating is cleared
    // by the time Close returns.
    f.ctl->UpdateNow();
    ASSERT_TRUE(waitUntil([&] { return f.runtime->counter(&ScriptedRuntime::applies_) == 1; }));
    f.ctl->Close();  // the download ends with the cancellation
    EXPECT_FALSE(f.ctl->Snapshot().Updating);
  }
  Fixture f;
  // With swapAfterCancel, the apply ignores the cancellation and sleeps 300ms. Close must not
  // return before swapFinished_ is set.
  f.runtime->swapAfterCancel_ = true;
  std::atomic<int> applied{0};
  f.ctl->SetOnApplied([&] { applied++; });
  f.ctl->UpdateNow();
  ASSERT_TRUE(waitUntil([&] { return f.runtime->counter(&ScriptedRuntime::applies_) == 1; }));
  f.ctl->Close();
  EXPECT_TRUE(f.runtime->swapFinished_.load());
}

TEST(AdapterTest, ProbeTexts) {
  struct Case {
    const char* name;
    Result<ReleaseOffer> offer;
    std::string version, message;
  };
  // SharedRuntime adds a v to the offered version and appends a notice for mandatory releases. An
  // empty offer reports the current version as up to date.
  const Case cases[] = {
      {"newer release", ReleaseOffer{"1.5.0", false}, "v1.5.0", "发现新版本 v1.5.0"},
      {"mandatory release", ReleaseOffer{"1.5.0", true}, "v1.5.0", "发现新版本 v1.5.0，本次为强制更新；请尽快更新"},
      {"nothing newer", ReleaseOffer{}, "", "已是最新版本（v1.4.1）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateActions actions;
    actions.probe = [o = c.offer](const Context&) { return o; };
    SharedRuntime rt("1.4.1", actions);
    auto info = rt.Probe(Context::background());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Version, c.version);
    EXPECT_EQ(info->Message, c.message);
  }
  UpdateActions failing;
  // A probe error comes back as the result's error and is classified the same way as the
  // controller's own probe failures.
  failing.probe = [](const Context&) -> Result<ReleaseOffer> { return make_error("update public key is invalid"); };
  auto info = SharedRuntime("1.4.1", failing).Probe(Context::background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(desktopUpdateProbeFailure(info.error()), "本地预览未配置有效更新公钥，自动更新检查不可用");
}

}  // namespace
}  // namespace orb::desktop
