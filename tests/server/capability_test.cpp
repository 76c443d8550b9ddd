// Run-time credentials in both forms: what a service mints the server
// accepts until it expires, and every way a credential can be wrong.
#include "server/capability.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace orb::server {
namespace {

using namespace std::chrono_literals;

// Drives both credential forms through one table of checks, so each form must give the same error
// strings for expiry, a foreign key, a forged field and a malformed string.
TEST(Capability, BothKindsMintAndCheck) {
  // The credentials minted below expire 100 seconds after this instant, so checking at now + 100s
  // lands exactly on the expiry second, and the expected "expired" shows that second is already
  // refused.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::string hmac_key(32, 'k');
  auto pair = GenerateSigningKey();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  auto other = GenerateSigningKey();
  ASSERT_TRUE(other.ok());

  struct Kind {
    std::string name;
    std::function<std::string(std::string, std::int64_t)> mint;
    std::function<Result<std::string>(std::string, std::chrono::system_clock::time_point)> check;
    // Checks with a different key at the same instant: a second HMAC secret, or the second pair's
    // public half. Only the key differs from the good check, so the refusal comes from the key
    // alone.
    std::function<Result<std::string>(std::string)> check_other_key;
  };
  std::vector<Kind> kinds = {
      {"hmac", [&](std::string a, std::int64_t e) { return MintHmacCapability(hmac_key, a, e); },
       [&](std::string c, auto t) { return CheckHmacCapability(hmac_key, c, t); },
       [&](std::string c) { return CheckHmacCapability(std::string(32, 'x'), c, now); }},
      {"ed25519", [&](std::string a, std::int64_t e) { return *MintSignedCapability(pair->private_pem, a, e); },
       [&](std::string c, auto t) { return CheckSignedCapability(pair->public_pem, c, t); },
       [&](std::string c) { return CheckSignedCapability(other->public_pem, c, now); }},
  };
  for (auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto cap = k.mint("al.ice", 1'800'000'100);
    auto who = k.check(cap, now);
    ASSERT_TRUE(who.ok()) << who.error().message();
    EXPECT_EQ(*who, "al.ice");
    EXPECT_EQ(k.check(cap, now + 100s).error().message(), "runtime credential has expired");
    EXPECT_EQ(k.check_other_key(cap).error().message(), "runtime credential is not valid");
    // A later expiry pasted into a valid credential.
    auto forged = cap;
    // The expiry sits in the credential as its ten decimal digits. Swapping in a later value keeps
    // the shape, so the check must fail on the tag or signature ("not valid") and not on parsing.
    forged.replace(forged.find("1800000100"), 10, "1800009999");
    EXPECT_EQ(k.check(forged, now).error().message(), "runtime credential is not valid");
    // Each string fails the shape check before any key is used, so the answer is "malformed" and
    // never "not valid"; the empty string is included.
    for (std::string bad : {"nonsense", "cap1.zz.1.00", "cap2.00.x1.00", "cap1.00.1", ""})
      EXPECT_EQ(k.check(bad, now).error().message(), "runtime credential is malformed") << bad;
  }
  // One form is never taken for the other.
  auto hmac_cap = MintHmacCapability(hmac_key, "bob", 1'800'000'100);
  // Only failure is asserted here, not which message the other form's checker gives.
  EXPECT_FALSE(CheckSignedCapability(pair->public_pem, hmac_cap, now).ok());
  auto signed_cap = *MintSignedCapability(pair->private_pem, "bob", 1'800'000'100);
  EXPECT_FALSE(CheckHmacCapability(hmac_key, signed_cap, now).ok());
}

TEST(Capability, KeysAndFiles) {
  EXPECT_FALSE(MintSignedCapability("not a key", "a", 1).ok());
  auto pair = GenerateSigningKey();
  ASSERT_TRUE(pair.ok());
  // A private PEM given where a public key is expected must be refused rather than used.
  EXPECT_FALSE(CheckSignedCapability(pair->private_pem, "cap2.00.1.00", {}).ok()) << "a private key is not a public one";
  // The public key derived from the private PEM matches the one returned alongside it.
  EXPECT_EQ(*SigningPublicKey(pair->private_pem), pair->public_pem);

  // The directory carries the process id, so parallel runs don't share a key file.
  auto dir = std::filesystem::temp_directory_path() / ("capability_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "signing.key";
  // With creation off, a missing key file is an error; with it on, the file is made.
  EXPECT_FALSE(LoadSigningKey(file, false).ok());
  auto made = LoadSigningKey(file, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The new key file must be readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second load with creation allowed returns the stored key instead of making a new one.
  auto again = LoadSigningKey(file, true);
  EXPECT_EQ(*again, *made) << "an existing key is kept";
  // Creating the key also writes its public half beside it, with ".pub" appended. A credential
  // minted with the loaded key verifies against that file's text.
  auto pub = std::filesystem::path(file.string() + ".pub");
  std::ifstream in(pub);
  std::string pub_pem((std::istreambuf_iterator<char>(in)), {});
  // Expiry set far past the wall clock, so the check at now() passes.
  auto cap = MintSignedCapability(*made, "carol", 4'000'000'000);
  EXPECT_EQ(*CheckSignedCapability(pub_pem, *cap, std::chrono::system_clock::now()), "carol");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orb::server
