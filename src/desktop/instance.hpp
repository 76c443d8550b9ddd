// One interactive desktop process per user: an exclusive file lock in the
// user's cache folder, and a per-user Unix socket on which a later process
// asks the running one to show its window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace orb::desktop {

// A queue with room for one signal: a burst of requests leads to one show.
class ShowRequests {
 public:
  // Offers a signal without waiting; dropped when one is already pending.
  void offer();
  // Waits for a signal; false once closed, even with one pending.
  bool wait();
  // Drops a pending signal: a released instance shows nothing more.
  void close();
  bool pending();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

struct InstanceGuard {
  bool acquired = false;
  std::shared_ptr<ShowRequests> requests;  // only when acquired
  std::function<void()> release;           // does nothing when not acquired
};

// The user's cache folder joined with "Orbelund" ($XDG_CACHE_HOME, else
// $HOME/.cache).
Result<std::string> desktopGuardDirectory();
// The socket lives in the user's private runtime directory
// ($XDG_RUNTIME_DIR) when there is one, else in the 0700 guard directory.
std::string desktopInstanceSocketPath(const std::string& guardDir);

Result<InstanceGuard> acquireDesktopInstance();
Result<InstanceGuard> acquireDesktopInstanceAt(const std::string& directory, const std::string& socketPath);
// For a program started by an update of the program `previous`, which is
// still quitting: while `previous` lives, waits (up to `bound`) for it to
// release the guard instead of handing the window to a process that is
// about to end. Once `previous` is gone or the bound has passed, a guard
// held elsewhere is another instance, as usual.
inline constexpr std::chrono::seconds kRelaunchGuardWait{10};
Result<InstanceGuard> acquireDesktopInstanceAfter(pid_t previous, std::chrono::milliseconds bound = kRelaunchGuardWait);
Result<InstanceGuard> acquireDesktopInstanceAfterAt(const std::string& directory, const std::string& socketPath,
                                                    pid_t previous, std::chrono::milliseconds bound);
// Asks the running instance to show its window; gives up silently.
void notifyDesktopInstance(const std::string& socketPath);

}  // namespace orb::desktop
