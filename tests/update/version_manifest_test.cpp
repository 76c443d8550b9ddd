// Versions, manifest checks, the signed form and signatures.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

TEST(Version, IsVersion) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1.2.3", true},          {" v1.2.3 ", true},    {"1.2.3-beta.1", true}, {"1.2.3+build.7", true},
      {"v10.20.30-rc1+b", true}, {"1.2", false},        {"1.2.3.4", false},     {"1..3", false},
      {"1.2.x", false},          {"", false},           {"vv1.2.3", false},     {"1.2.3 -beta", false},
      {"+1.2.3", false},         {"1.-2.3", false},     {"٣.2.3", false},
  };
  // Per these cases a leading v and surrounding spaces are accepted, exactly three numeric parts
  // are required, pre-release and build suffixes are allowed, and non-ASCII digits are rejected.
  for (const auto& c : cases) EXPECT_EQ(isVersion(c.text), c.want) << c.text;
}

TEST(Version, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},          {"v1.5.0", "1.5.0-rc1", 0},  // pre-release never orders
      {"1.5.0", "1.4.9", 1},          {"1.4.9", "1.5.0", -1},
      {"1.10.0", "1.9.0", 1},         // numeric, not textual
      {"2.0.0", "1.99.99", 1},        {"1.2.3+b1", "1.2.3+b2", 0},
      {"1.2", "1.2.0", 0},            // a missing part counts as 0
      {"1.2.x", "1.2.0", 0},          // so does one that is not a number
      {"1.2.3.9", "1.2.3", 0},        // further parts are ignored
      {" v1.0.1 ", "1.0.0", 1},
  };
  // Each pair is also checked reversed, so every case asserts that swapping the arguments negates
  // the result.
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(NormalizeVersion("  v1.5.0\n"), "1.5.0");
  // Only one leading v is stripped: vv1 becomes v1.
  EXPECT_EQ(NormalizeVersion("vv1"), "v1");
}

// Passes validateManifest as is; each case below changes one baseline copy of it.
Manifest valid_manifest() {
  Manifest m;
  m.UpdateAvailable = true;
  m.Version = "v1.5.0";
  m.OS = "macos";
  m.Arch = "universal";
  m.DownloadURL = "https://releases.test/pkg.zip";
  m.FileSize = 10;
  m.SHA256 = std::string(64, 'a');
  m.Signature = "c2ln";
  m.MinSupportedVersion = "1.0.0";
  return m;
}

TEST(Manifest, ValidateInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(Manifest&);
    const char* want;  // empty: valid
  } cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"uppercase digest", [](Manifest& m) { m.SHA256 = std::string(64, 'F'); }, ""},
      {"bad version", [](Manifest& m) { m.Version = "1.5"; }, "update manifest version is required and invalid"},
      {"bad version wins over platform", [](Manifest& m) { m.Version = ""; m.OS = ""; },
       "update manifest version is required and invalid"},
      {"blank os", [](Manifest& m) { m.OS = "  "; }, "update manifest platform is required"},
      {"no arch", [](Manifest& m) { m.Arch = ""; }, "update manifest platform is required"},
      {"no url", [](Manifest& m) { m.DownloadURL = " "; }, "update manifest required fields are missing"},
      {"no signature", [](Manifest& m) { m.Signature = ""; }, "update manifest required fields are missing"},
      {"no min version", [](Manifest& m) { m.MinSupportedVersion = ""; }, "update manifest required fields are missing"},
      {"zero size", [](Manifest& m) { m.FileSize = 0; }, "update manifest required fields are missing"},
      {"negative size", [](Manifest& m) { m.FileSize = -1; }, "update manifest required fields are missing"},
      {"bad min version", [](Manifest& m) { m.MinSupportedVersion = "one"; }, "update manifest minimum version is invalid"},
      {"min above release", [](Manifest& m) { m.Version = "1.9.9"; m.MinSupportedVersion = "2.0.0"; },
       "update manifest minimum version exceeds release version"},
      {"short digest", [](Manifest& m) { m.SHA256 = std::string(63, 'a'); }, "update manifest SHA-256 is invalid"},
      {"non-hex digest", [](Manifest& m) { m.SHA256 = std::string(63, 'a') + "g"; }, "update manifest SHA-256 is invalid"},
      {"padded digest ok", [](Manifest& m) { m.SHA256 = " " + std::string(64, 'b') + " "; }, ""},
  };
  // A fresh copy per case means the message is the first check that fails; the case with an empty
  // version and OS shows version is checked before platform.
  for (const auto& c : cases) {
    auto m = valid_manifest();
    c.mutate(m);
    auto err = validateManifest(m);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(Manifest, SigningBytesAreCanonical) {
  Manifest m = valid_manifest();
  m.DownloadURL = "https://h/p?a=1&b=<2>";
  m.Version = "1.5.0";
  m.OS = "q\"b\\s\n\r\t\x01";
  m.Arch = "\xe2\x80\xa8\xe2\x80\xa9\xff\xe4\xb8\xad";  // U+2028, U+2029, invalid byte, U+4E2D
  m.FileSize = 9007199254740993;                         // not representable as a double
  m.Signature = "anything";
  m.Mandatory = true;
  const std::string want =
      R"({"updateAvailable":true,"version":"1.5.0","os":"q\"b\\s\n\r\t\u0001",)"
      R"("arch":"\u2028\u2029\ufffd)"
      "\xe4\xb8\xad"
      R"(","downloadUrl":"https://h/p?a=1\u0026b=\u003c2\u003e","fileSize":9007199254740993,)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","signature":"",)"
      R"("mandatory":true,"minSupportedVersion":"1.0.0"})";
  EXPECT_EQ(signingBytes(m), want);
}

TEST(Manifest, DecodeMatchesKeysInAnyCaseAndIgnoresOthers) {
  Manifest m;
  ASSERT_FALSE(json::decode(R"({"UPDATEAVAILABLE":true,"Version":"v2.0.0","extra":[1,2],"FILESIZE":5,
                                "downloadURL":"https://x/a\u0026b"})",
                            m));
  EXPECT_TRUE(m.UpdateAvailable);
  EXPECT_EQ(m.Version, "v2.0.0");
  EXPECT_EQ(m.FileSize, 5);
  EXPECT_EQ(m.DownloadURL, "https://x/a&b");
  // decode returns an error that is true on failure, so a quoted size must be rejected.
  EXPECT_TRUE(json::decode(R"({"fileSize":"5"})", m)) << "a size given as text is a decode failure";
}

// Each Signer gets a fresh key pair; sign() stores base64 of the signature over signingBytes,
// which blanks the signature field itself.
struct Signer {
  KeyPair keys = *generateKeyPair();
  Manifest sign(Manifest m) const {
    m.Signature = base64_encode(*signWithPem(keys.private_pem, signingBytes(m)));
    return m;
  }
};

TEST(Signature, VerifiesAndRejectsTampering) {
  Signer signer;
  const Manifest good = signer.sign(valid_manifest());
  // An empty Error means verified.
  EXPECT_FALSE(verifySignature(good, signer.keys.public_raw));

  struct Case {
    const char* name;
    void (*mutate)(Manifest&);
  } cases[] = {
      {"version", [](Manifest& m) { m.Version = "v1.5.1"; }},
      {"url", [](Manifest& m) { m.DownloadURL += "?x"; }},
      {"size", [](Manifest& m) { m.FileSize += 1; }},
      {"digest case", [](Manifest& m) { m.SHA256 = std::string(64, 'A'); }},
      {"mandatory", [](Manifest& m) { m.Mandatory = true; }},
      {"min version", [](Manifest& m) { m.MinSupportedVersion = "1.0.1"; }},
      {"not base64", [](Manifest& m) { m.Signature = "!!!!" + m.Signature.substr(4); }},
      {"missing fill", [](Manifest& m) { m.Signature.pop_back(); }},
      {"short signature", [](Manifest& m) { m.Signature = base64_encode(std::string(63, 'x')); }},
      {"other signature", [](Manifest& m) { m.Signature = base64_encode(std::string(64, 'x')); }},
  };
  // Every tampered field, even only the digest's letter case, and every malformed signature must
  // yield the same message.
  for (const auto& c : cases) {
    Manifest m = good;
    c.mutate(m);
    EXPECT_EQ(verifySignature(m, signer.keys.public_raw).message(), "update signature verification failed") << c.name;
  }
  Signer other;
  EXPECT_EQ(verifySignature(good, other.keys.public_raw).message(), "update signature verification failed");
  // Keys of 0, 31 and 33 bytes get the invalid-key message instead of a verification failure.
  for (std::string key : {std::string(), std::string(31, 'k'), std::string(33, 'k')})
    EXPECT_EQ(verifySignature(good, key).message(), "update public key is invalid") << key.size();
}

TEST(Signature, AmpersandInUrlIsSignedInEscapedForm) {
  // The served JSON may write "&" literally or escaped: both decode to the
  // same value and the signature covers the value.
  Signer signer;
  Manifest m = valid_manifest();
  m.DownloadURL = "https://releases.test/pkg.zip?a=1&b=2";
  m = signer.sign(m);
  std::string served = json::encode(m);
  ASSERT_NE(served.find("\\u0026"), std::string::npos);
  auto pos = served.find("\\u0026");
  served.replace(pos, 6, "&");
  Manifest decoded;
  ASSERT_FALSE(json::decode(served, decoded));
  EXPECT_FALSE(verifySignature(decoded, signer.keys.public_raw));
}

TEST(Encoding, DecodePublicKey) {
  // The length is checked after decoding: 31 decoded bytes give the invalid-key message, while
  // text that is not base64 fails earlier with the decode prefix.
  EXPECT_EQ(DecodePublicKey("").error().message(), "update public key is invalid");
  EXPECT_EQ(DecodePublicKey(base64_encode(std::string(31, 'k'))).error().message(), "update public key is invalid");
  EXPECT_TRUE(DecodePublicKey("not base64!").error().message().starts_with("decode update public key: "));
  auto ok = DecodePublicKey(base64_encode(std::string(32, 'k')));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 32u);
}

}  // namespace
}  // namespace orb::update
