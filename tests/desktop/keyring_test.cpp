// Runs against a real Secret Service (gnome-keyring) started by
// run_keyring.sh inside its own D-Bus session.
#include "desktop/linux/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "core/json.hpp"

namespace orb::desktop {
namespace {

// The stored value as another keyring client sees it.
std::string lookupRaw() {
  // popen runs the secret-tool client with the same service and account attributes the store uses,
  // and pclose runs on every return path; if the command cannot start, the null pipe skips the
  // loop and the result is an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen("secret-tool lookup service 'Orbelund Desktop' account remembered-account", "r"), ::pclose);
  std::string out;
  char buf[256];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

TEST(KeyringTest, SaveLoadDeleteRoundTrip) {
  SystemCredentials store;
  // Error converts to false on success, so ASSERT_FALSE means the call succeeded; deleting when
  // nothing is stored is not an error, which also leaves the test starting from an empty slot.
  ASSERT_FALSE(store.Delete());

  auto missing = store.Load();
  ASSERT_FALSE(missing.ok());
  // With nothing stored, Load fails with exactly this message; the same check is repeated after
  // the final deletes.
  EXPECT_EQ(missing.error().message(), "系统钥匙串读取失败（-25300）");

  // The second Save replaces the first under the same attributes, so Load and the raw lookup only
  // see "second".
  ASSERT_FALSE(store.Save({"first", "pw1"}));
  Error err = store.Save({"second", "pw2"});
  ASSERT_FALSE(err) << err.message();
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Account, "second");
  EXPECT_EQ(loaded->Password, "pw2");
  // The secret is kept as a JSON object with the keys Account then Password, readable by any
  // keyring client.
  EXPECT_EQ(lookupRaw(), R"({"Account":"second","Password":"pw2"})");

  const std::string tricky = "q\"b\\s<t>&密码Ünï";
  ASSERT_FALSE(store.Save({"alice", tricky}));
  loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Password, tricky);
  EXPECT_EQ(lookupRaw(), R"({"Account":"alice","Password":"q\"b\\s\u003ct\u003e\u0026密码Ünï"})");

  ASSERT_FALSE(store.Delete());
  // A second Delete with nothing left still succeeds.
  ASSERT_FALSE(store.Delete());
  missing = store.Load();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "系统钥匙串读取失败（-25300）");
}

TEST(KeyringTest, ReadsKeysInAnyCaseAndRejectsBrokenValues) {
  SystemCredentials store;
  ASSERT_EQ(std::system("printf '%s' '{\"account\":\"bob\",\"PASSWORD\":\"x\",\"extra\":1}' | "
                        "secret-tool store --label=t service 'Orbelund Desktop' account remembered-account"),
            0);
  // The value written above uses lower- and upper-case keys plus an unknown field: Load matches
  // Account and Password whatever their case and ignores the extra key.
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Account, "bob");
  EXPECT_EQ(loaded->Password, "x");

  ASSERT_EQ(std::system("printf 'not json' | secret-tool store --label=t service 'Orbelund Desktop' "
                        "account remembered-account"),
            0);
  // A stored value that is not JSON makes Load fail rather than return empty credentials.
  EXPECT_FALSE(store.Load().ok());
  // Delete removes the broken value so the next run starts empty.
  ASSERT_FALSE(store.Delete());
}

}  // namespace
}  // namespace orb::desktop
