// Signatures across an independent Ed25519 implementation: the openssl
// command-line tool signs what the client verifies, and verifies what the
// publisher's tool signs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/json.hpp"
#include "update/fixtures.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

using testing::TempDir;

using testing::run_command;

// Locates the publisher's tool under ORB_BINARY_DIR, which the test environment must set.
std::string tool() { return std::string(std::getenv("ORB_BINARY_DIR")) + "/apps/orbelund-tool/orbelund-tool"; }

// The URL carries an ampersand and angle brackets, so the signed bytes include characters the
// canonical form escapes.
Manifest sample() {
  Manifest m;
  m.UpdateAvailable = true;
  m.Version = "v1.5.0";
  m.OS = "macos";
  m.Arch = "universal";
  m.DownloadURL = "https://releases.test/pkg.zip?sig=a&b=<c>";
  m.FileSize = 123;
  m.SHA256 = std::string(64, 'e');
  m.MinSupportedVersion = "1.0.0";
  return m;
}

TEST(OpensslSigner, ClientVerifiesSignatureMadeByOpenssl) {
  TempDir d;
  auto [rc, out] = run_command("openssl genpkey -algorithm ed25519 -out " + d / "k.pem");
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = run_command("openssl pkey -in " + d / "k.pem" + " -pubout -outform DER -out " + d / "pub.der");
  ASSERT_EQ(rc, 0) << out;
  auto der = testing::read_file(d / "pub.der");
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the raw key
  // The DER file is 44 bytes, and dropping the 12-byte header leaves the 32-byte raw key the
  // client takes.
  const std::string pub = der.substr(12);

  Manifest m = sample();
  testing::write_file(d / "msg", signingBytes(m));
  // -rawin is needed because Ed25519 signs the message itself, here the canonical signing bytes,
  // not a prehashed digest.
  std::tie(rc, out) = run_command("openssl pkeyutl -sign -rawin -inkey " + d / "k.pem" + " -in " + d / "msg" + " -out " + d / "sig");
  ASSERT_EQ(rc, 0) << out;
  m.Signature = base64_encode(testing::read_file(d / "sig"));
  // An empty Error means the signature verified; changing the version afterwards must make the
  // same signature fail.
  EXPECT_FALSE(verifySignature(m, pub));
  m.Version = "v1.5.1";
  EXPECT_EQ(verifySignature(m, pub).message(), "update signature verification failed");

  // The same openssl key also works as the publisher's tool's signing key.
  testing::write_file(d / "pkg", "package bytes");
  // Without --out, the manifest JSON is read from the command's output, which is why it is decoded
  // directly.
  std::tie(rc, out) = run_command(tool() + " release manifest --package " + d / "pkg" +
                          " --version 2.0.0 --os macos --arch universal --url https://releases.test/p.zip"
                          " --min-version 1.0.0 --key " + d / "k.pem");
  ASSERT_EQ(rc, 0) << out;
  Manifest published;
  ASSERT_FALSE(json::decode(out, published)) << out;
  EXPECT_FALSE(verifySignature(published, pub));
}

TEST(OpensslSigner, OpensslVerifiesManifestMadeByTheTool) {
  TempDir d;
  auto [rc, out] = run_command(tool() + " release keygen --private " + d / "k.pem" + " --public " + d / "k.pub");
  ASSERT_EQ(rc, 0) << out;
  struct stat st {};
  ASSERT_EQ(::stat((d / "k.pem").c_str(), &st), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // keygen never replaces an existing key
  std::tie(rc, out) = run_command(tool() + " release keygen --private " + d / "k.pem" + " --public " + d / "k2.pub");
  EXPECT_NE(rc, 0);

  testing::write_file(d / "pkg", std::string(1000, 'p'));
  std::tie(rc, out) = run_command(tool() + " release manifest --package " + d / "pkg" +
                          " --version v1.5.0 --os macos --arch universal --url 'https://r.test/p.zip?a=1&b=2'" +
                          " --min-version 1.0.0 --mandatory --key " + d / "k.pem" + " --out " + d / "m.json");
  ASSERT_EQ(rc, 0) << out;
  Manifest m;
  ASSERT_FALSE(json::decode(testing::read_file(d / "m.json"), m));
  EXPECT_EQ(m.FileSize, 1000);
  EXPECT_TRUE(m.Mandatory);
  std::tie(rc, out) = run_command("openssl dgst -sha256 -r " + d / "pkg");
  ASSERT_EQ(rc, 0) << out;
  // openssl dgst -r prints the hex digest first, so its first 64 characters must equal the
  // manifest's SHA256.
  EXPECT_EQ(m.SHA256, out.substr(0, 64));

  std::tie(rc, out) = run_command("openssl pkey -in " + d / "k.pem" + " -pubout -out " + d / "pub.pem");
  ASSERT_EQ(rc, 0) << out;
  std::tie(rc, out) = run_command("openssl pkey -pubin -in " + d / "pub.pem" + " -outform DER -out " + d / "pub.der");
  ASSERT_EQ(rc, 0) << out;
  // The PEM public key is converted to DER so its header can be stripped; the tool's k.pub must
  // hold that raw key in base64 followed by a newline.
  EXPECT_EQ(base64_encode(testing::read_file(d / "pub.der").substr(12)) + "\n", testing::read_file(d / "k.pub"));

  testing::write_file(d / "msg", signingBytes(m));
  // The base64 signature is decoded to the raw bytes that openssl reads from -sigfile.
  testing::write_file(d / "sig", *base64_decode(m.Signature));
  // The command ends with -in so each check only appends the file to verify.
  const std::string verify = "openssl pkeyutl -verify -pubin -rawin -inkey " + d / "pub.pem" + " -sigfile " + d / "sig" + " -in ";
  std::tie(rc, out) = run_command(verify + d / "msg");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  // ... and only over the canonical form: the bytes as served differ.
  testing::write_file(d / "served", testing::read_file(d / "m.json"));
  std::tie(rc, out) = run_command(verify + d / "served");
  // The stored JSON is not the signed message, so the same signature must not verify over it.
  EXPECT_NE(rc, 0) << out;
}

}  // namespace
}  // namespace orb::update
