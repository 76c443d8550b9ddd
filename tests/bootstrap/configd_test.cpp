// The local service's own rules: password hashes, the account file and the
// runtime credentials.
#include <gtest/gtest.h>

#include "service.hpp"

namespace orb::configd {
namespace {

using namespace std::chrono_literals;

TEST(Configd, PasswordHashes) {
  auto h = HashPassword("pa ss", 1000);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rfind("pbkdf2-sha256$1000$", 0), 0u) << *h;
  EXPECT_TRUE(VerifyPassword("pa ss", *h));
  EXPECT_FALSE(VerifyPassword("pa ss ", *h));
  EXPECT_FALSE(VerifyPassword("", *h));
  // Salted: the same password hashes differently each time.
  EXPECT_NE(*h, *HashPassword("pa ss", 1000));
  for (std::string bad : {"", "plain", "pbkdf2-sha256$0$00112233445566778899$00112233445566778899aabbccddeeff",
                          "pbkdf2-sha1$1000$0011223344556677$00112233445566778899aabbccddeeff",
                          "pbkdf2-sha256$1000$zz$00112233445566778899aabbccddeeff"})
    EXPECT_FALSE(VerifyPassword("x", bad)) << bad;
  EXPECT_FALSE(HashPassword("", 1000));
}

TEST(Configd, AccountFile) {
  auto hash = *HashPassword("pw", 1000);
  auto acct = "[[accounts]]\nname = \"a\"\npassword = \"" + hash + "\"\n";
  auto ok = ParseAccountFile("[service]\nrefreshIntervalSeconds = 5\n" + acct + "nodes = [\"n-1.x\"]\n", "f");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->refresh_interval_seconds, 5);
  EXPECT_EQ(ok->accounts.at("a").nodes, std::vector<std::string>{"n-1.x"});

  struct Case {
    std::string text, want;
  } cases[] = {
      {"x = [", "f: "},
      {"other = 1\n", "f: unknown key \"other\""},
      {"[service]\nrefresh = 1\n", "f: unknown key service.refresh"},
      {"[service]\nrefreshIntervalSeconds = 4\n", "f: service.refreshIntervalSeconds must be between 5 and 600"},
      {"[service]\nbootstrapEndpoint = \"http://h/\"\n", "f: bootstrapEndpoint: bootstrap endpoint must use https"},
      {"[[accounts]]\npassword = \"" + hash + "\"\n", "f: accounts[1].name is required"},
      {"[[accounts]]\nname = \"a\"\npassword = \"pw\"\n",
       "f: account \"a\": password must be a hash made by \"orbelund-configd hash-password\""},
      {acct + "nodes = [\"../etc/passwd\"]\n", "f: account \"a\": node names use letters, digits, '.', '_' and '-' only"},
      {acct + "nodes = [\".hidden\"]\n", "f: account \"a\": node names use letters, digits, '.', '_' and '-' only"},
      {acct + "colour = 1\n", "f: unknown key accounts[1].colour"},
      {acct + acct, "f: account \"a\" is listed twice"},
  };
  for (const auto& c : cases) {
    auto r = ParseAccountFile(c.text, "f");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << r.error().message();
  }
}

TEST(Configd, Capabilities) {
  std::string key(32, 'k');
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto cap = MakeCapability(key, "al.ice", 1'800'000'100);
  auto who = CheckCapability(key, cap, now);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "al.ice");
  EXPECT_EQ(CheckCapability(key, cap, now + 100s).error().message(), "runtime credential has expired");
  EXPECT_EQ(CheckCapability(std::string(32, 'x'), cap, now).error().message(), "runtime credential is not valid");
  // Moving the expiry or the account invalidates the MAC.
  auto later = MakeCapability(key, "al.ice", 1'800'009'999);
  auto forged = cap.substr(0, cap.rfind('.')) + later.substr(later.rfind('.'));
  EXPECT_FALSE(CheckCapability(key, forged, now));
  EXPECT_EQ(CheckCapability(key, "cap1.zz.1.00", now).error().message(), "runtime credential is malformed");
  EXPECT_EQ(CheckCapability(key, "nonsense", now).error().message(), "runtime credential is malformed");
}

}  // namespace
}  // namespace orb::configd
