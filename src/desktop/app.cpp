/*
 * Runs the desktop client. It either performs a pending bundle swap and exits, or it takes the
 * single-instance guard, builds the native window, tray and controller, binds the page's calls to
 * controller operations and runs the event loop until quit. Controller state reaches the page
 * through StatePusher, which coalesces pushes so at most one render script waits on the UI thread.
 * Cleanup runs through a stack of exit actions in reverse order of registration; then threads are
 * joined and the platform is destroyed before the controller. Optional environment settings load a
 * private auto-login file and drive a smoke test of the hide, show and close paths.
 */
#include "desktop/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "desktop/resources.hpp"

namespace orb::desktop {

namespace {

// Logs the text and ends the process at once with status 1. _Exit skips destructors and atexit
// handlers, so no exit action runs and no thread is joined, and stderr is flushed by hand first.
[[noreturn]] void fatal(std::string_view text) {
  desktopLog(text);
  std::fflush(stderr);
  std::_Exit(1);
}

// Resumes the search just past each inserted text, so a replacement that itself contains `from` is
// not replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Arguments of a bound call: a JSON array.
Result<boost::json::array> callArgs(const std::string& argsJson) {
  auto v = orb::json::parse(argsJson);
  if (!v.ok()) return v.error();
  if (!v->is_array()) return make_error("bound call arguments must be an array");
  return v->as_array();
}

// Positions in the message count from 1, so index 0 is reported as argument 1. A missing element
// and a non-string element give the same error.
Result<std::string> argString(const boost::json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_string()) return orb::errorf("argument %d must be a string", static_cast<int>(i + 1));
  return std::string(a[i].as_string());
}

}  // namespace

// Each line is the local time to the second, a space, the text and a newline, written with one
// fwrite. localtime_r is the reentrant form, as several threads log.
void desktopLog(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Quotes become numeric references, so the result fits in element text or in an attribute quoted
// either way.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every BRAND_DATA becomes a PNG data URL of the embedded image, and every APP_VERSION becomes the
// escaped version label.
std::string preparePage(std::string_view html, std::string_view brandPng, std::string_view versionLabel) {
  std::string page(html);
  replaceAll(page, "BRAND_DATA", "data:image/png;base64," + base64_encode(brandPng));
  replaceAll(page, "APP_VERSION", htmlEscape(versionLabel));
  return page;
}

Result<AutoLogin> loadAutoLogin(const std::string& path) {
  // O_NOFOLLOW refuses a symlink as the last path component. The checks below run on the open
  // descriptor, so the file inspected is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return orb::errorf("auto-login file %s: %s", path, std::strerror(errno));
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return orb::errorf("auto-login file %s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return orb::errorf("auto-login file %s is not a regular file", path);
  // Refuses any group or other permission bit and any owner other than the effective user. For
  // example, mode 0644 fails and is reported as 0644.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return orb::errorf("auto-login file %s must be yours and private (mode 0600), not %s", path, std::string(mode));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return orb::errorf("auto-login file %s: %s", path, std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The cap is checked after each append, so reading stops at most one 4096-byte chunk past 64
    // KiB.
    if (text.size() > 64 * 1024) return orb::errorf("auto-login file %s is too large", path);
  }
  // Returns the text from pos up to the next newline without a trailing CR, and moves pos past
  // that newline or to the end. Once at the end it returns an empty string.
  auto line = [&text](std::size_t& pos) {
    std::size_t end = text.find('\n', pos);
    std::string out = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  };
  std::size_t pos = 0;
  AutoLogin login;
  login.account = line(pos);
  // A missing second line gives an empty password. Only the account is required, and lines after
  // the second are ignored.
  login.password = line(pos);
  if (login.account.empty()) return orb::errorf("auto-login file %s has no account on its first line", path);
  return login;
}

// JSON encoding turns the account and password into JavaScript string literals, so quotes or
// backslashes in them cannot end the literal.
std::string autoLoginScript(const AutoLogin& login) {
  // Runs after the page's pending promise callbacks (its first render sets
  // the account field), then acts as a user would.
  return "setTimeout(function () {"
         " var $ = function (id) { return document.getElementById(id); };"
         " $('account').value = " + orb::json::encode(login.account) + ";"
         " $('password').value = " + orb::json::encode(login.password) + ";"
         " $('remember').checked = false;"
         " $('submitBtn').click();"
         " }, 0)";
}

// The && makes the call do nothing while the page has not yet defined renderState.
std::string renderStateScript(const std::string& stateJson) {
  return "window.renderState && window.renderState(" + stateJson + ")";
}

// Each push replaces latest_, and only a push that finds nothing queued dispatches a task. That
// task takes whatever is latest when it runs on the UI thread, so a burst of states renders once,
// with the newest. published_ and evaluated_ count pushes and renders.
void StatePusher::push(const ViewState& s) {
  if (quitting_.load()) return;
  // Invalid UTF-8 becomes U+FFFD, so this cannot fail.
  std::string json = encodeViewState(s);
  published_.fetch_add(1);
  std::lock_guard<std::mutex> lk(mu_);
  latest_ = std::move(json);
  if (queued_) return;
  queued_ = true;
  dispatch_([this] {
    std::string json;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Clearing latest_ and queued_ under the same lock means a push arriving after this point
      // queues a fresh task rather than being lost.
      json.swap(latest_);
      queued_ = false;
    }
    // Checked again on the UI thread because quitting may have been set after the task was queued.
    if (quitting_.load()) return;
    evaluated_.fetch_add(1);
    eval_(renderStateScript(json));
  });
}

int runDesktopApp(const AppOptions& opts, const std::function<std::unique_ptr<Platform>()>& makePlatform) {
  // With a bundle path in the environment, this process only performs the swap and logs the
  // outcome; no window is opened.
  if (const char* zip = std::getenv("ORBELUND_DESKTOP_APPLY_ZIP"); zip && *zip) {
    Error err = opts.applyZip ? opts.applyZip(zip) : make_error("bundle swap is not available in this build");
    if (err) {
      desktopLog(orb::format("APPLY-FAILED: %v", err));
      return 1;
    }
    desktopLog("APPLY-OK: 已换包并拉起新版本");
    return 0;
  }
  const char* smokeEnv = std::getenv("ORBELUND_DESKTOP_SMOKE");
  const bool smoke = smokeEnv && std::string_view(smokeEnv) == "1";
  std::optional<AutoLogin> autoLogin;
  // The auto-login file is read before anything starts, and a bad file ends the process. The
  // variable is then removed so processes started later do not see the path.
  if (const char* file = std::getenv(kAutoLoginEnv); file && *file) {
    auto login = loadAutoLogin(file);
    if (!login.ok()) fatal(login.error().message());
    autoLogin = std::move(*login);
    ::unsetenv(kAutoLoginEnv);
  }

  auto guard = opts.acquireInstance();
  if (!guard.ok()) fatal(orb::format("无法检查桌面客户端实例: %v", guard.error()));
  // Another instance holds the guard, so this one exits quietly with status 0.
  if (!guard->acquired) return 0;

  // Exit actions, run last registered first.
  std::vector<std::function<void()>> exitActions;
  auto runExitActions = [&] {
    while (!exitActions.empty()) {
      auto fn = std::move(exitActions.back());
      exitActions.pop_back();
      fn();
    }
  };
  auto release = guard->release;
  // Registered first, so the instance guard is released last.
  exitActions.push_back([release] { release(); });
  if (opts.cleanupStale) opts.cleanupStale();

  std::unique_ptr<Platform> platform = makePlatform();
  Platform& ui = *platform;
  Error werr = ui.createWindow();
  // Registered before the error check, so a failed creation is still destroyed before the guard is
  // released.
  exitActions.push_back([&ui] { ui.destroy(); });
  if (werr) {
    desktopLog("无法创建原生窗口；Windows需要WebView2 Runtime");
    runExitActions();
    return 1;
  }
  ui.setTitle("Orbelund");
  ui.setSize(1180, 780);

  auto requests = guard->requests;
  // Each true wait is a request to show the window, and showing is dispatched to the UI thread.
  // The thread ends only when wait returns false, and it is joined after the exit actions have
  // run.
  std::thread showThread([requests, &ui] {
    while (requests->wait()) ui.dispatch([&ui] { ui.showWindow(); });
  });

  std::string brand(embeddedBrandPng());
  if (brand.empty()) fatal("embedded brand.png is missing");

  // Shared by the pusher and the quit action; once it is set, no new render is queued or
  // evaluated.
  std::atomic<bool> quitting{false};
  StatePusher pusher([&ui](std::function<void()> fn) { ui.dispatch(std::move(fn)); },
                     [&ui](const std::string& js) { ui.eval(js); }, quitting);
  // The bound functions, the quit thread and an exit action each keep their own reference to the
  // controller.
  auto controller = std::make_shared<Controller>(opts.makeRuntime(), opts.makeStore(),
                                                 [&pusher](const ViewState& s) { pusher.push(s); }, opts.version);
  exitActions.push_back([controller] { controller->Close(); });
  if (!smoke) controller->StartUpdateWatch();

  std::thread quitThread;
  std::mutex quitMu;
  // The exchange lets only the first quit, from the tray or from an applied update, start the
  // thread. Close runs there rather than on the UI thread, which keeps serving dispatches until
  // terminate arrives. quitMu keeps this assignment from racing the join after the loop.
  auto quitAction = [&] {
    if (quitting.exchange(true)) return;
    std::lock_guard<std::mutex> lk(quitMu);
    quitThread = std::thread([controller, &ui] {
      controller->Close();
      ui.dispatch([&ui] { ui.terminate(); });
    });
  };
  ui.trayInstall(brand, quitAction);
  controller->SetOnApplied(quitAction);

  using Fn = Platform::BoundFunction;
  // Each entry maps a page-callable name to a handler that takes the JSON argument text and
  // returns JSON result text; calls without a value return "null".
  const std::pair<const char*, Fn> table[] = {
      {"desktopLogin",
       [controller](const std::string& args) -> Result<std::string> {
         auto a = callArgs(args);
         if (!a.ok()) return a.error();
         auto account = argString(*a, 0);
         if (!account.ok()) return account.error();
         auto password = argString(*a, 1);
         if (!password.ok()) return password.error();
         // Must be a JSON boolean; a number or string here is refused, not converted.
         if (a->size() < 3 || !(*a)[2].is_bool()) return make_error("argument 3 must be a boolean");
         if (Error err = controller->Login(*account, *password, (*a)[2].as_bool())) return err;
         return std::string("null");
       }},
      {"desktopStop", [controller](const std::string&) -> Result<std::string> {
         controller->Stop();
         return std::string("null");
       }},
      {"desktopLogout", [controller](const std::string&) -> Result<std::string> {
         if (Error err = controller->Logout()) return err;
         return std::string("null");
       }},
      {"desktopSnapshot",
       [controller, &ui, &autoLogin, pending = std::make_shared<std::atomic<bool>>(autoLogin.has_value())](
           const std::string&) -> Result<std::string> {
         // The page pulls its first state once it has loaded: the moment
         // its login form can be used.
         if (pending->exchange(false)) {
           // exchange lets only the first snapshot call schedule the script. autoLogin is held by
           // reference and outlives the bindings, which are dropped before this function returns.
           std::string script = autoLoginScript(*autoLogin);
           ui.dispatch([&ui, script] { ui.eval(script); });
         }
         // Answers with the full view state, in the same encoding the pusher sends.
         return encodeViewState(controller->Snapshot());
       }},
      {"desktopProbe", [controller](const std::string&) -> Result<std::string> {
         controller->Probe();
         return std::string("null");
       }},
      {"desktopDismissUpdate", [controller](const std::string&) -> Result<std::string> {
         controller->DismissUpdate();
         return std::string("null");
       }},
      {"desktopUpdateNow", [controller](const std::string&) -> Result<std::string> {
         controller->UpdateNow();
         return std::string("null");
       }},
      {"desktopOpenDownload", [&ui, url = opts.downloadUrl](const std::string&) -> Result<std::string> {
         ui.openExternal(url);
         return std::string("null");
       }},
  };
  for (const auto& [name, fn] : table) {
    // Any bind failure ends the process. Tray removal is registered only after all of these
    // bindings succeed.
    if (Error err = ui.bind(name, fn)) fatal(err.message());
  }
  exitActions.push_back([&ui] { ui.removeTray(); });
  if (Error err = ui.bind("hideWindow", [&ui](const std::string&) -> Result<std::string> {
        ui.dispatch([&ui] { ui.hideWindow(); });
        return std::string("null");
      })) {
    fatal(err.message());
  }

  std::string html(embeddedUiHtml());
  if (html.empty()) fatal("embedded ui.html is missing");
  // The version label is taken from the controller's snapshot and escaped by preparePage.
  ui.setHtml(preparePage(html, brand, controller->Snapshot().Version));

  std::thread smokeThread;
  if (smoke) {
    // Drives the hide, tray-open, close-button and tray-open paths in order, checking window
    // visibility after each, then leaves through the tray exit. Any failed step ends the process
    // through fatal.
    smokeThread = std::thread([&ui] {
      struct Step {
        std::function<void()> act;
        bool wantVisible;
        const char* failure;
        const char* success;
      };
      const Step steps[] = {
          {[&ui] { ui.hideWindow(); }, false, "SMOKE: 隐藏失败", "SMOKE: 原生窗口已隐藏并核验"},
          {[&ui] { ui.trayOpen(); }, true, "SMOKE: 显示失败", "SMOKE: 原生窗口已重新显示并核验"},
          {[&ui] { ui.requestWindowClose(); }, false, "SMOKE: 关闭窗口未隐藏", "SMOKE: 原生关闭按钮路径已隐藏并核验"},
          {[&ui] { ui.trayOpen(); }, true, "SMOKE: 关闭后无法恢复", "SMOKE: 原生托盘打开路径已恢复并核验"},
      };
      // Each step waits for its condition, not for a fixed time: the first
      // start of the web view on a fresh, loaded machine can take many
      // seconds. The bound only catches a step that never happens.
      static constexpr auto kBound = std::chrono::seconds(60);
      // Runs `fn` on the UI thread and returns its answer; nothing when the
      // loop did not run it within the bound.
      auto onUi = [&ui](std::function<bool()> fn) -> std::optional<bool> {
        // The promise is shared so the task can still set it after this wait has timed out and
        // returned.
        auto answer = std::make_shared<std::promise<bool>>();
        auto got = answer->get_future();
        ui.dispatch([answer, fn] { answer->set_value(fn()); });
        if (got.wait_for(kBound) != std::future_status::ready) return std::nullopt;
        return got.get();
      };
      // The event loop is running once a dispatched call comes back.
      if (!onUi([] { return true; })) fatal("SMOKE: 事件循环未启动");
      for (const auto& step : steps) {
        if (!onUi([step] {
              step.act();
              return true;
            }))
          fatal(step.failure);
        const auto until = std::chrono::steady_clock::now() + kBound;
        for (;;) {
          // Polls visibility on the UI thread every 20 ms until it matches or 60 seconds from the
          // step's start have passed.
          auto visible = onUi([&ui] { return ui.windowVisible(); });
          if (visible && *visible == step.wantVisible) break;
          // A poll that itself times out counts as failure at once.
          if (!visible || std::chrono::steady_clock::now() >= until) fatal(step.failure);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        desktopLog(step.success);
      }
      ui.dispatch([&ui] {
        desktopLog("SMOKE: 托盘退出路径");
        ui.trayExit();
      });
    });
  }

  desktopLog("原生窗口与托盘进入同一事件循环");
  // Blocks until the loop is terminated, which the quit action dispatches after closing the
  // controller.
  ui.run();
  desktopLog("桌面事件循环正常退出");

  if (smokeThread.joinable()) smokeThread.join();
  {
    std::lock_guard<std::mutex> lk(quitMu);
    // Taken under quitMu so a late quit cannot assign quitThread while it is being joined.
    if (quitThread.joinable()) quitThread.join();
  }
  // Runs tray removal, controller Close, window destroy and guard release, in that order.
  runExitActions();
  showThread.join();
  // The window's bindings hold the controller: drop them, then let the
  // controller join its last threads while everything it may call (the
  // pusher, the quit action) still exists.
  platform.reset();
  controller.reset();
  return 0;
}

}  // namespace orb::desktop
