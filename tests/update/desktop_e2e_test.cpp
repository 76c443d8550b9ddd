// The desktop's update run end to end: a package made by the publisher's
// tool, served by a local HTTPS release channel, installed over a copy in a
// temporary directory, the new version started, the old one cleaned up at
// the next start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "update/channel.hpp"
#include "update/desktop.hpp"

namespace orb::update {
namespace {

namespace fs = std::filesystem;
using testing::Channel;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Manifest path template on the local release channel; manifestURLForPlatform replaces {os} and
// {arch} with the host's values, and SetUp serves the signed manifest at the resulting path.
const std::string kTemplate = "/rel/releases/latest/download/desktop-update-{os}-{arch}.json";
const std::string kPackagePath = "/rel/releases/download/v1.5.0/Orbelund.zip";
// Contents of the installed old executable, compared later with the backup to show the old bundle
// was moved aside rather than overwritten.
const std::string kOld = "#!/bin/sh\necho old\n";

// Polls up to 600 times at 50 ms (about 30 seconds), then checks once more, so a condition that
// turns true during the last sleep still counts.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return cond();
}

// Sorted names make vector comparisons independent of directory order; "Orbelund.app" sorts before
// "Orbelund.app.old-…", so the backup is always names[1].
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh channel and temporary directory: an old 1.4.1 bundle is installed under
// opt, and a signed 1.5.0 release is published before the test body runs.
struct DesktopUpdateTest : ::testing::Test {
  Channel ch;
  TempDir t;
  std::string tool = std::string(std::getenv("ORB_BINARY_DIR")) + "/apps/orbelund-tool/orbelund-tool";
  std::string parent = t / "opt";
  std::string exe = parent + "/Orbelund.app/Contents/MacOS/orbelund-desktop";
  std::string cache = t / "cache";
  // The new version's script writes its PID here; the tests treat the file's existence as proof
  // that the new version started.
  std::string mark = t / "started";
  std::string public_key;
  std::string manifest_path;

  void SetUp() override {
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_directories(cache);
    write_file(exe, kOld);
    fs::permissions(exe, fs::perms(0755));

    // The new release, as a publisher builds it.
    std::string app = t / "build/Orbelund.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    // Writing to a .tmp file and then renaming makes the mark appear only with its full content,
    // so waitFor never sees a half-written file.
    write_file(app + "/Contents/MacOS/orbelund-desktop", "#!/bin/sh\necho \"$$\" > '" + mark + ".tmp'\nmv '" + mark +
                                                            ".tmp' '" + mark + "'\n");
    fs::permissions(app + "/Contents/MacOS/orbelund-desktop", fs::perms(0755));
    write_file(app + "/Contents/Resources/notes.txt", "1.5.0");
    auto [rc, out] = run_command(tool + " release keygen --private " + t / "k.pem" + " --public " + t / "k.pub");
    ASSERT_EQ(rc, 0) << out;
    auto key = DecodePublicKey(read_file(t / "k.pub").substr(0, 44));
    ASSERT_TRUE(key) << key.error().message();
    public_key = *key;
    // Builds the zip from the app directory, signs it with the private key, and writes a manifest
    // whose package URL is the release origin plus kPackagePath, with minimum version 1.0.0.
    std::tie(rc, out) = run_command(tool + " release desktop --app " + app + " --out " + t / "Orbelund.zip" +
                                    " --version v1.5.0 --url " + ch.release().origin() + kPackagePath +
                                    " --min-version 1.0.0 --key " + t / "k.pem" + " --manifest-out " + t / "m.json");
    ASSERT_EQ(rc, 0) << out;
    // The serving path uses the same template and host platform as the update code, so the request
    // matches exactly.
    manifest_path = manifestURLForPlatform(kTemplate, desktopOS(), desktopArch());
    ch.put(manifest_path, http::ServerResponse::text(200, read_file(t / "m.json"), "application/json"));
    ch.put(kPackagePath, http::ServerResponse::text(200, read_file(t / "Orbelund.zip"), "application/zip"));
  }
  // Reaps exited children, such as the restarted app script, without blocking, so none stay as
  // zombies after the test.
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The default 1.4.1 is older than the published 1.5.0, so an update is found; passing "1.5.0"
  // makes the installed copy current.
  DesktopUpdateSettings settings(const std::string& version = "1.4.1") {
    DesktopUpdateSettings s;
    s.version = version;
    s.place = DesktopPlace{exe, cache};
    auto base = ch.options(kTemplate);
    std::string key = public_key;
    // Captures by value because the hook outlives this call; it points the update at the test
    // channel's URL, client, host and mirrors, and at the test key.
    s.adjust = [base, key](UpdateOptions& o) {
      o.ManifestURL = base.ManifestURL;
      o.HTTPClient = base.HTTPClient;
      o.ReleaseHost = base.ReleaseHost;
      o.MirrorPrefixes = base.MirrorPrefixes;
      o.PublicKey = key;
    };
    return s;
  }
};

TEST_F(DesktopUpdateTest, PublishedUpdateInstallsAndStartsTheNewVersion) {
  auto probe = ProbeDesktopUpdate(Context::background(), settings());
  ASSERT_FALSE(probe.Err) << probe.Err.message();
  EXPECT_TRUE(probe.Updated);
  EXPECT_EQ(probe.Version, "1.5.0");
  // The first request mirror 0 received was for the manifest, named for this host's platform.
  EXPECT_NE(ch.mirror(0).seen().at(0).find("desktop-update-linux-"), std::string::npos);

  std::vector<std::string> lines;
  Error err = RunDesktopUpdate(Context::background(), settings(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(err) << err.message();
  // The three progress lines arrive in order: check, download naming five mirrors plus the origin,
  // then install.
  EXPECT_EQ(lines, (std::vector<std::string>{"正在检查更新清单…", "正在下载并校验新版本 v1.5.0（5 镜像 + 官方源站）…",
                                             "下载完成，正在安装更新（应用将自动重启）…"}));
  ASSERT_TRUE(waitFor([&] { return fs::exists(mark); })) << "the new version did not start";
  EXPECT_EQ(read_file(parent + "/Orbelund.app/Contents/Resources/notes.txt"), "1.5.0");
  auto names = entries(parent);
  // Only the new bundle and the timestamped backup remain (8 date digits, 6 time digits).
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex("Orbelund\\.app\\.old-\\d{8}-\\d{6}"))) << names[1];
  EXPECT_EQ(read_file(parent + "/" + names[1] + "/Contents/MacOS/orbelund-desktop"), kOld);
  // The verified download waits in the cache for the next start.
  ASSERT_EQ(entries(cache).size(), 1u);
  EXPECT_TRUE(entries(cache)[0].starts_with(".orbelund-qrxc-update-"));

  // The new version's first start (here: on its behalf) removes the rest.
  cleanupStaleUpdateArtifacts(DesktopPlace{exe, cache});
  EXPECT_EQ(entries(parent), std::vector<std::string>{"Orbelund.app"});
  EXPECT_TRUE(entries(cache).empty());
}

TEST_F(DesktopUpdateTest, NothingNewerChangesNothing) {
  // A null progress callback is accepted; an equal version ends with the already-latest message
  // and touches nothing.
  Error err = RunDesktopUpdate(Context::background(), settings("1.5.0"), nullptr);
  EXPECT_EQ(err.message(), "当前已是最新版本");
  EXPECT_EQ(entries(parent), std::vector<std::string>{"Orbelund.app"});
  EXPECT_TRUE(entries(cache).empty());
}

// Quitting while the package downloads ends the update at once and leaves
// the installation and the cache as they were.
TEST_F(DesktopUpdateTest, QuittingDuringTheDownload) {
  // For the package, this handler announces 1 MiB but sends two bytes, so the client blocks
  // mid-body; returning nullopt leaves other requests to the normal content.
  auto stall = [](const http::ServerRequest& req) -> std::optional<http::ServerResponse> {
    if (req.target.find("Orbelund.zip") == std::string::npos) return std::nullopt;
    http::ServerResponse r = http::ServerResponse::text(200, "PK", "application/zip");
    r.content_length = 1 << 20;  // never sent
    return r;
  };
  ch.release().set(stall);
  // Stalls the release origin and the first three mirrors.
  for (int i = 0; i < 3; ++i) ch.mirror(i).set(stall);
  auto ctx = Context::background().with_cancel();
  std::atomic<bool> downloading{false};
  Error err;
  std::thread run([&] {
    err = RunDesktopUpdate(ctx, settings(), [&](const std::string& l) {
      if (l.starts_with("正在下载并校验新版本")) downloading = true;
    });
  });
  // Waits until progress reports the download and mirror 0's latest request is for the package, so
  // the cancel lands inside the transfer.
  ASSERT_TRUE(waitFor([&] { return downloading && !ch.mirror(0).seen().empty() &&
                                   ch.mirror(0).seen().back().find("Orbelund.zip") != std::string::npos; }));
  ctx.cancel();
  run.join();
  // The run must end with a cancellation, leaving the old install, an empty cache and no started
  // new version.
  EXPECT_TRUE(is_canceled(err)) << err.message();
  EXPECT_EQ(entries(parent), std::vector<std::string>{"Orbelund.app"});
  EXPECT_EQ(read_file(exe), kOld);
  EXPECT_TRUE(entries(cache).empty());
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace orb::update
