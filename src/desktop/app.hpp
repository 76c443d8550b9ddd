// The desktop program's entry: mode decision, single-instance guard,
// window, controller, tray, page, event loop and the ordered shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/controller.hpp"
#include "desktop/instance.hpp"
#include "desktop/platform.hpp"

namespace orb::desktop {

struct AppOptions {
  std::string version;
  std::string downloadUrl;
  std::function<std::shared_ptr<DesktopRuntime>()> makeRuntime;
  std::function<std::shared_ptr<CredentialStore>()> makeStore;
  std::function<Result<InstanceGuard>()> acquireInstance;
  // Bundle-swap mode: installs the package at the path and starts it.
  // Absent: that mode fails.
  std::function<Error(const std::string&)> applyZip;
  // Removes leftovers of earlier updates; run by the primary instance
  // before its window exists.
  std::function<void()> cleanupStale;
};

// Runs the program; returns the process exit status. `makePlatform` is
// only called once the guard says this is the first instance.
int runDesktopApp(const AppOptions& opts, const std::function<std::unique_ptr<Platform>()>& makePlatform);

// A login the program makes by itself once the page is up, for headless
// checks of the main command. It goes through the page's own login form,
// so the same bound function as the login button does the work.
struct AutoLogin {
  std::string account;
  std::string password;
};
// Names the auto-login file: account on the first line, password on the
// second. Read once at start and removed from the environment, so no
// process started later inherits it.
inline constexpr const char* kAutoLoginEnv = "ORBELUND_DESKTOP_AUTO_LOGIN";
// Reads an auto-login file. It holds a password, so it must be a regular
// file that only its owner may read or write.
Result<AutoLogin> loadAutoLogin(const std::string& path);
// The page script that fills the login form with `login` (remember off)
// and submits it as the login button does.
std::string autoLoginScript(const AutoLogin& login);

// The desktop entry's own log lines, to standard error with a time stamp.
void desktopLog(std::string_view text);

std::string htmlEscape(std::string_view text);
// The page with its two placeholders filled in.
std::string preparePage(std::string_view html, std::string_view brandPng, std::string_view versionLabel);
std::string renderStateScript(const std::string& stateJson);

// Hands published states to the UI thread. When pushes pile up faster than
// the page renders them, a queued push is replaced by the newer state: the
// page always ends on the latest state, and a burst neither floods the UI
// thread nor grows memory.
class StatePusher {
 public:
  StatePusher(std::function<void(std::function<void()>)> dispatch, std::function<void(const std::string&)> eval,
              const std::atomic<bool>& quitting)
      : dispatch_(std::move(dispatch)), eval_(std::move(eval)), quitting_(quitting) {}
  void push(const ViewState& s);
  std::uint64_t published() const { return published_.load(); }
  std::uint64_t evaluated() const { return evaluated_.load(); }

 private:
  std::function<void(std::function<void()>)> dispatch_;
  std::function<void(const std::string&)> eval_;
  const std::atomic<bool>& quitting_;
  std::mutex mu_;
  std::string latest_;
  bool queued_ = false;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> evaluated_{0};
};

}  // namespace orb::desktop
