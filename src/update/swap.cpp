// The application swap on Linux: preflight, unpacking, renames and their
// undo, relaunch, and the cleanup of leftovers.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/format.hpp"
#include "update/desktop.hpp"
#include "update/files.hpp"

// Read by relaunch to copy this process's environment.
extern char** environ;

namespace orb::update {
namespace {

namespace fs = std::filesystem;

Error errno_error(int e) { return make_error(std::strerror(e)); }

// Returns the text after the last slash, or the whole string when there is none. "a/b/" gives "".
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds a slash only when `dir` lacks one. An empty dir returns `name` unchanged.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The application directory three levels above the executable
// (Orbelund.app/Contents/MacOS/orbelund-desktop), named or not.
std::string bundleOf(const std::string& exe) { return dirName(dirName(dirName(exe))); }

// An absolute path is used as given, and a relative one is joined to the current working
// directory. With no executable set, the running one is read from /proc.
Result<std::string> executableOf(const DesktopPlace& place) {
  if (!place.executable.empty()) {
    if (place.executable.front() == '/') return place.executable;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return errno_error(errno);
    return joinPath(cwd, place.executable);
  }
  return runningExecutable();
}

// The result is empty when no cache directory can be made; callers treat empty as "no cache".
std::string cacheDirOf(const DesktopPlace& place) {
  return place.cache_dir.empty() ? desktopUserCacheDir() : place.cache_dir;
}

// Creates every prefix ending before a slash, shortest first, ignoring EEXIST, so existing
// ancestors pass. Example "/a/b": prefixes "/a" then "/a/b". The search starts at pos+1, so a
// leading slash never yields an empty prefix. The final check catches a path that exists as a
// non-directory.
Error mkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errorf("mkdir %s: %s", cur, std::strerror(errno));
  }
  if (!fs::is_directory(path, ec)) return errorf("mkdir %s: not a directory", path);
  return {};
}

// Go-like path cleaning of an entry name: "." for nothing, no trailing
// slash, no "." or inner ".." parts.
std::string cleanName(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) return ".";
  // Normalizing can leave a trailing slash ("a/b/.." becomes "a/"), so it is trimmed again. A
  // leading ".." survives for the caller to reject.
  std::string out = fs::path(name).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return make_error(s ? s : "unknown archive error");
}

// Loops over partial writes and retries on EINTR until all `n` bytes are written.
Error writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Writes one entry's content to `path` with its permission bits. More than
// `limit` bytes fail the entry: a file cut short must never be installed.
Error extractZipFile(archive* a, archive_entry* entry, const std::string& path, mode_t perm, std::int64_t limit) {
  // O_NOFOLLOW makes the open fail if `path` is already a link, instead of writing through it.
  // O_TRUNC means a repeated entry name overwrites the earlier content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return errorf("open %s: %s", path, std::strerror(errno));
  // On any failure the partial file is closed and unlinked, so nothing half-written stays in
  // staging.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  std::int64_t written = 0;
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // A link would let a later entry write outside the staging directory;
    // it is kept as a file holding the link text.
    const char* target = archive_entry_symlink(entry);
    std::string text = target ? target : "";
    // The link text counts against the same per-entry limit as file content.
    if (static_cast<std::int64_t>(text.size()) > limit) return fail(errorf("更新包条目过大: %s", path));
    if (auto e = writeAll(fd, text.data(), text.size())) return fail(e);
  } else {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return fail(archiveError(a));
      if (n == 0) break;
      written += n;
      if (written > limit) return fail(errorf("更新包条目过大: %s", path));
      if (auto e = writeAll(fd, buf.data(), static_cast<std::size_t>(n))) return fail(e);
    }
  }
  // A failing close also removes the file, because the data may not have reached the disk.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return errno_error(e);
  }
  return {};
}

// Local time to the second, used to make the old bundle's name unique per swap.
std::string timeStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Starts `exe` without arguments in a session of its own, its standard
// streams on /dev/null, with this environment minus the swap's own
// variables plus the note of who started it.
Error relaunch(const std::string& exe) {
  // Entries are dropped when they start with "NAME=" for one of the listed names. The new
  // program's start note is then appended as NAME=pid.
  auto env = withoutEnv(
      [] {
        std::vector<std::string> v;
        for (char** e = environ; e && *e; ++e) v.emplace_back(*e);
        return v;
      }(),
      {"ORBELUND_DESKTOP_UPDATE_HELPER", "ORBELUND_DESKTOP_APPLY_ZIP", kRelaunchedByEnv});
  env.push_back(format("%s=%d", kRelaunchedByEnv, static_cast<int>(::getpid())));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Descriptor 0 opens read-only and 1 and 2 write-only, all on /dev/null.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing else goes across: the tunnels' sockets are not close-on-exec,
  // and a listener inherited by the new program would keep its own ports
  // taken for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A new session detaches the child from this process's session and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc). Only a
  // failure to start is reported; the child is not waited for.
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errorf("start %s: %s", exe, std::strerror(rc));
  return {};
}

// Best effort: removes entries matching the swap's leftover name patterns and ignores every error,
// including an unreadable directory.
void cleanupStaleInDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (name.starts_with("Orbelund.app.old-") || name.starts_with(".orbelund-desktop-update-") ||
        name.starts_with(".orbelund-qrxc-update-") || name == "Orbelund.app.new-failed") {
      std::error_code rm;
      fs::remove_all(e.path(), rm);
    }
  }
}

}  // namespace

Result<std::string> runningExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return make_error("cannot find executable path");
  return p.string();
}

std::string desktopOS() { return "linux"; }

// Only absolute values of XDG_CACHE_HOME or HOME count. Returns empty when neither applies or the
// directory cannot be created; a new directory is made with mode 0700.
std::string desktopUserCacheDir() {
  std::string base;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/') {
    base = c;
  } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    base = joinPath(h, ".cache");
  } else {
    return {};
  }
  std::string dir = joinPath(base, "Orbelund");
  if (mkdirAll(dir, 0700)) return {};
  return dir;
}

std::string desktopUpdateDestination(const DesktopPlace& place) {
  auto dir = cacheDirOf(place);
  return dir.empty() ? std::string() : joinPath(dir, ".orbelund-desktop-download");
}

// Writability is proven by creating a temporary file in `dir`, which is then discarded.
bool dirWritable(const std::string& dir) {
  TempFile probe;
  if (probe.create(dir, ".orbelund-write-test-")) return false;
  probe.discard();
  return true;
}

std::vector<std::string> withoutEnv(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    bool drop = false;
    // Matching on "NAME=" drops only that exact variable. "FOO" does not drop "FOOBAR=1".
    for (const auto& n : names) drop = drop || e.starts_with(n + "=");
    if (!drop) out.push_back(e);
  }
  return out;
}

// Link targets are resolved when possible; otherwise the path stays as given. The directory
// holding the bundle (or, when the layout doesn't match, the executable) must be writable, because
// the swap renames inside it.
Error desktopUpdatePreflight(const DesktopPlace& place) {
  auto exe = executableOf(place);
  if (!exe) return errorf("定位当前程序失败: %w", exe.error());
  std::string resolved = *exe;
  std::error_code ec;
  if (auto canon = fs::canonical(*exe, ec); !ec) resolved = canon.string();
  // A quarantined copy run from a read-only place exists only on macOS;
  // a Linux installation has no such location to detect.
  std::string bundle = bundleOf(resolved);
  std::string target = baseName(bundle) == kBundleName ? bundle : resolved;
  if (!dirWritable(dirName(target))) {
    return make_error("当前应用所在目录不可写，无法自动替换；请把 Orbelund 移到「应用程序」文件夹后重试");
  }
  return {};
}

Error unzipInto(const std::string& package, const std::string& dir, std::int64_t max_file_bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return errorf("打开更新包失败: %w", archiveError(a.get()));
  }
  const std::string dest = cleanName(dir);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated; any other non-OK result ends extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errorf("打开更新包失败: %w", archiveError(a.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string stored = raw ? raw : "";
    std::string name = cleanName(stored);
    // A cleaned name can still start with ".." ("a/../../x" becomes "../x") or be absolute; both
    // are refused.
    if (name.starts_with("..") || name.starts_with("/")) return errorf("更新包含非法路径: %s", stored);
    std::string path = name == "." ? dest : joinPath(dest, name);
    // The joined path must be `dest` itself or lie under `dest` plus a slash. This stops a sibling
    // such as "dest2" from passing a bare prefix test.
    if (path != dest && !path.starts_with(dest == "/" ? dest : dest + "/")) {
      return errorf("更新包含非法路径: %s", stored);
    }
    // Permission bits only: no set-id or sticky bits from a package.
    const mode_t perm = archive_entry_perm(entry) & 0777;
    // A directory is recognized by its type or by a trailing slash in the stored name.
    if (archive_entry_filetype(entry) == AE_IFDIR || stored.ends_with("/")) {
      // The owner keeps write access, so the directory can be filled now and
      // removed with the old application later.
      if (auto e = mkdirAll(path, perm | 0700)) return e;
      ::chmod(path.c_str(), perm | 0700);
      continue;
    }
    // A file's parent directories are created with 0755 when no directory entry came first.
    if (auto e = mkdirAll(dirName(path), 0755)) return e;
    if (auto e = extractZipFile(a.get(), entry, path, perm, max_file_bytes)) return e;
  }
  return {};
}

Error applyDesktopUpdate(const std::string& package, const DesktopPlace& place) {
  if (auto e = desktopUpdatePreflight(place)) return e;
  auto exe = executableOf(place);
  if (!exe) return errorf("定位当前程序失败: %w", exe.error());
  const std::string bundle = bundleOf(*exe);
  if (baseName(bundle) != kBundleName) return make_error("无法定位 Orbelund.app（应用必须保持默认结构）");
  const std::string parent = dirName(bundle);

  // mkdtemp fills in the XXXXXX in place. Staging next to the bundle keeps the later renames on
  // one filesystem; the cache directory is the fallback only when that fails.
  auto makeStaging = [](const std::string& in, std::string& out) -> Error {
    std::string tmpl = joinPath(in, ".orbelund-desktop-update-XXXXXX");
    if (!::mkdtemp(tmpl.data())) return errno_error(errno);
    out = tmpl;
    return {};
  };
  std::string staging;
  if (auto first = makeStaging(parent, staging)) {
    std::string cache = cacheDirOf(place);
    if (cache.empty()) return errorf("无法在应用所在目录创建临时目录（请确认应用未被系统保护）: %w", first);
    if (auto second = makeStaging(cache, staging)) return errorf("无法创建更新暂存目录: %w", second);
  }
  // Removes the staging directory on every return. After a successful swap the new bundle has
  // already been renamed out, so only the emptied staging directory remains.
  struct RemoveAll {
    std::string path;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } stagingGuard{staging};

  // Per-file limit for unpacking: the place's own value when positive, otherwise the module
  // default.
  const std::int64_t limit = place.max_unpacked_bytes > 0 ? place.max_unpacked_bytes : kMaxUnpackedFileBytes;
  if (auto e = unzipInto(package, staging, limit)) return e;

  const std::string newBundle = joinPath(staging, kBundleName);
  const std::string newExe = joinPath(newBundle, kBundleExecutable);
  struct stat st {};
  // lstat: the new executable must be a regular file, not a link.
  if (::lstat(newExe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return make_error("更新包结构异常：缺少主程序");
  // Execute bits are forced on the executable and the bundle directory, whatever the archive
  // stored.
  if (::chmod(newExe.c_str(), 0755) != 0) return errorf("chmod %s: %s", newExe, std::strerror(errno));
  if (::chmod(newBundle.c_str(), 0755) != 0) return errorf("chmod %s: %s", newBundle, std::strerror(errno));

  // The current bundle is moved aside under a timestamped name; cleanupStaleUpdateArtifacts
  // removes such names later.
  const std::string oldBundle = joinPath(parent, std::string(kBundleName) + ".old-" + timeStamp());
  if (::rename(bundle.c_str(), oldBundle.c_str()) != 0) return errorf("替换应用包失败: %w", errno_error(errno));
  // From here on the swap runs to its end or its undo.
  if (::rename(newBundle.c_str(), bundle.c_str()) != 0) {
    Error first = errno_error(errno);
    if (::rename(oldBundle.c_str(), bundle.c_str()) != 0) {
      return errorf("替换应用包失败: %w；还原旧包也失败: %v（旧包保留在 %s）", first, errno_error(errno), oldBundle);
    }
    return errorf("替换应用包失败: %w", first);
  }
  // If the new program cannot start, it is moved to the ".new-failed" name and the old bundle is
  // renamed back.
  if (auto started = relaunch(joinPath(bundle, kBundleExecutable))) {
    const std::string failed = joinPath(parent, std::string(kBundleName) + ".new-failed");
    std::error_code ec;
    fs::remove_all(failed, ec);  // a leftover of an earlier failure would block the rename
    // && stops at the first failed rename. The error then omits the restore note, and the old
    // bundle may still be under its ".old-" name.
    bool undone = ::rename(bundle.c_str(), failed.c_str()) == 0 && ::rename(oldBundle.c_str(), bundle.c_str()) == 0;
    if (!undone) return errorf("启动新版本失败: %w", started);
    return errorf("启动新版本失败: %w（已还原旧版本）", started);
  }
  return {};
}

// The cache directory is cleaned first. The bundle's parent is cleaned only when the executable
// sits in the expected layout.
void cleanupStaleUpdateArtifacts(const DesktopPlace& place) {
  cleanupStaleInDir(cacheDirOf(place));
  auto exe = executableOf(place);
  if (!exe) return;
  std::string bundle = bundleOf(*exe);
  if (baseName(bundle) == kBundleName) cleanupStaleInDir(dirName(bundle));
}

}  // namespace orb::update
