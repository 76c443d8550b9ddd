// Manifest checks: required fields, platform, and the Ed25519 signature
// over the canonical form of the decoded values.
#include <openssl/evp.h>

#include "update/internal.hpp"
#include "core/text.hpp"

namespace orb::update {
namespace {

}  // namespace

// Each check returns at once, so only the first failure is reported. The missing-fields check runs
// before the minimum-version checks, so an empty MinSupportedVersion reports missing fields, not
// an invalid minimum. Example: Version "1.2.0" with MinSupportedVersion "1.3.0" passes both
// version syntax checks and then fails the comparison.
Error validateManifest(const Manifest& m) {
  if (!isVersion(m.Version)) return make_error("update manifest version is required and invalid");
  if (trim_space(m.OS).empty() || trim_space(m.Arch).empty()) return make_error("update manifest platform is required");
  if (trim_space(m.DownloadURL).empty() || trim_space(m.SHA256).empty() || trim_space(m.Signature).empty() ||
      trim_space(m.MinSupportedVersion).empty() || m.FileSize <= 0)
    return make_error("update manifest required fields are missing");
  if (!isVersion(m.MinSupportedVersion)) return make_error("update manifest minimum version is invalid");
  if (compareVersions(m.MinSupportedVersion, m.Version) > 0)
    return make_error("update manifest minimum version exceeds release version");
  auto sum = trim_space(m.SHA256);
  // The digest must be exactly 64 hex characters after trimming, which is 32 bytes written as hex.
  // Trimming applies only to this check.
  if (sum.size() != 64 || !isHex(sum)) return make_error("update manifest SHA-256 is invalid");
  return {};
}

// The signed message is the JSON encoding of the whole manifest with Signature set to empty. Field
// order and key names from json_fields therefore fix the bytes, and the signer must produce the
// identical encoding.
std::string signingBytes(const Manifest& m) {
  Manifest copy = m;
  copy.Signature.clear();
  return json::encode(copy);
}

// Shape checks come first: a raw 32-byte key and a base64 signature of exactly 64 bytes. Only then
// is an OpenSSL key or context created.
Error verifySignature(const Manifest& m, std::string_view public_key) {
  if (public_key.size() != 32) return make_error("update public key is invalid");
  auto failed = [] { return make_error("update signature verification failed"); };
  auto sig = base64_decode(m.Signature);
  if (!sig || sig->size() != 64) return failed();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return make_error("update public key is invalid");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  // Ed25519 takes no separate digest, so the init gets null digest arguments and the one-shot
  // DigestVerify runs over the whole message.
  if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1) {
    auto msg = signingBytes(m);
    ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  }
  // Both objects are freed on every path once the key exists. EVP_MD_CTX_free accepts null, which
  // covers a failed allocation.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok ? Error{} : failed();
}

}  // namespace orb::update
