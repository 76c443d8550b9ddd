// The desktop controller: owns the view state, turns page requests into
// connection runs, maps runtime status records to the view, keeps the log
// pane and remembers credentials. It knows nothing of windows: it is given a
// runtime, a credential store and a publish action.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "desktop/status.hpp"
#include "desktop/view_state.hpp"

namespace orb::desktop {

struct DesktopUpdateInfo {
  std::string Version;
  std::string Message;
};

// Everything outside the window. Each call blocks until it is done; the
// controller makes them from threads of its own, never from the UI thread.
class DesktopRuntime {
 public:
  virtual ~DesktopRuntime() = default;
  virtual Error ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) = 0;
  virtual Result<DesktopUpdateInfo> Probe(const Context& ctx) = 0;
  // Runs the connections until ctx ends or the run fails. `status` may be
  // called from several threads at once, and only until Run returns.
  virtual Error Run(const Context& ctx, const std::string& account, const std::string& password,
                    std::function<void(DesktopStatus)> status) = 0;
};

struct Credentials {
  std::string Account;
  std::string Password;
};
inline auto json_fields(const Credentials*) {
  using namespace orb::json;
  return std::make_tuple(field("Account", &Credentials::Account), field("Password", &Credentials::Password));
}

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Error Delete() = 0;
  virtual Result<Credentials> Load() = 0;
  virtual Error Save(const Credentials& c) = 0;
};

using PublishAction = std::function<void(const ViewState&)>;

inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr auto kUpdateWatchPeriod = std::chrono::hours(6);
inline constexpr auto kProbeTimeout = std::chrono::seconds(20);

// Replaces every occurrence of a secret longer than two code points.
std::string redactSecrets(std::string_view text, std::string_view secret);

struct PhaseMessage {
  std::string Phase;
  std::string Message;
};
PhaseMessage desktopPhase(const DesktopStatus& status);
std::string desktopVersionLabel(std::string_view version);
std::string desktopUpdateProbeFailure(const Error& err);

class Controller {
 public:
  // `version` is the running program's release version (labelled here).
  Controller(std::shared_ptr<DesktopRuntime> runtime, std::shared_ptr<CredentialStore> store, PublishAction publish,
             std::string version);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Error Login(const std::string& account, const std::string& password, bool remember);
  void Stop();
  Error Logout();
  // Stops the run, a running update check and a running update and waits
  // for them to end (an update's download ends at once; a swap that has
  // begun finishes or is undone first).
  void Close();
  ViewState Snapshot();

  // Update side.
  void StartUpdateWatch();
  void Probe();
  void DismissUpdate();
  void UpdateNow();
  void SetOnApplied(std::function<void()> action);

 private:
  struct Run;
  void emitLocked();
  void appendLogLocked(std::string_view text, std::string_view secret);
  void runTask(std::shared_ptr<Run> run);
  void onStatus(const std::shared_ptr<Run>& run, DesktopStatus status);
  void probeTask(Context ctx, std::shared_ptr<Waiter> done);
  void updateTask(Context ctx, std::shared_ptr<Waiter> done);
  void startThread(std::function<void()> fn);

  std::mutex mu_;
  std::shared_ptr<DesktopRuntime> runtime_;
  std::shared_ptr<CredentialStore> store_;
  ViewState state_;
  PublishAction publish_;
  std::shared_ptr<Run> run_;  // present exactly while a run is in progress
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  std::optional<Context> probeCancel_;
  std::shared_ptr<Waiter> probeDone_;
  std::shared_ptr<Waiter> updateStop_;
  std::optional<Context> updateCancel_;
  std::shared_ptr<Waiter> updateDone_;  // set when the update task has recorded its end
  bool updating_ = false;
  bool probing_ = false;
  std::vector<std::string> logs_;
  std::string dismissedVersion_;
  std::string account_;
  std::string password_;
  std::function<void()> onApplied_;

  // Worker threads; finished ones are joined when the next one starts and
  // the rest in the destructor.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex workersMu_;
  std::list<Worker> workers_;
};

}  // namespace orb::desktop
