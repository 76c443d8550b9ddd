/*
 * Keeps a single desktop instance per user. An exclusive non-blocking flock on desktop.lock in the
 * per-user cache directory decides which process is primary. The primary also listens on a Unix
 * socket and turns each accepted connection into a pending show request in ShowRequests, which the
 * UI side consumes with wait. A later process that fails to take the lock connects to that socket
 * instead. The release function in the guard stops the acceptor, removes the socket and drops the
 * lock, in that order.
 */
#include "desktop/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.hpp"

namespace orb::desktop {

namespace {

Error errnoError(const std::string& what, int e) { return orb::errorf("%s: %s", what, std::strerror(e)); }

// Creates the directory and its parents with the given mode.
Error makeDirs(const std::string& path, mode_t mode) {
  // Creates each '/' prefix in turn, so "/a/b" makes "/a" and then "/a/b". Starting the search at
  // pos + 1 skips a leading slash, existing entries are tolerated, and the final stat confirms the
  // last one is a directory.
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir " + cur, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return orb::errorf("mkdir %s: not a directory", path);
  return {};
}

bool privateDir(const char* dir) {
  struct stat st {};
  // The directory must be absolute, owned by the current user and have no group or other
  // permission bits.
  if (!dir || !*dir || dir[0] != '/' || ::stat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the memset supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

void ShowRequests::offer() {
  std::lock_guard<std::mutex> lk(mu_);
  // Requests coalesce: several offers before one wait yield a single request. Offers made after
  // close are ignored.
  if (closed_ || pending_) return;
  pending_ = true;
  cv_.notify_one();
}

bool ShowRequests::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return pending_ || closed_; });
  // Returns false only once the requests are closed, since close clears pending.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

void ShowRequests::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  pending_ = false;
  cv_.notify_all();
}

bool ShowRequests::pending() {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_;
}

Result<std::string> desktopGuardDirectory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // XDG_CACHE_HOME is used only if it is absolute. Otherwise HOME=/home/u gives
  // /home/u/.cache/Orbelund.
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return make_error("cannot determine the user cache directory");
    base = std::string(home) + "/.cache";
  }
  return base + "/Orbelund";
}

std::string desktopInstanceSocketPath(const std::string& guardDir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The uid in the file name keeps users apart in a shared runtime directory. Otherwise the socket
  // sits in the guard directory.
  if (privateDir(runtime)) return orb::format("%s/orbelund-desktop-%d.sock", runtime, static_cast<int>(::getuid()));
  return guardDir + "/desktop.sock";
}

Result<InstanceGuard> acquireDesktopInstance() {
  auto dir = desktopGuardDirectory();
  if (!dir.ok()) return dir.error();
  return acquireDesktopInstanceAt(*dir, desktopInstanceSocketPath(*dir));
}

namespace {

Result<InstanceGuard> acquireGuard(const std::string& directory, const std::string& socketPath, bool notify);

// Signal 0 tests for existence only. EPERM means the process exists but belongs to another user.
bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

Result<InstanceGuard> acquireDesktopInstanceAt(const std::string& directory, const std::string& socketPath) {
  return acquireGuard(directory, socketPath, true);
}

Result<InstanceGuard> acquireDesktopInstanceAfter(pid_t previous, std::chrono::milliseconds bound) {
  auto dir = desktopGuardDirectory();
  if (!dir.ok()) return dir.error();
  return acquireDesktopInstanceAfterAt(*dir, desktopInstanceSocketPath(*dir), previous, bound);
}

Result<InstanceGuard> acquireDesktopInstanceAfterAt(const std::string& directory, const std::string& socketPath,
                                                    pid_t previous, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Retries every 50 ms while the previous process lives and the bound has not passed. Only the
    // last attempt notifies, so a previous instance that is exiting is not asked to show itself.
    const bool last = std::chrono::steady_clock::now() >= deadline || !processAlive(previous);
    auto guard = acquireGuard(directory, socketPath, last);
    if (!guard.ok() || guard->acquired || last) return guard;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

Result<InstanceGuard> acquireGuard(const std::string& directory, const std::string& socketPath, bool notify) {
  if (Error err = makeDirs(directory, 0700)) return err;
  std::string lockPath = directory + "/desktop.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return errnoError("open " + lockPath, errno);
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    // Only a lock held elsewhere means another instance runs; anything else
    // is a real failure and must not end the program silently.
    if (e != EWOULDBLOCK) return errnoError("lock " + lockPath, e);
    if (notify) notifyDesktopInstance(socketPath);
    // In a secondary instance the guard has no requests, and its release does nothing.
    return InstanceGuard{false, nullptr, [] {}};
  }

  auto fail = [&](Error err) -> Result<InstanceGuard> {
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return err;
  };
  sockaddr_un addr{};
  if (!fillAddr(socketPath, addr)) return fail(orb::errorf("listen %s: socket path too long", socketPath));
  // We hold the lock, so whatever is at the path is left over from a crash.
  ::unlink(socketPath.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return fail(errnoError("socket", errno));
  // Created private from the start, not only after the chmod below.
  mode_t old = ::umask(077);
  int rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (rc != 0 || ::listen(lfd, 16) != 0) {
    // bind succeeded, so the failure and its errno come from listen.
    if (rc == 0) e = errno;
    ::close(lfd);
    return fail(errnoError("listen " + socketPath, e));
  }
  ::chmod(socketPath.c_str(), 0600);

  auto requests = std::make_shared<ShowRequests>();
  auto acceptor = std::make_shared<std::thread>([lfd, requests] {
    while (true) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ::close(c);
      requests->offer();
    }
  });
  auto released = std::make_shared<bool>(false);
  auto release = [lfd, lockFd, socketPath, acceptor, requests, released] {
    // The flag makes a second release call do nothing. shutdown comes before join because accept
    // is blocking.
    if (*released) return;
    *released = true;
    ::shutdown(lfd, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor->joinable()) acceptor->join();
    ::close(lfd);
    ::unlink(socketPath.c_str());
    requests->close();
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
  };
  return InstanceGuard{true, requests, release};
}

}  // namespace

void notifyDesktopInstance(const std::string& socketPath) {
  sockaddr_un addr{};
  if (!fillAddr(socketPath, addr)) return;
  // Makes up to 20 attempts, 25 ms apart, each waiting up to 100 ms to connect, so at most about
  // 19×25 + 20×100 = 2475 ms pass. Failure is silent.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // After poll, SO_ERROR tells whether the non-blocking connect actually succeeded.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
    }
    ::close(fd);
    if (ok) return;
  }
}

}  // namespace orb::desktop
