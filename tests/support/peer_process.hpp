// Independent peers for the interop tests: child processes, and the Go
// peers of tests/support/peers built in GOPATH mode from Debian's Go packages,
// offline. The one way to bring up a peer: `go_peer(name)` builds it once per
// test binary, `start_peer(argv, log, "READY-PREFIX ")` starts it and waits
// for its ready line, `Child` alone for a process with nothing to wait for. Each test binary that includes this defines
// ORB_TEST_SOURCE_DIR and ORB_TEST_BINARY_DIR (see the .cmake fragments);
// ORB_SOURCE_DIR / ORB_BINARY_DIR in the environment override them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orb::test {

inline std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}

// A child process, killed and reaped when the handle goes away. With an
// output file, its standard output and error go there.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& out_file = "") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    // The test's own sockets are not close-on-exec: a child holding a copy
    // of a listener keeps its port accepting after the test closed it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGTERM);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends `sig` to the process (SIGSTOP/SIGCONT to freeze and thaw a peer,
  // SIGKILL to make it vanish without a goodbye).
  void signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }
  // Gone at once (SIGKILL) and reaped: a service that vanishes without a
  // goodbye.
  void stop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Exit status, or -1 when it did not end normally.
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // As wait(), giving up after `limit` with -2.
  int wait_for(std::chrono::steady_clock::duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Where the peers are built.
inline std::filesystem::path peer_bin_dir() {
  return std::filesystem::path(env_or("ORB_BINARY_DIR", ORB_TEST_BINARY_DIR)) / "tests/support/peers";
}

// Builds tests/support/peers/<name>; returns the program's path.
inline std::string build_go_peer(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path bin = peer_bin_dir();
  fs::create_directories(bin);
  fs::path src = fs::path(env_or("ORB_SOURCE_DIR", ORB_TEST_SOURCE_DIR)) / "tests/support/peers" / name;
  auto out = (bin / name).string();
  auto cmd = "cd '" + src.string() + "' && GO111MODULE=off GOFLAGS= GOPROXY=off GOPATH='" + (bin / "gopath").string() +
             ":/usr/share/gocode' GOCACHE='" + (bin / "gocache").string() + "' go build -o '" + out + "' . 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// The program of tests/support/peers/<name>, built on first use and reused
// by every later call in this process; "" (and a test failure) when the
// build failed.
inline std::string go_peer(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::string> built;
  std::lock_guard lk(mu);
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  auto out = build_go_peer(name);
  if (::testing::Test::HasFailure()) out.clear();
  built.emplace(name, out);
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `file` until it holds a line starting with `prefix`; returns the
// rest of that line, or "" once `limit` has passed. Ends as soon as the
// line is there.
inline std::string wait_line(const std::filesystem::path& file, const std::string& prefix,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A started peer process: its output goes to `log`; `ready` is what it
// printed after the ready prefix (typically its address), "" when it never
// did (a test failure is recorded, with the log).
struct Peer {
  std::unique_ptr<Child> child;
  std::filesystem::path log;
  std::string ready;
};

// Starts `argv` with its output in `log` and waits until it prints a line
// starting with `ready_prefix`.
inline Peer start_peer(std::vector<std::string> argv, std::filesystem::path log, const std::string& ready_prefix,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  Peer p;
  p.log = std::move(log);
  p.child = std::make_unique<Child>(std::move(argv), p.log.string());
  EXPECT_TRUE(p.child->started());
  if (!p.child->started()) return p;
  p.ready = wait_line(p.log, ready_prefix, limit);
  EXPECT_FALSE(p.ready.empty()) << "peer did not start; its output:\n" << slurp(p.log);
  return p;
}

}  // namespace orb::test
