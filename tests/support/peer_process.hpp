// Independent peers for the interop tests: child processes, and the Go
// peers of tests/support/peers built in GOPATH mode from Debian's Go packages,
// offline. Each test binary that includes this defines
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

}  // namespace orb::test
