// The application swap against a temporary installation: unpacking with
// its path checks and size bound, the renames and their undo, the relaunch
// and the cleanup at the next start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "update/desktop.hpp"
#include "update/fixtures.hpp"

namespace orb::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using testing::write_file;
using testing::write_zip;

// Executable path relative to the installation's parent directory; packages and failure cases
// build their entries from it.
const std::string kExe = "Orbelund.app/Contents/MacOS/orbelund-desktop";

// A stand-in executable that records its start: process id, session id and
// environment.
std::string standIn(const std::string& mark) {
  // The record is written to a .tmp file and renamed, so waitForFile never reads a half-written
  // one. The sixth field of /proc/$$/stat is the session id, and an open fd 200 shows the socket
  // the test parks there was inherited.
  return "#!/bin/sh\n{ echo \"pid=$$ sid=$(cut -d' ' -f6 /proc/$$/stat)\"; [ -e /proc/$$/fd/200 ] && echo inherited-fd-200; "
         "env; } > '" + mark + ".tmp'\nmv '" + mark +
         ".tmp' '" + mark + "'\n";
}

bool waitForFile(const std::string& path) {
  // Polls every 50 ms up to 600 times, about 30 seconds, then reports whether the file appeared.
  for (int i = 0; i < 600 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path);
}

// Reaps relaunched stand-ins, which are this process's children.
void reapChildren() {
  // WNOHANG keeps the loop from blocking; it ends once no exited child is left to reap.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct Install {
  TempDir t;
  std::string parent = t / "apps";
  std::string bundle = parent + "/Orbelund.app";
  std::string exe = parent + "/" + kExe;
  std::string cache = t / "cache";
  std::string zip = t / "package.zip";
  std::string mark = t / "started";
  DesktopPlace place{exe, cache};

  // The member initializers are computed with Orbelund.app; the constructor recomputes bundle, exe
  // and place so another bundle name takes effect.
  explicit Install(const std::string& bundle_name = "Orbelund.app") {
    bundle = parent + "/" + bundle_name;
    exe = bundle + "/Contents/MacOS/orbelund-desktop";
    place = DesktopPlace{exe, cache};
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_directories(cache);
    // This exact text is what the failure cases compare against to show the old version is back.
    write_file(exe, "#!/bin/sh\necho old\n");
    ::chmod(exe.c_str(), 0755);
  }
  std::vector<std::string> parentEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The executable is packaged with mode 0700 and the resource with 0640, so the test can see
  // which permissions the install keeps.
  std::vector<TarEntry> goodPackage() const {
    return {{"Orbelund.app/", "", true},
            {"Orbelund.app/Contents/MacOS/orbelund-desktop", standIn(mark), false, false, 0700},
            {"Orbelund.app/Contents/Resources/page.txt", "new page", false, false, 0640}};
  }
};

TEST(SwapTest, InstallsStartsTheNewVersionAndCleansUpAtNextStart) {
  Install in;
  write_zip(in.zip, in.goodPackage());
  // A listening socket the old program holds (as its tunnels' listeners
  // are: not close-on-exec) must not live on in the new one, which would
  // then find its own ports taken.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // The socket is parked on fd 200, the descriptor standIn probes, and the original is closed so
  // only 200 remains.
  ASSERT_EQ(::dup2(held, 200), 200);
  ::close(held);
  ::setenv("ORBELUND_DESKTOP_APPLY_ZIP", in.zip.c_str(), 1);
  ::setenv("ORBELUND_DESKTOP_UPDATE_HELPER", "1", 1);
  // The two variables are set only around the call, so the test can check the relaunched process
  // does not carry them.
  Error err = applyDesktopUpdate(in.zip, in.place);
  ::unsetenv("ORBELUND_DESKTOP_APPLY_ZIP");
  ::unsetenv("ORBELUND_DESKTOP_UPDATE_HELPER");
  ASSERT_FALSE(err) << err.message();

  ASSERT_TRUE(waitForFile(in.mark)) << "the new version did not start";
  ::close(200);
  reapChildren();
  std::string started = read_file(in.mark);
  EXPECT_EQ(started.find("inherited-fd-200"), std::string::npos) << "the new version inherited the old one's socket";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex("pid=(\\d+) sid=(\\d+)")));
  // A process leading its own session has a session id equal to its pid.
  EXPECT_EQ(m[1], m[2]) << "the new version runs in a session of its own";
  EXPECT_EQ(started.find("ORBELUND_DESKTOP_APPLY_ZIP="), std::string::npos);
  EXPECT_EQ(started.find("ORBELUND_DESKTOP_UPDATE_HELPER="), std::string::npos);
  // The relaunched process must find this test's pid under kRelaunchedByEnv, the process that
  // started it.
  EXPECT_NE(started.find(std::string(kRelaunchedByEnv) + "=" + std::to_string(::getpid()) + "\n"), std::string::npos);

  auto names = in.parentEntries();
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "Orbelund.app");
  // The backup keeps the old bundle under the bundle name plus .old- and an eight-digit and a
  // six-digit group.
  EXPECT_TRUE(std::regex_match(names[1], std::regex("Orbelund\\.app\\.old-\\d{8}-\\d{6}"))) << names[1];
  EXPECT_EQ(read_file(in.exe), standIn(in.mark));
  EXPECT_EQ(read_file(in.parent + "/" + names[1] + "/Contents/MacOS/orbelund-desktop"), "#!/bin/sh\necho old\n");
  struct stat st {};
  ASSERT_EQ(::stat(in.exe.c_str(), &st), 0);
  // Packaged as 0700, the executable is expected at 0755, while the resource keeps its 0640.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((in.bundle + "/Contents/Resources/page.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The next start removes the backup and every other leftover, nothing else.
  fs::create_directory(in.parent + "/Orbelund.app.new-failed");
  fs::create_directory(in.parent + "/.orbelund-desktop-update-abc");
  write_file(in.cache + "/.orbelund-qrxc-update-123", "x");
  write_file(in.cache + "/desktop.lock", "");
  write_file(in.parent + "/other", "");
  cleanupStaleUpdateArtifacts(in.place);
  EXPECT_EQ(in.parentEntries(), (std::vector<std::string>{"Orbelund.app", "other"}));
  EXPECT_TRUE(fs::exists(in.cache + "/desktop.lock"));
  EXPECT_FALSE(fs::exists(in.cache + "/.orbelund-qrxc-update-123"));
}

TEST(SwapTest, EveryFailureLeavesTheInstallationAsItWas) {
  // Each case feeds a package to applyDesktopUpdate and checks the message and an unchanged
  // installation; extra_parent_entries lists what a failure may leave beside the bundle.
  struct Case {
    const char* name;
    std::function<std::vector<TarEntry>(const Install&)> entries;
    std::string want;  // the whole error, or its start when it ends with "…"
    std::string bundle_name = "Orbelund.app";
    // Copied into max_unpacked_bytes; the cases without a size bound leave it at 0.
    std::int64_t limit = 0;
    std::vector<std::string> extra_parent_entries = {};
  };
  const Case cases[] = {
      {"bundle renamed by the user", [](const Install& in) { return in.goodPackage(); },
       "无法定位 Orbelund.app（应用必须保持默认结构）", "Orbelund 2.app"},
      {"entry climbing out", [](const Install&) { return std::vector<TarEntry>{{"../evil", "x"}}; },
       "更新包含非法路径: ../evil"},
      {"entry climbing out after a detour",
       [](const Install&) { return std::vector<TarEntry>{{"Orbelund.app/", "", true}, {"Orbelund.app/../../evil", "x"}}; },
       "更新包含非法路径: Orbelund.app/../../evil"},
      {"absolute entry", [](const Install&) { return std::vector<TarEntry>{{"/tmp/evil", "x"}}; },
       "更新包含非法路径: /tmp/evil"},
      {"no executable",
       [](const Install&) { return std::vector<TarEntry>{{"Orbelund.app/Contents/Info.plist", "x"}}; },
       "更新包结构异常：缺少主程序"},
      {"executable is a directory",
       [](const Install&) { return std::vector<TarEntry>{{kExe + "/", "", true}}; }, "更新包结构异常：缺少主程序"},
      {"executable is a link, kept as its text",
       [](const Install&) { return std::vector<TarEntry>{{kExe, "/bin/true", false, true}}; },
       "启动新版本失败: start …", "Orbelund.app", 0, {"Orbelund.app.new-failed"}},
      {"entry over the size bound",
       [](const Install& in) {
         auto e = in.goodPackage();
         // 1001 bytes against a limit of 1000, one byte over the bound.
         e.push_back({"Orbelund.app/Contents/Resources/big", std::string(1001, 'b')});
         return e;
       },
       "更新包条目过大: …", "Orbelund.app", 1000},
      {"new version cannot start",
       [](const Install&) { return std::vector<TarEntry>{{kExe, std::string("\x01\x02 not a program", 17)}}; },
       "启动新版本失败: start …", "Orbelund.app", 0, {"Orbelund.app.new-failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(c.bundle_name);
    in.place.max_unpacked_bytes = c.limit;
    write_zip(in.zip, c.entries(in));
    Error err = applyDesktopUpdate(in.zip, in.place);
    ASSERT_TRUE(err);
    // A trailing ellipsis marks a prefix match; its UTF-8 length, three bytes, is cut off before
    // starts_with.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(err.message().starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
          << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    // For the cases where the new version fails to start, the message must also end with this
    // suffix.
    if (c.want.starts_with("启动新版本失败")) {
      EXPECT_TRUE(err.message().ends_with("（已还原旧版本）")) << err.message();
    }
    // The running application is back in place, nothing else is left.
    EXPECT_EQ(read_file(in.exe), "#!/bin/sh\necho old\n");
    auto want = c.extra_parent_entries;
    want.push_back(c.bundle_name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(in.parentEntries(), want);
    // Neither escape target may exist, inside the temporary tree or at the absolute path.
    EXPECT_FALSE(fs::exists(in.t / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    // An empty cache shows no unpack directory or scratch file outlives a failure.
    EXPECT_TRUE(fs::is_empty(in.cache));
    EXPECT_FALSE(fs::exists(in.mark));
  }
}

TEST(SwapTest, NotAZipPackage) {
  Install in;
  // Starts with PK but is no archive; opening must fail before the parent changes.
  write_file(in.zip, "PK but not really");
  Error err = applyDesktopUpdate(in.zip, in.place);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("打开更新包失败: ")) << err.message();
  EXPECT_EQ(in.parentEntries(), std::vector<std::string>{"Orbelund.app"});
}

// A place the user cannot write: as root, checked in a child that gives up
// its privileges first.
TEST(SwapTest, PreflightRefusesAPlaceThatIsNotWritable) {
  Install in;
  const std::string want = "当前应用所在目录不可写，无法自动替换；请把 Orbelund 移到「应用程序」文件夹后重试";
  ::chmod(in.t.path().c_str(), 0755);
  ::chmod(in.parent.c_str(), 0555);
  // Root ignores write permission, so as root the check runs in a forked child that first drops to
  // uid and gid 65534 and sends the message back through a pipe.
  if (::geteuid() != 0) {
    Error err = desktopUpdatePreflight(in.place);
    EXPECT_EQ(err.message(), want);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The group is dropped before the user, since a process that has given up root can no longer
      // change its group; exit code 2 reports that dropping failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::string msg = desktopUpdatePreflight(in.place).message();
      (void)!::write(fds[1], msg.data(), msg.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which comes when the child exits and its write end closes.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop privileges";
    EXPECT_EQ(got, want);
  }
  ::chmod(in.parent.c_str(), 0755);
  // Once the parent is writable again, preflight must pass.
  EXPECT_FALSE(desktopUpdatePreflight(in.place));
  EXPECT_EQ(in.parentEntries(), std::vector<std::string>{"Orbelund.app"});  // the probe file is gone
}

TEST(SwapTest, UnzipKeepsPermissionBitsOnly) {
  TempDir t;
  std::string zip = t / "p.zip";
  // 04755 includes the set-user-id bit, and ./b//c checks that a leading dot and a doubled slash
  // are normalized.
  write_zip(zip, {{"a/run", "r", false, false, 04755}, {"a/doc", "d", false, false, 0600}, {"./b//c", "c"}});
  std::string out = t / "out";
  fs::create_directory(out);
  ASSERT_FALSE(unzipInto(zip, out));
  struct stat st {};
  ASSERT_EQ(::stat((out + "/a/run").c_str(), &st), 0);
  // Masking with 07777 keeps the special bits visible, so the set-user-id bit must be gone while
  // 0755 remains.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out + "/a/doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(out + "/b/c"), "c");
}

TEST(SwapTest, WithoutEnvDropsExactlyTheNamedVariables) {
  // Names match only as the whole key before =: the longer ZIPPED name and a value that contains a
  // name both stay, and an empty value is still dropped.
  std::vector<std::string> env = {"A=1", "ORBELUND_DESKTOP_APPLY_ZIP=/x.zip", "ORBELUND_DESKTOP_APPLY_ZIPPED=keep",
                                  "ORBELUND_DESKTOP_UPDATE_HELPER=", "B=ORBELUND_DESKTOP_APPLY_ZIP="};
  EXPECT_EQ(withoutEnv(env, {"ORBELUND_DESKTOP_UPDATE_HELPER", "ORBELUND_DESKTOP_APPLY_ZIP"}),
            (std::vector<std::string>{"A=1", "ORBELUND_DESKTOP_APPLY_ZIPPED=keep", "B=ORBELUND_DESKTOP_APPLY_ZIP="}));
}

}  // namespace
}  // namespace orb::update
