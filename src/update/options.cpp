// Defaults of the update options.
#include <cstdlib>

#include "update/files.hpp"
#include "update/internal.hpp"

namespace orb::update {

void applyDefaults(UpdateOptions& opts) {
  const auto& s = build_settings();
  if (opts.ManifestURL.empty()) opts.ManifestURL = s.manifest_url;
  if (opts.CurrentVersion.empty()) opts.CurrentVersion = "0.0.0";
  if (opts.OS.empty() || opts.OS == "darwin") opts.OS = "macos";
  if (opts.Arch.empty()) opts.Arch = "amd64";
  if (opts.MaxManifestBytes <= 0) opts.MaxManifestBytes = kDefaultMaxManifestBytes;
  if (opts.MaxPackageBytes <= 0) opts.MaxPackageBytes = kDefaultMaxPackageBytes;
  if (!opts.ReleaseHost) opts.ReleaseHost = s.release_host;
  if (!opts.MirrorPrefixes) opts.MirrorPrefixes = s.mirror_prefixes;
}

// A target path names a file in the download directory; without one the
// temporary directory itself is used (not its parent).
std::string downloadDir(const UpdateOptions& opts) {
  if (!opts.TargetPath.empty()) return dirName(opts.TargetPath);
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

}  // namespace orb::update
