// The steps behind CheckForUpdate / CheckAndUpdate, exposed for the
// publisher's tool and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "update/update.hpp"

namespace orb::update {

// ---- versions
bool isVersion(std::string_view text);
// -1, 0 or 1; pre-release and build parts never influence the order.
int compareVersions(std::string_view a, std::string_view b);

// ---- URLs and endpoints
std::string manifestURLForPlatform(std::string_view tmpl, std::string_view os, std::string_view arch);
// The candidates to try for `url`, in order: through every mirror when the
// URL is on the release host, the URL itself last.
std::vector<std::string> githubEndpointCandidates(std::string_view url, std::string_view release_host,
                                                  const std::vector<std::string>& mirror_prefixes);
// How a candidate is named in failure records.
std::string endpointHost(std::string_view url);
// No error when `url` is https with a host.
Error validateHTTPS(std::string_view url);
// `url` with the query parameters os and arch set, parameters in key order.
Result<std::string> withPlatformQuery(std::string_view url, std::string_view os, std::string_view arch);

// ---- manifest checks
Error validateManifest(const Manifest& m);
// The canonical bytes the signature covers.
std::string signingBytes(const Manifest& m);
Error verifySignature(const Manifest& m, std::string_view public_key);

// ---- crypto helpers (shared with the publisher's tool)
std::string hexEncode(std::string_view raw);
bool isHex(std::string_view s);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  // Lowercase hexadecimal digest.
  std::string hex_digest();

 private:
  void* ctx_;
};
Result<std::string> sha256File(const std::string& path);

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM
  std::string public_raw;   // 32 bytes
};
Result<KeyPair> generateKeyPair();
// Reads a PKCS#8 PEM Ed25519 private key and signs `msg`.
Result<std::string> signWithPem(std::string_view private_pem, std::string_view msg);
Result<std::string> publicKeyFromPem(std::string_view private_pem);

// ---- steps
struct Inspection {
  bool found = false;  // a newer release is offered
  Manifest manifest;   // version fields normalised when found
};
Result<Inspection> inspectUpdateManifest(const Context& ctx, UpdateOptions& opts);
// The download step for a found manifest; returns the verified file.
Result<std::string> downloadFromEndpoints(const Context& ctx, const UpdateOptions& opts, const Manifest& m);

// Returns the path of the package: the file itself unless it is a gzip'd
// tar archive, whose single executable is extracted beside it.
Result<std::string> extractReleasePackage(const std::string& path, std::int64_t limit);

// Fills the defaults of the options.
void applyDefaults(UpdateOptions& opts);
// The directory downloads are written to.
std::string downloadDir(const UpdateOptions& opts);

}  // namespace orb::update
