// The client's manifest and download steps against real local HTTPS
// servers: a release host and mirrors that proxy it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <thread>

#include "update/channel.hpp"
#include "update/files.hpp"

namespace orb::update {
namespace {

using testing::Channel;

const std::string kManifest = "/rel/releases/latest/download/desktop-update-macos-universal.json";
const std::string kTemplate = "/rel/releases/latest/download/desktop-update-{os}-{arch}.json";
const std::string kPackage = "/rel/releases/download/v1.5.0/Orbelund.zip";

struct ChannelTest : ::testing::Test {
  Channel ch;
  std::string downloads = ch.dir() / "downloads";
  std::string package = testing::random_bytes(300 * 1024);
  void SetUp() override { std::filesystem::create_directory(downloads); }
  UpdateOptions opts() {
    auto o = ch.options(kTemplate);
    o.OS = "";  // defaults to macos
    return o;
  }
  std::vector<std::string> left_in_downloads() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(downloads)) names.push_back(e.path().filename().string());
    return names;
  }
  static http::ServerResponse status(int code) { return http::ServerResponse::text(code, "no"); }
  // Every site answers 404 except those given a behaviour later.
  void fail_everywhere() {
    ch.release().set([](const http::ServerRequest&) { return status(404); });
    for (int i = 0; i < 3; ++i) ch.mirror(i).set([](const http::ServerRequest&) { return status(404); });
  }
  std::string all_failed(const std::vector<std::string>& records) {
    std::string s = "all update manifest endpoints failed: ";
    for (std::size_t i = 0; i < records.size(); ++i) s += (i ? "; " : "") + records[i];
    return s;
  }
};

TEST_F(ChannelTest, FoundAndDownloadedThroughFirstMirrorThatAnswers) {
  ch.publish(kManifest, kPackage, package);
  ch.mirror(0).set([](const http::ServerRequest&) { return status(503); });

  auto check = CheckForUpdate(Context::background(), opts());
  ASSERT_FALSE(check.Err) << check.Err.message();
  EXPECT_TRUE(check.Updated);
  EXPECT_EQ(check.Version, "1.5.0");
  EXPECT_TRUE(check.Mandatory);
  EXPECT_TRUE(check.TempPath.empty());
  EXPECT_EQ(ch.mirror(1).seen(),
            std::vector<std::string>{"/" + ch.release().origin() + kManifest + "?arch=universal&os=macos"});
  EXPECT_TRUE(ch.mirror(2).seen().empty());
  EXPECT_TRUE(ch.release().seen().empty());

  auto got = CheckAndUpdate(Context::background(), opts());
  ASSERT_FALSE(got.Err) << got.Err.message();
  EXPECT_TRUE(got.Updated);
  EXPECT_EQ(got.Version, "1.5.0");
  EXPECT_EQ(dirName(got.TempPath), downloads);
  EXPECT_TRUE(std::filesystem::path(got.TempPath).filename().string().starts_with(".orbelund-qrxc-update-"));
  EXPECT_EQ(testing::read_file(got.TempPath), package);
  struct stat st {};
  ASSERT_EQ(::stat(got.TempPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ch.mirror(1).seen().back(), "/" + ch.release().origin() + kPackage);
  EXPECT_TRUE(ch.release().seen().empty());
  EXPECT_EQ(left_in_downloads().size(), 1u);
}

TEST_F(ChannelTest, NoReleaseFromMirrorIsSkippedFromReleaseHostIsFinal) {
  ch.put_text(kManifest, R"({"updateAvailable":false})");
  fail_everywhere();
  ch.mirror(0).set([](const http::ServerRequest&) { return http::ServerResponse::text(200, R"({"updateAvailable":false})"); });
  auto r = CheckForUpdate(Context::background(), opts());
  const std::string m0 = ch.mirror(0).host(), m1 = ch.mirror(1).host(), m2 = ch.mirror(2).host();
  EXPECT_EQ(r.Err.message(), all_failed({m0 + ": mirror did not provide a signed release manifest",
                                         m1 + ": update manifest status: 404 Not Found",
                                         m2 + ": update manifest status: 404 Not Found",
                                         ch.release().host() + ": update manifest status: 404 Not Found"}));
  EXPECT_FALSE(r.Updated);

  ch.release().set(nullptr);  // the release host answers: no release, unsigned
  r = CheckForUpdate(Context::background(), opts());
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_FALSE(r.Updated);
  EXPECT_TRUE(r.Version.empty());
}

TEST_F(ChannelTest, BadManifestAtOneCandidateMovesToTheNext) {
  auto good = ch.publish(kManifest, kPackage, package);
  const std::string origin = ch.release().origin();
  struct Case {
    const char* name;
    std::function<http::ServerResponse(Channel&, Manifest)> serve;
    std::string want;  // the record of the failing mirror
  } cases[] = {
      {"tampered field", [](Channel& c, Manifest m) { m.Mandatory = !m.Mandatory; return http::ServerResponse::text(200, c.manifest_json(m)); },
       "update signature verification failed"},
      {"other key's signature",
       [](Channel& c, Manifest m) {
         auto other = *generateKeyPair();
         m.Signature = base64_encode(*signWithPem(other.private_pem, signingBytes(m)));
         return http::ServerResponse::text(200, c.manifest_json(m));
       },
       "update signature verification failed"},
      {"signature not base64",
       [](Channel& c, Manifest m) { m.Signature = "%%%%" + m.Signature.substr(4); return http::ServerResponse::text(200, c.manifest_json(m)); },
       "update signature verification failed"},
      {"platform mismatch",
       [](Channel& c, Manifest m) { m.Arch = "amd64"; return http::ServerResponse::text(200, c.manifest_json(c.sign(m))); },
       "update platform mismatch: macos/amd64"},
      {"minimum above release",
       [](Channel& c, Manifest m) {
         m.Version = "1.9.9";
         m.MinSupportedVersion = "2.0.0";
         return http::ServerResponse::text(200, c.manifest_json(c.sign(m)));
       },
       "update manifest minimum version exceeds release version"},
      {"plain http package",
       [](Channel& c, Manifest m) {
         m.DownloadURL = "http://127.0.0.1/x.zip";
         return http::ServerResponse::text(200, c.manifest_json(c.sign(m)));
       },
       "update endpoint must use HTTPS"},
      {"package over the limit",
       [](Channel& c, Manifest m) {
         m.FileSize += 1;  // one byte over the limit set below
         return http::ServerResponse::text(200, c.manifest_json(c.sign(m)));
       },
       "update file size is invalid or too large"},
      {"manifest over the limit",
       [](Channel& c, Manifest m) { return http::ServerResponse::text(200, c.manifest_json(m) + std::string(5000, ' ')); },
       "update manifest is too large"},
      {"not JSON", [](Channel&, Manifest) { return http::ServerResponse::text(200, "<html>"); }, "decode update manifest: "},
      {"redirect to http",
       [](Channel&, Manifest) {
         auto r = status(302);
         r.headers.push_back({"Location", "http://127.0.0.1:9/m.json"});
         return r;
       },
       "update endpoint must use HTTPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts_ = opts();
    opts_.MaxManifestBytes = 4096;
    opts_.MaxPackageBytes = good.FileSize;
    Channel* chp = &ch;
    Manifest g = good;
    ch.mirror(0).set([chp, g, serve = c.serve](const http::ServerRequest&) { return std::optional(serve(*chp, g)); });
    // The next candidate serves the good manifest.
    auto r = CheckForUpdate(Context::background(), opts_);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_TRUE(r.Updated);
    EXPECT_EQ(ch.mirror(1).seen().size(), 1u);
    // With nothing after it, the failure record shows why it was skipped.
    for (int i = 1; i < 3; ++i) ch.mirror(i).set([](const http::ServerRequest&) { return status(404); });
    ch.release().set([](const http::ServerRequest&) { return status(404); });
    r = CheckForUpdate(Context::background(), opts_);
    const std::string prefix = "all update manifest endpoints failed: " + ch.mirror(0).host() + ": " + c.want;
    EXPECT_TRUE(r.Err.message().starts_with(prefix)) << r.Err.message();
    for (int i = 1; i < 3; ++i) ch.mirror(i).set(nullptr);
    ch.release().set(nullptr);
    // mirror(1) keeps its history; reset the count the next case expects
    ch.mirror(1).targets.clear();
  }
}

TEST_F(ChannelTest, LaggingMirrorDoesNotHideARelease) {
  ch.publish(kManifest, kPackage, package);
  Manifest old = ch.sign([&] {
    Manifest m;
    m.UpdateAvailable = true;
    m.Version = "1.4.1";
    m.OS = "macos";
    m.Arch = "universal";
    m.DownloadURL = ch.release().origin() + "/old.zip";
    m.FileSize = 10;
    m.SHA256 = std::string(64, '0');
    m.MinSupportedVersion = "1.0.0";
    return m;
  }());
  auto json = ch.manifest_json(old);
  ch.mirror(0).set([json](const http::ServerRequest&) { return http::ServerResponse::text(200, json); });
  auto r = CheckForUpdate(Context::background(), opts());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.Updated);
  EXPECT_EQ(r.Version, "1.5.0");

  // When nobody else answers, the lagging mirror's signed answer stands:
  // nothing newer, and no error.
  for (int i = 1; i < 3; ++i) ch.mirror(i).set([](const http::ServerRequest&) { return status(500); });
  ch.release().set([](const http::ServerRequest&) { return status(500); });
  r = CheckForUpdate(Context::background(), opts());
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_FALSE(r.Updated);
}

TEST_F(ChannelTest, VersionComparedWithRunningOne) {
  ch.publish(kManifest, kPackage, package, "v1.5.0");
  struct Case {
    const char* current;
    bool newer;
  } cases[] = {{"1.5.0-rc1", false}, {"1.5.0", false}, {"1.6.0", false}, {"1.4.9", true}, {"", true}};
  for (const auto& c : cases) {
    auto o = opts();
    o.CurrentVersion = c.current;
    auto r = CheckForUpdate(Context::background(), o);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Updated, c.newer) << c.current;
    EXPECT_EQ(r.Version, c.newer ? "1.5.0" : "") << c.current;
  }
}

TEST_F(ChannelTest, InvalidKeyRejectsEveryRelease) {
  ch.publish(kManifest, kPackage, package);
  auto o = opts();
  o.PublicKey.clear();
  o.MirrorPrefixes = std::vector<std::string>{};
  auto r = CheckForUpdate(Context::background(), o);
  EXPECT_EQ(r.Err.message(), all_failed({ch.release().host() + ": update public key is invalid"}));
}

TEST_F(ChannelTest, DownloadFailuresLeaveNoFile) {
  const std::string origin = ch.release().origin();
  struct Case {
    const char* name;
    std::function<void(Channel&, Manifest&, std::string&)> setup;  // may change the manifest and the served bytes
    std::string want;  // "" for success
  } cases[] = {
      {"one byte over", [](Channel&, Manifest&, std::string& served) { served += "x"; },
       "update download size mismatch or too large"},
      {"one byte short", [](Channel&, Manifest&, std::string& served) { served.pop_back(); },
       "update download size mismatch or too large"},
      {"same size other bytes", [](Channel&, Manifest&, std::string& served) { served[100] ^= 1; },
       "update SHA-256 mismatch"},
      {"uppercase digest", [](Channel&, Manifest& m, std::string&) {
         for (auto& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, ""},
      {"gzip archive with one executable", [](Channel&, Manifest&, std::string&) {}, ""},
      {"gzip archive with two executables", [](Channel&, Manifest&, std::string&) {},
       "update package must contain one valid executable"},
      {"gzip archive without the executable", [](Channel&, Manifest&, std::string&) {},
       "update package does not contain qrxc executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = package;
    std::string name = c.name;
    if (name.starts_with("gzip")) {
      testing::TempDir tmp;
      std::vector<testing::TarEntry> entries = {{"qrx/README", "text"}};
      if (name.find("one") != std::string::npos) entries.push_back({"qrx/bin/rizu", "EXE"});
      if (name.find("two") != std::string::npos) {
        entries.push_back({"a/rizu", "1"});
        entries.push_back({"b/rizu", "2"});
      }
      testing::write_tar_gz(tmp / "p.tgz", entries);
      pkg = testing::read_file(tmp / "p.tgz");
    }
    Manifest m = ch.publish(kManifest, kPackage, pkg);
    std::string served = pkg;
    c.setup(ch, m, served);
    ch.put_text(kManifest, ch.manifest_json(ch.sign(m)));
    http::ServerResponse body;
    body.body = served;
    ch.put(kPackage, body);
    auto o = opts();
    o.MirrorPrefixes = std::vector<std::string>{};
    auto r = CheckAndUpdate(Context::background(), o);
    if (c.want.empty()) {
      ASSERT_FALSE(r.Err) << r.Err.message();
      EXPECT_EQ(left_in_downloads().size(), 1u);
      if (name.starts_with("gzip")) {
        EXPECT_EQ(testing::read_file(r.TempPath), "EXE");
        EXPECT_TRUE(std::filesystem::path(r.TempPath).filename().string().starts_with(
            ".orbelund-qrxc-update-extracted-"));
      }
      std::filesystem::remove(r.TempPath);
    } else {
      EXPECT_EQ(r.Err.message(), "all update download endpoints failed: " + ch.release().host() + ": " + c.want);
      EXPECT_FALSE(r.Updated);
      EXPECT_TRUE(r.TempPath.empty());
    }
    EXPECT_TRUE(left_in_downloads().empty());
  }
}

TEST_F(ChannelTest, DownloadRedirects) {
  ch.publish(kManifest, kPackage, package);
  std::string origin = ch.release().origin();
  ch.release().set([origin](const http::ServerRequest& req) -> std::optional<http::ServerResponse> {
    if (req.target == "/to-http") {
      auto r = status(302);
      r.headers.push_back({"Location", "http://127.0.0.1:9" + kPackage});
      return r;
    }
    if (req.target == "/to-https") {
      auto r = status(307);
      r.headers.push_back({"Location", origin + kPackage});
      return r;
    }
    return std::nullopt;
  });
  auto m = ch.publish(kManifest, kPackage, package);
  auto o = opts();
  o.MirrorPrefixes = std::vector<std::string>{};

  m.DownloadURL = origin + "/to-http";
  ch.put_text(kManifest, ch.manifest_json(ch.sign(m)));
  auto r = CheckAndUpdate(Context::background(), o);
  EXPECT_EQ(r.Err.message(),
            "all update download endpoints failed: " + ch.release().host() + ": update endpoint must use HTTPS");
  EXPECT_TRUE(left_in_downloads().empty());

  m.DownloadURL = origin + "/to-https";
  ch.put_text(kManifest, ch.manifest_json(ch.sign(m)));
  r = CheckAndUpdate(Context::background(), o);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(testing::read_file(r.TempPath), package);
}

TEST_F(ChannelTest, CancelMidDownloadLeavesNoFile) {
  // Larger than the download's write block, so part of it reaches the disk.
  package = testing::random_bytes(3 << 20);
  auto m = ch.publish(kManifest, kPackage, package);
  http::ServerResponse slow;
  slow.body = package.substr(0, 2 << 20);
  slow.pieces.push_back({std::chrono::milliseconds(10000), package.substr(2 << 20)});
  slow.content_length = package.size();
  ch.put(kPackage, slow);
  auto o = opts();
  o.MirrorPrefixes = std::vector<std::string>{};
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    // Cancel once the partial file is on disk.
    for (int i = 0; i < 500; ++i) {
      auto left = left_in_downloads();
      if (!left.empty() && std::filesystem::file_size(downloads + "/" + left[0]) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.cancel();
  });
  auto start = SteadyClock::now();
  auto r = CheckAndUpdate(ctx, o);
  canceller.join();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(is_canceled(r.Err)) << r.Err.message();
  EXPECT_FALSE(r.Updated);
  EXPECT_TRUE(left_in_downloads().empty());
}

using testing::run_command;

// A maintainer publishes with the tool and confirms with the tool that the
// client accepts the release.
TEST_F(ChannelTest, PublisherToolRoundTrip) {
  const std::string tool = std::string(std::getenv("ORB_BINARY_DIR")) + "/apps/orbelund-tool/orbelund-tool";
  testing::TempDir keys;
  auto [rc, out] = run_command(tool + " release keygen --private " + keys / "k.pem" + " --public " + keys / "k.pub");
  ASSERT_EQ(rc, 0) << out;
  testing::write_file(keys / "pkg.zip", package);
  std::tie(rc, out) = run_command(tool + " release manifest --package " + keys / "pkg.zip" +
                          " --version v1.5.0 --os macos --arch universal --url " + ch.release().origin() + kPackage +
                          " --min-version 1.2.0 --key " + keys / "k.pem");
  ASSERT_EQ(rc, 0) << out;
  ch.put_text(kManifest, out);
  http::ServerResponse pkg;
  pkg.body = package;
  ch.put(kPackage, pkg);

  std::string check = tool + " release check --manifest-url " + ch.release().origin() + kTemplate +
                      " --arch universal --current 1.4.1 --ca " + ch.ca_file() + " --release-host 127.0.0.1";
  for (int i = 0; i < 3; ++i) check += " --mirror " + ch.mirror(i).origin() + "/";
  std::tie(rc, out) = run_command(check + " --public-key " + keys / "k.pub");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("version: 1.5.0\nmandatory: false\npackage: " + ch.release().origin() + kPackage), std::string::npos)
      << out;

  std::tie(rc, out) = run_command(check + " --public-key " + keys / "k.pub" + " --download " + downloads);
  EXPECT_EQ(rc, 0) << out;
  ASSERT_EQ(left_in_downloads().size(), 1u);
  EXPECT_EQ(testing::read_file(downloads + "/" + left_in_downloads()[0]), package);

  // The channel's key differs from the one that signed: the exact error.
  std::tie(rc, out) = run_command(check + " --public-key " + base64_encode(ch.keys().public_raw));
  EXPECT_EQ(rc, 1);
  std::string want = "all update manifest endpoints failed: ";
  for (int i = 0; i < 3; ++i) want += ch.mirror(i).host() + ": update signature verification failed; ";
  want += ch.release().host() + ": update signature verification failed\n";
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace orb::update

namespace orb::update {
namespace {

// An error page is judged by its status before any of it is read: never
// taken for a size failure, never hashed or written to a download file.
TEST_F(ChannelTest, ErrorPagesAreReportedByTheirStatus) {
  struct Case {
    const char* name;
    bool manifest;  // the manifest answers with the page, else the package
    std::size_t page_bytes;
    std::string want;
  };
  const Case cases[] = {
      {"small manifest page", true, 214, "update manifest status: 404 Not Found"},
      {"manifest page over the manifest bound", true, (1 << 20) + 1, "update manifest status: 404 Not Found"},
      {"small package page", false, 214, "update download status: 404 Not Found"},
      {"package page larger than the package", false, 2 * package.size(), "update download status: 404 Not Found"},
  };
  ch.publish(kManifest, kPackage, package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.manifest ? kManifest : kPackage;
    auto page = [path, n = c.page_bytes](const http::ServerRequest& req) -> std::optional<http::ServerResponse> {
      if (req.target.find(path) == std::string::npos) return std::nullopt;
      return http::ServerResponse::text(404, std::string(n, 'p'), "text/html");
    };
    ch.release().set(page);
    for (int i = 0; i < 3; ++i) ch.mirror(i).set(page);
    auto r = CheckAndUpdate(Context::background(), opts());
    ASSERT_TRUE(r.Err);
    const std::string records = r.Err.message();
    const std::string host_record = ch.release().host() + ": " + c.want;
    EXPECT_TRUE(records.ends_with(host_record)) << records;
    EXPECT_EQ(records.find("size mismatch"), std::string::npos) << records;
    EXPECT_EQ(records.find("too large"), std::string::npos) << records;
    EXPECT_TRUE(left_in_downloads().empty());
  }
}

}  // namespace
}  // namespace orb::update
