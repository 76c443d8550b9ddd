// The publisher's side of a desktop package: a zip of the application
// directory, with each entry's permission bits kept so the executable
// stays executable once unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/format.hpp"
#include "update/desktop.hpp"
#include "update/files.hpp"

namespace orb::update {
namespace {

namespace fs = std::filesystem;

// Takes libarchive's last error message for `a`, with a fixed text when there is none.
Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return make_error(s ? s : "unknown archive error");
}

}  // namespace

Error writeDesktopPackage(const std::string& app_dir, const std::string& out) {
  std::error_code ec;
  fs::path root = fs::path(app_dir).lexically_normal();
  // With a trailing slash, the normalized path ends in an empty filename. Stepping up once gives
  // the directory itself, so the name check sees the real directory name.
  if (root.filename().empty()) root = root.parent_path();
  if (root.filename() != kBundleName) return errorf("the application directory must be named %s", kBundleName);
  struct stat exe_st {};
  const std::string exe = (root / kBundleExecutable).string();
  // stat follows links, so a link to a regular file satisfies this check.
  if (::stat(exe.c_str(), &exe_st) != 0 || !S_ISREG(exe_st.st_mode)) {
    return errorf("%s is missing: the client would refuse the package", exe);
  }

  // Entries in a stable order: parents before children, names sorted.
  std::vector<fs::path> paths{root};
  // The walk stops at the first error, and that error is reported after the loop. Directory links
  // are not descended into, so they show up as single entries and are rejected below.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) paths.push_back(it->path());
  if (ec) return errorf("read %s: %s", root.string(), ec.message());
  // The root stays first. Sorting the rest lexicographically puts each directory before its
  // contents, because a parent path is a prefix of every child path.
  std::sort(paths.begin() + 1, paths.end());

  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK) {
    return errorf("create %s: %w", out, archiveError(a.get()));
  }
  std::string buf(64 * 1024, '\0');
  for (const auto& p : paths) {
    // Links are stored as what they point to: the client installs regular
    // files and directories only.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errorf("stat %s: %s", p.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return errorf("%s is neither a file nor a directory", p.string());
    if (S_ISDIR(st.st_mode) && fs::is_symlink(p)) return errorf("%s: linked directories cannot be packaged", p.string());
    // Entry names are rooted at the bundle name, whatever the directory's real location. For the
    // root itself the relative path is ".", which normalizes to the bundle name with a trailing
    // slash.
    std::string name = (fs::path(kBundleName) / p.lexically_relative(root)).lexically_normal().generic_string();
    if (S_ISDIR(st.st_mode) && !name.ends_with("/")) name += "/";
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    // Only the nine rwx bits are stored; set-id and sticky bits are dropped.
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    // libarchive needs the size before the data. A regular file's size comes from the stat above.
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return errorf("write %s: %w", out, archiveError(a.get()));
    if (S_ISREG(st.st_mode)) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errorf("open %s: %s", p.string(), std::strerror(errno));
      for (;;) {
        auto n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int err = errno;
          ::close(fd);
          return errorf("read %s: %s", p.string(), std::strerror(err));
        }
        if (n == 0) break;
        if (archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(n)) < 0) {
          ::close(fd);
          return errorf("write %s: %w", out, archiveError(a.get()));
        }
      }
      ::close(fd);
    }
  }
  // Closing writes the zip's central directory. A failure here leaves an incomplete archive at
  // `out`.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return errorf("write %s: %w", out, archiveError(a.get()));
  return {};
}

}  // namespace orb::update
