// Time limits of the channel: a manifest attempt is bounded as a whole; a
// download only by failing to connect or by silence, never by its length.
#include <gtest/gtest.h>

#include <filesystem>

#include "update/channel.hpp"

namespace orb::update {
namespace {

using testing::Channel;

const std::string kManifest = "/rel/m-macos-universal.json";
const std::string kPackage = "/rel/pkg.zip";

// Each test gets a Channel, a downloads directory created in SetUp and a 180 KiB random package;
// opts() uses the /rel/m-{os}-{arch}.json template with OS set to macos and no mirror prefixes.
struct TimeLimits : ::testing::Test {
  Channel ch;
  std::string downloads = ch.dir() / "downloads";
  std::string package = testing::random_bytes(180 * 1024);
  void SetUp() override { std::filesystem::create_directory(downloads); }
  UpdateOptions opts() {
    auto o = ch.options("/rel/m-{os}-{arch}.json");
    o.OS = "macos";
    o.MirrorPrefixes = std::vector<std::string>{};
    return o;
  }
  bool downloads_empty() { return std::filesystem::is_empty(downloads); }
};

TEST_F(TimeLimits, SlowDownloadLongerThanTheLimitCompletes) {
  ch.publish(kManifest, kPackage, package);
  http::ServerResponse slow;
  // 184320 bytes / 18 = 10240 bytes per piece, so exactly 18 pieces each delayed 1 s: the transfer
  // lasts well past 16 s, yet no gap is long enough to count as silence.
  const std::size_t step = package.size() / 18;
  for (std::size_t off = 0; off < package.size(); off += step)
    slow.pieces.push_back({std::chrono::milliseconds(1000), package.substr(off, step)});
  slow.content_length = package.size();
  ch.put(kPackage, slow);
  auto start = SteadyClock::now();
  auto r = CheckAndUpdate(Context::background(), opts());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_GT(SteadyClock::now() - start, std::chrono::seconds(16));
  EXPECT_EQ(testing::read_file(r.TempPath), package);
}

TEST_F(TimeLimits, SilentDownloadFails) {
  ch.publish(kManifest, kPackage, package);
  http::ServerResponse stall;
  stall.body = package.substr(0, 1000);
  // After 1000 bytes the rest is held back 30 s; failing between 14 and 25 s shows the silence
  // limit ends the download well before the data would arrive.
  stall.pieces.push_back({std::chrono::milliseconds(30000), package.substr(1000)});
  stall.content_length = package.size();
  ch.put(kPackage, stall);
  auto start = SteadyClock::now();
  auto r = CheckAndUpdate(Context::background(), opts());
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err.message().starts_with("all update download endpoints failed: " + ch.release().host() + ": "))
      << r.Err.message();
  EXPECT_GT(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
  // A failed download must leave no partial file behind.
  EXPECT_TRUE(downloads_empty());
}

TEST_F(TimeLimits, StalledMirrorManifestGivesWayAfterItsLimit) {
  ch.publish(kManifest, kPackage, package);
  auto o = opts();
  o.MirrorPrefixes = std::vector<std::string>{ch.mirror(0).origin() + "/"};
  // The mirror delays its body 20 s; the check must give up on it within 4.5 to 12 s and still
  // find the update.
  ch.mirror(0).set([](const http::ServerRequest&) {
    http::ServerResponse r;
    r.pieces.push_back({std::chrono::milliseconds(20000), "{}"});
    r.content_length = 2;
    return std::optional(r);
  });
  auto start = SteadyClock::now();
  auto r = CheckForUpdate(Context::background(), o);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.Updated);
  EXPECT_GT(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(12));

  // The attempt's own limit is only a record; the caller's deadline ends
  // the whole check and is returned as such.
  auto ctx = Context::background().with_timeout(std::chrono::seconds(2));
  r = CheckForUpdate(ctx, o);
  EXPECT_TRUE(is_deadline(r.Err)) << r.Err.message();
}

}  // namespace
}  // namespace orb::update
