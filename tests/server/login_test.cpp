// Login checks and the port pool.
#include <gtest/gtest.h>

#include <set>

#include "server/login.hpp"
#include "server/ports.hpp"

namespace orb::server {
namespace {

// The timestamp, negative ones included, is appended to the token as decimal text before hashing;
// an empty token leaves only the number.
TEST(Login, AuthKey) {
  EXPECT_EQ(AuthKey("", 0), "cf28e99e320aa551945fbb5fc2d31b35");      // MD5("0")
  EXPECT_EQ(AuthKey("abc", 1), "235ef5ddb744aaa72582186faee47dc3");   // MD5("abc1")
  EXPECT_EQ(AuthKey("", -5), "471d42c5575b8993fb68dbf7015a6c3d");     // MD5("-5")
}

TEST(Login, Checks) {
  const std::int64_t now = 1'800'000'000;
  // With max_skew 60, a timestamp up to 60 seconds either side of now is accepted and 61 is
  // refused, as the skew cases below trace.
  LoginPolicy plain{.token = "secret", .max_skew = 60, .credential = {}};
  LoginPolicy with_cred = plain;
  // The credential hook accepts one string and returns its user. Any other string gets the hook's
  // own message, which CheckLogin passes through unchanged, as the "credential bad" case expects.
  with_cred.credential = [](std::string_view c) -> Result<std::string> {
    if (c == "good") return std::string("alice");
    return make_error("runtime credential is not valid");
  };
  auto login = [&](std::string token, std::int64_t ts, std::string credential = "", std::string version = "1.0") {
    msg::Login m;
    m.version = version;
    m.timestamp = ts;
    // The key is derived from the same timestamp the message carries, so changing either one alone
    // breaks the match.
    m.privilege_key = AuthKey(token, ts);
    m.credential = credential;
    return m;
  };
  struct Case {
    const char* name;
    const LoginPolicy* policy;
    msg::Login m;
    std::string want;
  };
  // Order matters: a wrong token is reported even when the credential is good, and a missing
  // credential is reported only when the policy has a hook.
  const Case cases[] = {
      {"good", &plain, login("secret", now), ""},
      {"skew inside the bound", &plain, login("secret", now - 60), ""},
      {"future inside the bound", &plain, login("secret", now + 60), ""},
      {"wrong token", &plain, login("Secret", now), "authorization failed"},
      {"too old", &plain, login("secret", now - 61), "authorization failed"},
      {"too far ahead", &plain, login("secret", now + 61), "authorization failed"},
      {"no version", &plain, login("secret", now, "", ""), "version is required"},
      {"credential missing", &with_cred, login("secret", now), "runtime credential is required"},
      {"credential bad", &with_cred, login("secret", now, "bad"), "runtime credential is not valid"},
      {"credential good", &with_cred, login("secret", now, "good"), ""},
      {"token checked before credential", &with_cred, login("x", now, "good"), "authorization failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLogin(*c.policy, c.m, now), c.want) << c.name;
  // A key for the right token but another timestamp than the one sent.
  auto m = login("secret", now);
  // One second is well inside the skew bound, so the refusal comes from the key no longer matching
  // the timestamp sent.
  m.timestamp = now + 1;
  EXPECT_EQ(CheckLogin(plain, m, now), "authorization failed");
}

TEST(PortPool, AllocationAndRefusals) {
  // Ranges are inclusive: {6000, 6002} allows three ports and {7000, 7000} one.
  PortPool pool({{6000, 6002}, {7000, 7000}});
  std::set<std::uint16_t> busy_elsewhere = {6001};
  // The bind callback says whether a port can be taken outside the pool; it refuses 6001.
  auto bind = [&](std::uint16_t p) { return !busy_elsewhere.count(p); };

  EXPECT_EQ(pool.acquire(5999, bind).error().message(), "port 5999 is not allowed");
  EXPECT_EQ(pool.acquire(6001, bind).error().message(), "port 6001 is already in use");
  ASSERT_TRUE(pool.acquire(7000, bind).ok());
  // A port already handed out by the pool gets the same message as one busy elsewhere.
  EXPECT_EQ(pool.acquire(7000, bind).error().message(), "port 7000 is already in use");

  std::set<std::uint16_t> got;
  // Port 0 asks for any free port. With 6001 busy and 7000 held, only 6000 and 6002 remain, so the
  // set compare ignores their order.
  for (int i = 0; i < 2; ++i) {
    auto p = pool.acquire(0, bind);
    ASSERT_TRUE(p.ok()) << p.error().message();
    got.insert(*p);
  }
  EXPECT_EQ(got, (std::set<std::uint16_t>{6000, 6002}));
  EXPECT_EQ(pool.acquire(0, bind).error().message(), "no port available in the allowed range");
  // Releasing puts the port back, so the next request for any port gets it again.
  pool.release(6002);
  EXPECT_EQ(*pool.acquire(0, bind), 6002);
}

}  // namespace
}  // namespace orb::server
