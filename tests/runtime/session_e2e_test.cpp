// A desktop session end to end: RunDesktop against the built
// orbelund-configd (real HTTPS with its own CA, accounts and node files it
// re-reads when they change) and two built orbelund-serverd processes (one
// per node, run-time credentials checked with configd's key), with tcp
// tunnels to a local echo service. What the user would see is the stream
// of records; what the user would reach is the echo through the tunnels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/format.hpp"
#include "desktop/adapter.hpp"
#include "desktop/controller.hpp"
#include "runtime/runtime.hpp"
#include "support/local_services.hpp"
#include "support/run.hpp"

namespace orb::runtime {
namespace {

using desktop::DesktopStatus;
using namespace std::chrono_literals;

using orb::test::kPassword;

// What one session hands out (status records, or the window's view
// states), with waits on them.
template <class T>
class Recorder {
 public:
  void add(T st) {
    std::lock_guard lk(mu_);
    all_.push_back(std::move(st));
    cv_.notify_all();
  }
  std::vector<T> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  // Waits for an entry from index `from` on that satisfies `pred`; its index.
  std::optional<std::size_t> wait(std::size_t from, const std::function<bool(const T&)>& pred,
                                  std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    std::optional<std::size_t> hit;
    cv_.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < all_.size(); ++i)
        if (pred(all_[i])) return hit = i, true;
      return false;
    });
    return hit;
  }
  std::string dump() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& r : all_) s += line_of(r);
    return s;
  }

 private:
  static std::string line_of(const DesktopStatus& r) { return "[" + r.State + "] " + r.Message + "\n" + r.Log + "\n"; }
  static std::string line_of(const desktop::ViewState& v) { return "(" + v.Phase + ") " + v.Message + "\n"; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> all_;
};
using Records = Recorder<DesktopStatus>;

auto state_is(std::string state, std::string message = "") {
  return [state, message](const DesktopStatus& s) {
    return s.State == state && (message.empty() || s.Message == message);
  };
}

// A session on its own thread.
class Session {
 public:
  Session(std::string account, std::string password, RunOptions opts) : ctx_(Context::background().with_cancel()) {
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, account, password, opts] {
      result_ = RunDesktop(ctx_, account, password, [this](DesktopStatus st) { records.add(std::move(st)); }, opts);
      ended_ = std::chrono::steady_clock::now();
      done_.set();
    });
  }
  ~Session() {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The session's result once it ended by itself.
  std::optional<Error> result(std::chrono::seconds limit = 60s) {
    if (!done_.wait_blocking(limit)) return std::nullopt;
    thread_.join();
    return result_;
  }
  // Cancels and returns how long RunDesktop took to return.
  std::chrono::milliseconds stop() {
    auto at = std::chrono::steady_clock::now();
    ctx_.cancel();
    EXPECT_TRUE(done_.wait_blocking(30s));
    thread_.join();
    EXPECT_FALSE(result_) << result_.message();
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - at);
  }
  std::chrono::steady_clock::time_point started() const { return started_; }
  Records records;

 private:
  Context ctx_;
  Waiter done_;
  Error result_;
  std::chrono::steady_clock::time_point started_, ended_;
  std::thread thread_;
};

class SessionE2E : public ::testing::Test, protected orb::test::LocalServices {
 protected:
  SessionE2E() : LocalServices(18000, 2000) {}
  void SetUp() override { start(); }

  // Opens a connection through a tunnel and proves it with a round trip.
  StreamPtr open_through(int remote) {
    StreamPtr out;
    orb::test::run(rt_, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", remote_[remote]);
      if (!c) co_return;
      if (co_await round_trip(*c, "hello")) out = *c;
    }, 20s);
    return out;
  }
  static asio::awaitable<bool> round_trip(StreamPtr s, std::string payload) {
    if ((co_await s->write(asio::buffer(payload))).err) co_return false;
    std::string got(payload.size(), '\0');
    (void)s->set_read_deadline(SteadyClock::now() + 5s);
    auto r = co_await read_full(s, asio::buffer(got));
    co_return !r.err && got == payload;
  }
  bool still_works(StreamPtr s) {
    bool ok = false;
    orb::test::run(rt_, [&]() -> asio::awaitable<void> { ok = co_await round_trip(s, "again"); }, 20s);
    return ok;
  }
  // A tunnel carries traffic within the bound (it may be set up again).
  bool reachable(int remote, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = open_through(remote)) {
        s->close();
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

// A login: syncing, configured with every tunnel connecting, then online
// with the transition lines, then all online; traffic flows; stopping
// closes everything at once.
TEST_F(SessionE2E, LoginBringsTunnelsOnlineAndStopClosesThem) {
  Session s("demo", kPassword, opts_);
  auto all_online = s.records.wait(0, state_is("online", "全部隧道在线（2 条）"));
  ASSERT_TRUE(all_online) << s.records.dump();
  auto online_at = std::chrono::steady_clock::now();
  auto recs = s.records.all();
  EXPECT_EQ(recs[0].State, "syncing");
  EXPECT_EQ(recs[0].Message, "正在认证并同步配置");
  ASSERT_GE(recs.size(), 3u);
  const auto& configured = recs[1];
  EXPECT_EQ(configured.State, "configured") << s.records.dump();
  EXPECT_EQ(configured.Message, "配置已同步；服务正在连接或重连，隧道在线状态尚未核验");
  EXPECT_EQ(configured.Services, 2);
  EXPECT_EQ(configured.TunnelCount, 2);
  ASSERT_TRUE(configured.Nodes);
  EXPECT_EQ(configured.Nodes->size(), 2u);
  EXPECT_EQ((*configured.Nodes)[0].Name, format("127.0.0.1:%d", server_port_[0]));
  EXPECT_NE(configured.Log.find("配置已同步：服务 2 个，隧道 2 条"), std::string::npos) << configured.Log;
  const auto& online = recs[*all_online];
  ASSERT_TRUE(online.TunnelStates);
  for (const auto& t : *online.TunnelStates) EXPECT_EQ(t.State, "在线") << t.Name;
  for (const auto& n : *online.Nodes) EXPECT_EQ(n.State, "已连接") << n.Name;
  // The transition line, unless the monitor's very first look already
  // found everything online.
  if (*all_online > 2) {
    bool line = false;
    for (std::size_t i = 2; i <= *all_online; ++i)
      line = line || recs[i].Log.find(format("[INFO] [节点 127.0.0.1:%d] [隧道 n0.echo0] 已上线", server_port_[0])) !=
                         std::string::npos;
    EXPECT_TRUE(line) << s.records.dump();
  }
  std::printf("login to all tunnels online: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(online_at - s.started()).count()));

  // Through both tunnels; each new connection shows as a log-only record.
  ASSERT_TRUE(reachable(0));
  ASSERT_TRUE(reachable(1));
  auto arrived = s.records.wait(0, [](const DesktopStatus& r) {
    return r.State.empty() && r.Log.find("[隧道 n1.echo1] 新连接到达") != std::string::npos;
  });
  EXPECT_TRUE(arrived) << s.records.dump();

  auto held = open_through(0);
  ASSERT_TRUE(held);
  auto took = s.stop();
  std::printf("stop to RunDesktop returned: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
  auto count = s.records.size();
  EXPECT_FALSE(still_works(held)) << "the tunnel outlived the session";
  EXPECT_EQ(s.records.size(), count) << "a record after RunDesktop returned";
}

// Changes on the service while connected, one after another.
TEST_F(SessionE2E, ConfigurationChangesWhileConnected) {
  Session s("demo", kPassword, opts_);
  ASSERT_TRUE(s.records.wait(0, state_is("online", "全部隧道在线（2 条）"))) << s.records.dump();
  auto held = open_through(0);
  ASSERT_TRUE(held);

  // A proxy added to node b: lists updated in place, node a untouched.
  std::size_t mark = s.records.size();
  write_node("b", node_text(1, {1, 2}));
  ASSERT_TRUE(s.records.wait(mark, [](const DesktopStatus& r) { return r.State == "configured" && r.TunnelCount == 3; }))
      << s.records.dump();
  ASSERT_TRUE(s.records.wait(mark, state_is("online", "全部隧道在线（3 条）"))) << s.records.dump();
  EXPECT_TRUE(reachable(2));
  EXPECT_TRUE(still_works(held)) << "node a's connection was disturbed by an in-place update";

  // A broken text: degraded, the old set keeps running.
  mark = s.records.size();
  write_node("a", "serverAddr = [broken\n");
  auto degraded = s.records.wait(mark, state_is("degraded", "配置更新失败，继续运行上一次有效配置"));
  ASSERT_TRUE(degraded) << s.records.dump();
  auto rec = s.records.all()[*degraded];
  EXPECT_NE(rec.Log.find("[WARN] 配置更新失败，继续运行上一次有效配置并等待下次同步：bootstrap configuration parsing failed"),
            std::string::npos)
      << rec.Log;
  EXPECT_TRUE(still_works(held));

  // A server setting of node a changes: a new set (node a's connection ends).
  mark = s.records.size();
  write_node("a", node_text(0, {0}, "[log]\nlevel = \"warn\"\n"));
  ASSERT_TRUE(s.records.wait(mark, state_is("configured", "配置已同步；服务正在连接或重连，隧道在线状态尚未核验")))
      << s.records.dump();
  auto end = std::chrono::steady_clock::now() + 30s;
  while (still_works(held) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(still_works(held)) << "the old service set kept running";
  ASSERT_TRUE(s.records.wait(mark, state_is("online", "全部隧道在线（3 条）"))) << s.records.dump();
  EXPECT_TRUE(reachable(0));

  s.stop();
}

// An empty configuration empties the set; the next one with tunnels builds
// a new set. A credential renewal alone needs no service then.
TEST_F(SessionE2E, EmptyConfigurationEmptiesTheSet) {
  write_node("blank", node_text(0, {0}));
  Session s("blank", kPassword, opts_);
  ASSERT_TRUE(s.records.wait(0, state_is("online", "全部隧道在线（1 条）"))) << s.records.dump();
  std::size_t mark = s.records.size();
  write_node("blank", "");
  auto emptied = s.records.wait(mark, [](const DesktopStatus& r) { return r.State == "configured" && r.Services == 0; });
  ASSERT_TRUE(emptied) << s.records.dump();
  auto rec = s.records.all()[*emptied];
  ASSERT_TRUE(rec.Nodes);
  EXPECT_TRUE(rec.Nodes->empty()) << "the rows are carried (empty) so the window clears them";
  EXPECT_NE(rec.Log.find("当前暂无可用隧道：服务 0 个，5 秒后继续同步"), std::string::npos) << rec.Log;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (reachable(0, 1s) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(reachable(0, 1s));

  mark = s.records.size();
  write_node("blank", node_text(0, {0}));
  ASSERT_TRUE(s.records.wait(mark, state_is("online", "全部隧道在线（1 条）"))) << s.records.dump();
  EXPECT_TRUE(reachable(0));
  s.stop();
}

// Rejections: each ends the session after "syncing" and "sync-error", with
// the service's known reason in the log and in the result.
TEST_F(SessionE2E, RejectionsReachTheUser) {
  struct Case {
    const char* account;
    const char* password;
    std::string reason;
  } cases[] = {
      {"demo", "wrong-password", "客户端账号或密码错误，请重新输入"},
      {"nobody", kPassword, "客户端账号或密码错误，请重新输入"},
      {"empty", kPassword, "当前账号暂无可用隧道，请先在控制台创建隧道"},
      {"lost", kPassword, "隧道绑定的服务器不可用，请在控制台重新选择节点"},
      // Two failures from this address, then the account waits.
      {"limited", "bad-1", "客户端账号或密码错误，请重新输入"},
      {"limited", "bad-2", "客户端账号或密码错误，请重新输入"},
  };
  for (const auto& c : cases) {
    Session s(c.account, c.password, opts_);
    auto result = s.result();
    ASSERT_TRUE(result) << c.account;
    ASSERT_TRUE(*result) << c.account;
    EXPECT_EQ(result->message(), c.reason) << c.account;
    auto recs = s.records.all();
    ASSERT_EQ(recs.size(), 2u) << s.records.dump();
    EXPECT_EQ(recs[0].State, "syncing");
    EXPECT_EQ(recs[1].State, "sync-error");
    EXPECT_EQ(recs[1].Message, "配置同步失败；如已有有效配置则继续运行");
    EXPECT_NE(recs[1].Log.find("[WARN] 配置同步失败：" + c.reason + "，10 秒后自动重试"), std::string::npos)
        << recs[1].Log;
    EXPECT_EQ(recs[1].Log.find(c.password), std::string::npos);
  }
  // The account now waits 1 s after each failure (doubling); a try within
  // the wait is turned away before its password is looked at. On a slow
  // machine a try may come after the wait: it fails and the next wait is
  // longer.
  std::string limited;
  for (int i = 0; i < 5 && limited != "登录尝试过多，请稍后再试"; ++i) {
    Session s("limited", "bad-again", opts_);
    auto result = s.result();
    ASSERT_TRUE(result && *result);
    limited = result->message();
    if (limited == "登录尝试过多，请稍后再试") {
      auto recs = s.records.all();
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_NE(recs[1].Log.find("[WARN] 配置同步失败：登录尝试过多，请稍后再试，10 秒后自动重试"), std::string::npos)
          << recs[1].Log;
    }
  }
  EXPECT_EQ(limited, "登录尝试过多，请稍后再试");

  // The program is too old for the service.
  write_accounts("minClientVersion = \"99.0\"");
  auto end = std::chrono::steady_clock::now() + 30s;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    Session s("demo", kPassword, opts_);
    auto result = s.result();
    ASSERT_TRUE(result && *result);
    last = result->message();
    if (last == "客户端版本不受支持，请更新客户端后重试") break;
    std::this_thread::sleep_for(300ms);  // until configd has re-read its file
  }
  EXPECT_EQ(last, "客户端版本不受支持，请更新客户端后重试");
}

// The operator withdraws the credential key (or leaves a broken one): a
// login that passes every other check is answered with the key's code, the
// user reads its text, and configd's log says why. With a key back in
// place, logins work again without a restart.
TEST_F(SessionE2E, CredentialKeyUnavailableUntilBack) {
  const auto key_file = dir_ / "capability.key";
  const std::string key = orb::test::slurp(key_file);
  ASSERT_FALSE(key.empty());
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string why;  // in configd's log
  } cases[] = {
      {"missing", [&] { std::filesystem::remove(key_file); }, "No such file or directory"},
      {"broken", [&] { orb::test::write_file(key_file, "not a key\n"); }, "does not hold a hexadecimal key"},
  };
  for (const auto& c : cases) {
    c.spoil();
    Session s("single", kPassword, opts_);
    auto result = s.result();
    ASSERT_TRUE(result && *result) << c.what;
    EXPECT_EQ(result->message(), "客户端配置凭证暂时无法生成，请稍后重试") << c.what;
    auto recs = s.records.all();
    ASSERT_EQ(recs.size(), 2u) << s.records.dump();
    EXPECT_EQ(recs[1].State, "sync-error");
    EXPECT_NE(recs[1].Log.find("[WARN] 配置同步失败：客户端配置凭证暂时无法生成，请稍后重试，10 秒后自动重试"),
              std::string::npos)
        << recs[1].Log;
    auto log = orb::test::slurp(dir_ / "configd.out");
    auto said = log.rfind("runtime credential key unusable, logins are answered RIZU_CONFIG_CAPABILITY_UNAVAILABLE");
    ASSERT_NE(said, std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.why, said), std::string::npos) << c.what << "\n" << log;
    orb::test::write_file(key_file, key);
  }
  Session s("single", kPassword, opts_);
  ASSERT_TRUE(s.records.wait(0, state_is("online", "全部隧道在线（1 条）"))) << s.records.dump();
  EXPECT_TRUE(reachable(0));
  s.stop();
  EXPECT_NE(orb::test::slurp(dir_ / "configd.out").find("runtime credential key " + key_file.string() + " read again"),
            std::string::npos);
}

// The service down at the first fetch ends the session with the network
// text; down later, the tunnels keep running and the log names the
// interval in force.
TEST_F(SessionE2E, ServiceDownFirstAndLater) {
  {
    auto opts = opts_;
    opts.endpoint = format("https://127.0.0.1:%d/api/v1/rizu/config", free_port());
    Session s("demo", kPassword, opts);
    auto result = s.result();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(result->message(), "连接失败，请检查网络后重试");
    auto recs = s.records.all();
    ASSERT_EQ(recs.size(), 2u) << s.records.dump();
    EXPECT_NE(recs[1].Log.find("配置同步失败：配置同步暂时不可用，10 秒后自动重试"), std::string::npos) << recs[1].Log;
  }
  Session s("demo", kPassword, opts_);
  ASSERT_TRUE(s.records.wait(0, state_is("online", "全部隧道在线（2 条）"))) << s.records.dump();
  std::size_t mark = s.records.size();
  configd_->stop();
  auto err = s.records.wait(mark, state_is("sync-error"));
  ASSERT_TRUE(err) << s.records.dump();
  EXPECT_NE(s.records.all()[*err].Log.find("配置同步失败：配置同步暂时不可用，5 秒后自动重试"), std::string::npos)
      << s.records.dump();
  EXPECT_TRUE(reachable(0));
  EXPECT_TRUE(reachable(1));
  s.stop();
}

// A credential near its expiry is renewed at every poll; the services stay
// and, after each "configured" record, the monitor shows the tunnels online
// again instead of leaving the window on "connecting".
TEST_F(SessionE2E, RenewalKeepsServicesAndTheWindowOnline) {
  write_accounts("capabilityTtlSeconds = 60");
  Session s("demo", kPassword, opts_);
  auto online = s.records.wait(0, state_is("online", "全部隧道在线（2 条）"));
  ASSERT_TRUE(online) << s.records.dump();
  auto held = open_through(1);
  ASSERT_TRUE(held);
  auto renewed = s.records.wait(*online + 1, state_is("configured", "配置已同步；服务正在连接或重连，隧道在线状态尚未核验"));
  ASSERT_TRUE(renewed) << s.records.dump();
  auto again = s.records.wait(*renewed + 1, state_is("online", "全部隧道在线（2 条）"), 20s);
  EXPECT_TRUE(again) << s.records.dump();
  EXPECT_TRUE(still_works(held)) << "a renewal recreated the services";
  s.stop();
}

// A node whose server accepts the connection but never answers the login
// is replaced (its server setting changes) while that first login waits:
// the retired service's cut-short login does not end the session.
TEST_F(SessionE2E, ReplacingASetDuringItsFirstLogin) {
  auto silent = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  std::vector<StreamPtr> held;
  std::mutex held_mu;
  spawn(rt_.executor(), Context::background(), [](std::shared_ptr<TcpListener> l, std::vector<StreamPtr>* keep,
                                                   std::mutex* mu) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      std::lock_guard lk(*mu);
      keep->push_back(*c);  // accepted, never answered
    }
  }(*silent, &held, &held_mu));
  std::string text = node_text(0, {0});
  auto at = text.find(format("serverPort = %d", server_port_[0]));
  text.replace(at, format("serverPort = %d", server_port_[0]).size(), format("serverPort = %d", (*silent)->port()));
  write_node("a", text);
  Session s("single", kPassword, opts_);
  ASSERT_TRUE(s.records.wait(0, state_is("configured"))) << s.records.dump();
  write_node("a", node_text(0, {0}));
  auto online = s.records.wait(0, state_is("online", "全部隧道在线（1 条）"));
  ASSERT_TRUE(online) << s.records.dump();
  EXPECT_TRUE(reachable(0));
  s.stop();
  (*silent)->close();
}

// A node whose proxy the server refuses stays "connecting": the status
// monitor says so, and repeats its picture after every "configured"
// record from a poll instead of leaving the window on "connecting".
TEST_F(SessionE2E, NothingOnlineIsReported) {
  // remotePort outside the server's allowed ports.
  std::string text = node_text(0, {}) + format(R"(
[[proxies]]
name = "refused"
type = "tcp"
localPort = 1
remotePort = %d
)",
                                               free_port());
  write_node("a", text);
  Session s("single", kPassword, opts_);
  auto rec = s.records.wait(0, state_is("configured", "服务正在连接或重连，暂无隧道在线"));
  ASSERT_TRUE(rec) << s.records.dump();
  auto r = s.records.all()[*rec];
  EXPECT_EQ(r.Log.substr(10), " [INFO] 服务正在连接或重连，暂无隧道在线");
  ASSERT_TRUE(r.TunnelStates);
  EXPECT_EQ((*r.TunnelStates)[0].State, "连接中");
  EXPECT_EQ((*r.Nodes)[0].State, "连接中");
  s.stop();
}

// Credentials kept in memory, for a controller without a keyring.
class MemoryStore : public desktop::CredentialStore {
 public:
  Error Delete() override { return {}; }
  Result<desktop::Credentials> Load() override { return make_error("nothing remembered"); }
  Error Save(const desktop::Credentials&) override { return {}; }
};

// The window's three ways out while tunnels are up, through the desktop
// controller wired to RunDesktop as the program wires it: "停止连接", logging
// out (the page stops the run first: logout is refused while one is in
// progress) and quitting (the controller's Close). Each one ends the session
// for good: a connection through a tunnel ends, the tunnels' ports close,
// and the controller shows the run over. The time each took is printed;
// the sanitizer build (scripts/asan.sh) shows that no task outlives it.
TEST_F(SessionE2E, StopLogoutAndQuitWhileConnected) {
  enum class Way { Stop, Logout, Quit };
  const struct {
    const char* name;
    Way way;
  } cases[] = {{"stop", Way::Stop}, {"logout", Way::Logout}, {"quit", Way::Quit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = opts_;
    desktop::RunAction run = [opts](const Context& ctx, std::string account, std::string password,
                                    std::function<void(DesktopStatus)> status) {
      return RunDesktop(ctx, std::move(account), std::move(password), std::move(status), opts);
    };
    Recorder<desktop::ViewState> views;
    auto ended = [](const desktop::ViewState& v) { return v.Phase == "stopped"; };
    std::chrono::milliseconds took{};
    StreamPtr held;
    {
      desktop::Controller ctl(std::make_shared<desktop::SharedRuntime>("1.4.1", desktop::UpdateActions{}, run),
                              std::make_shared<MemoryStore>(),
                              [&views](const desktop::ViewState& v) { views.add(v); }, "1.4.1");
      ASSERT_FALSE(ctl.Login("demo", kPassword, false));
      ASSERT_TRUE(views.wait(0, [](const desktop::ViewState& v) {
        return v.Phase == "connected" && v.Message == "全部隧道在线（2 条）";
      })) << views.dump();
      held = open_through(0);
      ASSERT_TRUE(held);
      const std::size_t mark = views.size();
      auto at = std::chrono::steady_clock::now();
      switch (c.way) {
        case Way::Stop:
          ctl.Stop();
          ASSERT_TRUE(views.wait(mark, ended)) << views.dump();
          break;
        case Way::Logout: {
          ctl.Stop();
          ASSERT_TRUE(views.wait(mark, ended)) << views.dump();
          auto err = ctl.Logout();
          ASSERT_FALSE(err) << err.message();
          EXPECT_EQ(ctl.Snapshot().Message, "已退出账号");
          break;
        }
        case Way::Quit:
          ctl.Close();
          EXPECT_TRUE(views.wait(mark, ended, 0s)) << "Close returned before the run was over\n" << views.dump();
          break;
      }
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    }
    std::printf("%s while connected, until the run was over: %lld ms\n", c.name, static_cast<long long>(took.count()));
    EXPECT_FALSE(still_works(held)) << "a tunnel outlived the session";
    auto end = std::chrono::steady_clock::now() + 30s;
    while ((reachable(0, 1s) || reachable(1, 1s)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(reachable(0, 1s));
    EXPECT_FALSE(reachable(1, 1s));
  }
}

}  // namespace
}  // namespace orb::runtime
