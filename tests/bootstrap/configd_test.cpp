// The local service's own rules: password hashes, the account file, the
// runtime credentials, its private directories and its limits on logins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "core/log.hpp"
#include "server/capability.hpp"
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

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orb-configd-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Private directories are created 0700; an existing directory keeps its
// mode, and one that others may write to is refused, never "fixed".
TEST(Configd, PrivateDirectories) {
  TempDir t;
  auto made = t.path / "a/b/state";
  ASSERT_FALSE(PreparePrivateDir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(t.path / "a"), 0700u);

  struct Case {
    const char* name;
    unsigned mode;
    std::string want;  // empty: accepted
  } cases[] = {
      {"shared", 0755, ""},
      {"open", 0777, "is writable by other users (mode 0777); use a directory only its owner can write"},
      {"sticky", 01777, "is writable by other users (mode 1777); use a directory only its owner can write"},
      {"group", 0770, "is writable by other users (mode 0770); use a directory only its owner can write"},
  };
  for (const auto& c : cases) {
    auto dir = t.path / c.name;
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto e = PreparePrivateDir(dir);
    EXPECT_EQ(e ? e.message() : "", c.want.empty() ? "" : dir.string() + " " + c.want) << c.name;
    EXPECT_EQ(mode_of(dir), c.mode) << c.name;
    // A key file there is refused the same way, before anything is written.
    auto k = LoadCapabilityKey(dir / "capability.key", true);
    EXPECT_EQ(k.ok(), c.want.empty()) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "capability.key"), c.want.empty()) << c.name;
    EXPECT_EQ(mode_of(dir), c.mode) << c.name;
  }
  std::ofstream(t.path / "file") << "x";
  EXPECT_EQ(PreparePrivateDir(t.path / "file").message(), (t.path / "file").string() + " is not a directory");
}

TEST(Configd, ClientKeysAndLogText) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"192.0.2.7:4431", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:1", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.remote), c.want) << c.remote;

  EXPECT_EQ(LogSafe("alice"), "alice");
  EXPECT_EQ(LogSafe(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(LogSafe(std::string(60000, 'a')), std::string(64, 'a') + "...(60000 bytes)");
}

// A service on a temporary account file with a clock the test moves.
class Logins : public ::testing::Test {
 protected:
  void start(const std::string& service_section, double rate = 100, int burst = 100) {
    auto hash = *HashPassword("right", 1000);
    std::filesystem::create_directories(dir_.path / "nodes");
    std::ofstream(dir_.path / "accounts.toml") << service_section << "\n[[accounts]]\nname = \"alice\"\npassword = \""
                                               << hash << "\"\nnodes = [\"one\"]\n";
    std::ofstream(dir_.path / "nodes/one.toml") << "serverAddr = \"127.0.0.1\"\n";
    ServiceOptions o;
    o.accounts_file = dir_.path / "accounts.toml";
    o.capability_key = dir_.path / "capability.key";
    if (signing_) {
      o.capability_signing_key = dir_.path / "signing.key";
      ASSERT_TRUE(server::LoadSigningKey(o.capability_signing_key, true));
    }
    o.login_rate = rate;
    o.login_burst = burst;
    o.now = [this] { return now_; };
    ASSERT_TRUE(LoadCapabilityKey(o.capability_key, true));
    auto svc = Service::create(o);
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }
  // Sends one login; runs the password check in place when it is admitted.
  http::ServerResponse login(const std::string& user, const std::string& password, const std::string& remote,
                             bool* admitted = nullptr) {
    http::ServerRequest req;
    req.method = "POST";
    req.target = kDefaultPath;
    req.remote = remote;
    req.body = R"({"version":"v1","clientVersion":"1.4.1","credential":{"username":")" + user +
               R"(","password":")" + password + R"("}})";
    auto r = svc_->handle(req);
    if (admitted) *admitted = static_cast<bool>(r.deferred);
    return r.deferred ? r.deferred() : r;
  }
  static std::string code(const http::ServerResponse& r) {
    auto at = r.body.find("\"code\":\"");
    return at == std::string::npos ? r.body : r.body.substr(at + 8, r.body.find('"', at + 8) - at - 8);
  }

  TempDir dir_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<Service> svc_;
  bool signing_ = false;
};

// The credential in a reply, checked the way a tunnel server does, for both
// key kinds: a shared key, or a signing key whose public half the server has.
TEST_F(Logins, CredentialsCheckAtTheTunnelServer) {
  for (bool signing : {false, true}) {
    SCOPED_TRACE(signing ? "ed25519" : "hmac");
    signing_ = signing;
    start("");
    auto r = login("alice", "right", "198.51.100.1:1");
    ASSERT_EQ(code(r), "OK") << r.body;
    auto at = r.body.find("\"runtimeCapability\":\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    auto cap = r.body.substr(at + 21, r.body.find('"', at + 21) - at - 21);
    Result<std::string> who = make_error("unchecked");
    if (signing) {
      EXPECT_EQ(cap.rfind("cap2.", 0), 0u) << cap;
      std::ifstream in(dir_.path / "signing.key.pub");
      std::string pub((std::istreambuf_iterator<char>(in)), {});
      who = server::CheckSignedCapability(pub, cap, now_);
    } else {
      EXPECT_EQ(cap.rfind("cap1.", 0), 0u) << cap;
      who = CheckCapability(*LoadCapabilityKey(dir_.path / "capability.key", false), cap, now_);
    }
    ASSERT_TRUE(who.ok()) << who.error().message();
    EXPECT_EQ(*who, "alice");
  }
}

// Failures count per account and address: a stranger's wrong passwords
// delay the stranger, growing with each one, and never the owner elsewhere.
TEST_F(Logins, FailedLoginsDelayOnlyTheirAddress) {
  start("[service]\nmaxFailedLogins = 2\nfailureWindowSeconds = 60\n");
  const std::string a = "198.51.100.1:5000", b = "203.0.113.9:6000";
  struct Step {
    std::chrono::seconds advance;
    std::string remote, password, want;  // want: code, then the message when it matters
  } steps[] = {
      {0s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},
      {0s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},
      {0s, a, "right", "RIZU_CONFIG_RATE_LIMITED too many failed logins; try again in 1 seconds"},
      {0s, b, "right", "OK"},  // the owner, from elsewhere
      {1s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},
      {0s, a, "right", "RIZU_CONFIG_RATE_LIMITED too many failed logins; try again in 2 seconds"},
      {1s, a, "right", "RIZU_CONFIG_RATE_LIMITED too many failed logins; try again in 1 seconds"},
      {1s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},
      {0s, a, "wrong", "RIZU_CONFIG_RATE_LIMITED too many failed logins; try again in 4 seconds"},
      {60s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},  // a window later the count starts again
      {0s, a, "right", "OK"},
      {0s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},  // and a success cleared it
      {0s, a, "wrong", "RIZU_CONFIG_AUTH_FAILED"},
  };
  int i = 0;
  for (const auto& s : steps) {
    now_ += s.advance;
    auto r = login("alice", s.password, s.remote);
    auto got = code(r);
    if (s.want.find(' ') != std::string::npos) {
      auto at = r.body.find("\"message\":\"");
      got += " " + r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
    }
    EXPECT_EQ(got, s.want) << "step " << i;
    EXPECT_EQ(r.status, 200) << "step " << i;
    ++i;
  }
}

// Each address has a bucket of password checks; an empty bucket is turned
// away before any hashing, with a status clients retry on.
TEST_F(Logins, PasswordChecksPerAddressAreThrottled) {
  start("", /*rate=*/0.5, /*burst=*/3);
  bool admitted = false;
  for (int i = 0; i < 3; ++i) {
    login("guess" + std::to_string(i), "x", "198.51.100.1:1", &admitted);
    EXPECT_TRUE(admitted) << i;
  }
  auto r = login("guess", "x", "198.51.100.1:2", &admitted);
  EXPECT_FALSE(admitted);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code(r), "RIZU_CONFIG_RATE_LIMITED");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.back().name, "Retry-After");
  EXPECT_EQ(r.headers.back().value, "2");
  // Another address, and the same /64 of IPv6 counted as one.
  EXPECT_EQ(code(login("alice", "right", "203.0.113.9:1")), "OK");
  for (int i = 0; i < 3; ++i) login("g", "x", "[2001:db8::" + std::to_string(i + 1) + "]:1");
  login("alice", "right", "[2001:db8::ff]:1", &admitted);
  EXPECT_FALSE(admitted);
  // Tokens come back with time.
  now_ += 2s;
  EXPECT_EQ(code(login("alice", "right", "198.51.100.1:3", &admitted)), "OK");
  EXPECT_TRUE(admitted);
  EXPECT_EQ(svc_->busy_response().status, 503);
}

// One address has at most two checks waiting or running; a slot comes back
// when its check has run or was dropped unrun.
TEST_F(Logins, PasswordChecksInFlightPerAddress) {
  start("");
  auto ask = [&](const std::string& remote) {
    http::ServerRequest req;
    req.method = "POST";
    req.target = kDefaultPath;
    req.remote = remote;
    req.body = R"({"version":"v1","clientVersion":"1.4.1","credential":{"username":"alice","password":"right"}})";
    return svc_->handle(req);
  };
  auto one = ask("198.51.100.1:1"), two = ask("198.51.100.1:2");
  ASSERT_TRUE(one.deferred && two.deferred);
  auto three = ask("198.51.100.1:3");
  EXPECT_FALSE(three.deferred);
  EXPECT_EQ(three.status, 429);
  EXPECT_TRUE(ask("203.0.113.9:1").deferred);  // dropped unrun at once
  EXPECT_EQ(code(one.deferred()), "OK");
  one.deferred = nullptr;
  auto four = ask("198.51.100.1:4");
  EXPECT_TRUE(four.deferred);
  two.deferred = nullptr;
  four.deferred = nullptr;
  EXPECT_TRUE(ask("198.51.100.1:5").deferred);
}

// Outside input reaches the log cut to a bounded length.
TEST_F(Logins, LongNamesAreCutInTheLog) {
  start("");
  std::string sink;
  log::capture_for_tests(&sink);
  login(std::string(60000, 'n'), "x", "198.51.100.1:1");
  log::capture_for_tests(nullptr);
  EXPECT_NE(sink.find(std::string(64, 'n') + "...(60000 bytes)"), std::string::npos) << sink.substr(0, 300);
  EXPECT_LT(sink.size(), 1000u);
}

}  // namespace
}  // namespace orb::configd
