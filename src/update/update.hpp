// The release channel: is there a newer release for this platform, and if
// so, fetch it, prove it genuine and leave it ready on disk.
//
// Releases are described by a small JSON manifest signed with Ed25519; the
// program carries only the public key. Manifests and packages travel over
// HTTPS only (every redirect included), from the release host directly or
// through a fixed list of mirror prefixes, and every retained byte is checked
// against the signed manifest (size and SHA-256).
//
// The operations are synchronous, keep no state between calls and may run
// concurrently with different target directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "core/json.hpp"

namespace orb::update {

// The JSON document served by the release channel.
struct Manifest {
  bool UpdateAvailable = false;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string DownloadURL;
  std::int64_t FileSize = 0;
  std::string SHA256;
  std::string Signature;  // standard base64 of the 64-byte Ed25519 signature
  bool Mandatory = false;
  std::string MinSupportedVersion;
};

// Keys and order are part of the signed form: do not reorder.
inline auto json_fields(const Manifest*) {
  using namespace orb::json;
  return std::make_tuple(field("updateAvailable", &Manifest::UpdateAvailable), field("version", &Manifest::Version),
                         field("os", &Manifest::OS), field("arch", &Manifest::Arch),
                         field("downloadUrl", &Manifest::DownloadURL), field("fileSize", &Manifest::FileSize),
                         field("sha256", &Manifest::SHA256), field("signature", &Manifest::Signature),
                         field("mandatory", &Manifest::Mandatory),
                         field("minSupportedVersion", &Manifest::MinSupportedVersion));
}

inline constexpr std::int64_t kDefaultMaxManifestBytes = 1 << 20;
inline constexpr std::int64_t kDefaultMaxPackageBytes = std::int64_t{512} << 20;

struct UpdateOptions {
  // URL template; every "{os}" and "{arch}" is replaced. Empty: the
  // build's default manifest template.
  std::string ManifestURL;
  // Empty: "0.0.0".
  std::string CurrentVersion;
  // Empty or "darwin": "macos".
  std::string OS;
  // Empty: "amd64".
  std::string Arch;
  // A path in the directory where downloads are written. Empty: the
  // directory named by TMPDIR, or /tmp.
  std::string TargetPath;
  // Raw 32-byte Ed25519 public key; anything else rejects every release.
  std::string PublicKey;
  // Base settings of the HTTPS client (extra CA file, proxy use). Limits,
  // time-outs and the redirect policy are always set by this module.
  http::Options HTTPClient;
  // Not positive: 1 MiB.
  std::int64_t MaxManifestBytes = 0;
  // Not positive: 512 MiB.
  std::int64_t MaxPackageBytes = 0;
  // Overrides of the build's release host and mirror prefixes, for staging
  // channels and tests. Absent: the build settings.
  std::optional<std::string> ReleaseHost;
  std::optional<std::vector<std::string>> MirrorPrefixes;
};

// What an update check (and, for CheckAndUpdate, the download) came to:
// whether a newer release exists, which, and where its verified file is.
struct UpdateOutcome {
  bool Updated = false;
  std::string Version;  // without a leading "v"
  bool Mandatory = false;
  std::string TempPath;  // CheckAndUpdate only: the verified file, mode 0755
  Error Err;
};

// Whether a newer release exists (manifest step only).
UpdateOutcome CheckForUpdate(const Context& ctx, UpdateOptions opts);
// The manifest step, then download, verification and mode 0755.
UpdateOutcome CheckAndUpdate(const Context& ctx, UpdateOptions opts);

// Trims white space and drops one leading "v".
std::string NormalizeVersion(std::string_view text);

// Build-time settings of the release channel.
struct BuildSettings {
  std::string release_host;
  std::vector<std::string> mirror_prefixes;
  std::string manifest_url;          // terminal client template
  std::string desktop_manifest_url;  // desktop template
  std::string public_key_base64;     // empty unless the build sets a key
};
const BuildSettings& build_settings();

// Decodes a public key written as standard base64: "decode update public
// key: %w" when it is not base64, "update public key is invalid" when it is
// not 32 bytes.
Result<std::string> DecodePublicKey(std::string_view base64);

}  // namespace orb::update
