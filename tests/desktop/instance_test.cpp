#include "desktop/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace orb::desktop {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orb-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/cache/Orbelund";
    sock = root + "/s.sock";
  }
  void TearDown() override { fs::remove_all(root); }
  std::string root, dir, sock;
};

TEST_F(InstanceTest, FirstAcquiresLaterOnesAskItToShow) {
  auto first = acquireDesktopInstanceAt(dir, sock);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->acquired);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/desktop.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Three rapid launches: each is turned away, and one show is pending.
  for (int i = 0; i < 3; ++i) {
    auto later = acquireDesktopInstanceAt(dir, sock);
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_FALSE(later->acquired);
    EXPECT_EQ(later->requests, nullptr);
    later->release();  // does nothing
  }
  // Bounded generously: on a loaded machine the request can take a while.
  for (int i = 0; i < 2000 && !first->requests->pending(); ++i) usleep(5000);
  EXPECT_TRUE(first->requests->pending());
  EXPECT_TRUE(first->requests->wait());
  // The three launches are served one after another, so a late one may
  // still land after this wait; it must not outlive the release.

  first->release();
  EXPECT_TRUE(fs::exists(dir + "/desktop.lock"));
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(first->requests->wait());  // closed: the consumer ends

  auto again = acquireDesktopInstanceAt(dir, sock);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->acquired);
  again->release();
}

TEST(ShowRequestsTest, ABurstIsOneShowAndNothingOutlivesTheClose) {
  ShowRequests r;
  r.offer();
  r.offer();
  EXPECT_TRUE(r.wait());
  EXPECT_FALSE(r.pending());
  r.offer();
  r.close();
  EXPECT_FALSE(r.wait());
  r.offer();
  EXPECT_FALSE(r.pending());
}

TEST_F(InstanceTest, LeftoverSocketFromACrashDoesNotBlock) {
  fs::create_directories(dir);
  std::ofstream(sock) << "stale";
  auto g = acquireDesktopInstanceAt(dir, sock);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_TRUE(g->acquired);
  EXPECT_TRUE(fs::is_socket(sock));
  g->release();
}

TEST_F(InstanceTest, FailuresAreReportedNotTakenForAnotherInstance) {
  // The guard directory cannot be created (a file is in the way).
  fs::create_directories(root + "/cache");
  std::ofstream(root + "/cache/Orbelund") << "x";
  auto g = acquireDesktopInstanceAt(dir, sock);
  EXPECT_FALSE(g.ok());

  // The socket cannot be listened on: error, and the lock is given back.
  std::string okDir = root + "/ok";
  auto bad = acquireDesktopInstanceAt(okDir, root + "/missing/dir/s.sock");
  ASSERT_FALSE(bad.ok());
  auto retry = acquireDesktopInstanceAt(okDir, sock);
  ASSERT_TRUE(retry.ok());
  EXPECT_TRUE(retry->acquired);
  retry->release();
}

TEST_F(InstanceTest, SocketPathIsPrivatePerUser) {
  std::string rt = root + "/rt";
  fs::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  EXPECT_EQ(desktopInstanceSocketPath(dir), rt + "/orbelund-desktop-" + std::to_string(::getuid()) + ".sock");
  // A runtime directory others can enter is not used.
  ::chmod(rt.c_str(), 0755);
  EXPECT_EQ(desktopInstanceSocketPath(dir), dir + "/desktop.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(desktopInstanceSocketPath(dir), dir + "/desktop.sock");
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST_F(InstanceTest, NotifyWithoutARunningInstanceGivesUp) {
  auto start = std::chrono::steady_clock::now();
  notifyDesktopInstance(sock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A program started by an update waits for the quitting one's guard
// instead of handing the window to it; once that program is gone, a guard
// held elsewhere is another instance as usual.
TEST_F(InstanceTest, RelaunchedProgramWaitsForTheQuittingOne) {
  auto old = acquireDesktopInstanceAt(dir, sock);
  ASSERT_TRUE(old.ok() && old->acquired);
  std::optional<Result<InstanceGuard>> relaunched;
  std::thread t([&] { relaunched = acquireDesktopInstanceAfterAt(dir, sock, ::getpid(), std::chrono::seconds(60)); });
  // Not handed over: no show request reaches the quitting program.
  old->release();
  t.join();
  ASSERT_TRUE(relaunched->ok()) << relaunched->error().message();
  EXPECT_TRUE((*relaunched)->acquired);

  // The starter has already ended: another instance holding the guard wins.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto later = acquireDesktopInstanceAfterAt(dir, sock, gone, std::chrono::seconds(60));
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->acquired);
  for (int i = 0; i < 2000 && !(*relaunched)->requests->pending(); ++i) usleep(5000);
  EXPECT_TRUE((*relaunched)->requests->pending());
  (*relaunched)->release();
}

}  // namespace
}  // namespace orb::desktop
