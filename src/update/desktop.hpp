// The desktop program's self-update: the release check with the desktop's
// options, the download, and the swap of the installed application for the
// verified new one.
//
// Layout the swap relies on: the program is installed as an application
// directory named exactly "Orbelund.app" whose executable is
// "Contents/MacOS/orbelund-desktop", three levels below it, in a directory
// the user may write (on Linux ~/.local/opt/Orbelund.app by default). The
// running executable is found through /proc/self/exe.
//
// A swap: preflight (the place is writable), a staging directory beside the
// application, the zip package unpacked there (every entry checked to stay
// inside it, every entry bounded in size), the running application renamed
// to "Orbelund.app.old-<yyyymmdd-hhmmss>", the new one renamed into its
// place, the new executable started in a session of its own. Every failure
// after the old application was moved aside puts it back before reporting,
// and the staging directory never outlives the swap. Once the old
// application has been moved, the swap no longer looks at cancellation: it
// runs to its end or its undo. Leftovers (old applications, staging
// directories, downloads) are removed at the next start.
//
// Everything here is blocking and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "update/update.hpp"

namespace orb::update {

inline constexpr const char kBundleName[] = "Orbelund.app";
inline constexpr const char kBundleExecutable[] = "Contents/MacOS/orbelund-desktop";
// Set in a relaunched program's environment: the process id of the program
// that started it, whose single-instance guard it waits for.
inline constexpr const char kRelaunchedByEnv[] = "ORBELUND_DESKTOP_RELAUNCHED_BY";
// The largest file the unpacking writes; one byte more fails the entry.
inline constexpr std::int64_t kMaxUnpackedFileBytes = (std::int64_t{512} << 20) + 1;

// Where the desktop program runs from and keeps its cache. Empty fields
// mean the running program's own (/proc/self/exe) and the user's cache
// directory; tests point them at a temporary installation.
struct DesktopPlace {
  std::string executable;
  std::string cache_dir;
  // Unpacking bound per entry; not positive: kMaxUnpackedFileBytes.
  std::int64_t max_unpacked_bytes = 0;
};

// The platform words of desktop manifests on this machine: "linux" and the
// machine's architecture in the release channel's words (amd64, arm64, 386,
// arm; other machines by their kernel name).
std::string desktopOS();
std::string desktopArch();

// The user's cache directory joined with "Orbelund", created 0700 when
// missing; empty when there is none.
std::string desktopUserCacheDir();
// A path in the cache directory: downloads land beside it.
std::string desktopUpdateDestination(const DesktopPlace& place = {});

struct DesktopUpdateSettings {
  std::string version;  // the running release
  DesktopPlace place;
  // Applied to the options once built (a staging channel, a test CA).
  std::function<void(UpdateOptions&)> adjust;
};

// The desktop's release-channel options: its manifest template, platform
// words, key (an invalid build key is an error) and package bound.
Result<UpdateOptions> desktopUpdateOptions(const DesktopUpdateSettings& s);
// The release check with the desktop's options.
UpdateOutcome ProbeDesktopUpdate(const Context& ctx, DesktopUpdateSettings s);
// Preflight, check, download and verification, then the swap. `progress`
// gets the user-facing progress lines. Success means the new version has
// been started and this process should quit.
Error RunDesktopUpdate(const Context& ctx, DesktopUpdateSettings s, std::function<void(const std::string&)> progress);

// ---- the swap
Error desktopUpdatePreflight(const DesktopPlace& place = {});
Error applyDesktopUpdate(const std::string& package, const DesktopPlace& place = {});
// Removes old applications, staging directories and downloads left by
// earlier updates, in the cache directory and beside the application.
void cleanupStaleUpdateArtifacts(const DesktopPlace& place = {});

// ---- publishing
// Writes the zip package of an application directory named "Orbelund.app"
// (which must hold its executable): every entry under "Orbelund.app/" with
// its permission bits; linked files are stored as their content.
Error writeDesktopPackage(const std::string& app_dir, const std::string& out);

// ---- steps, exposed for tests
bool dirWritable(const std::string& dir);
Error unzipInto(const std::string& package, const std::string& dir, std::int64_t max_file_bytes = kMaxUnpackedFileBytes);
// Every entry of `env` except those naming one of `names`.
std::vector<std::string> withoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names);
// The path of the running executable (/proc/self/exe).
Result<std::string> runningExecutable();

}  // namespace orb::update
