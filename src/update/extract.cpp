// Release packages: a gzip'd tar archive holding the terminal client's
// executable is unpacked; anything else (a desktop zip) is the package.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/format.hpp"
#include "update/files.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

// Executable names the terminal client is released under.
bool is_client_executable(std::string_view entry_path) {
  // Only the last path component is compared, so "bin/rizu" matches but "rizu2" does not.
  auto slash = entry_path.rfind('/');
  auto base = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
  return base == "rizu" || base == "rizu.exe";
}

// The result is true only when the first two bytes are gzip's 0x1F 0x8B. A file that could not be
// opened also returns false, and the caller tells the two apart by whether `err` was set.
bool has_gzip_magic(const std::string& path, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errorf("open update package: %s", std::strerror(errno));
    return false;
  }
  unsigned char magic[2] = {0, 0};
  ssize_t n = 0;
  do {
    n = ::read(fd, magic, 2);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

Error archive_err(archive* a) {
  const char* s = archive_error_string(a);
  return make_error(s ? s : "unknown archive error");
}

}  // namespace

// A file that does not start with the gzip magic is returned unchanged. Otherwise only regular
// entries named as the client's executable count, and a second such entry fails the whole package.
// The declared size must be set and lie in (0, limit]. The bytes actually copied are bounded
// again, since a header could understate them. The extracted file is created in the package's own
// directory.
Result<std::string> extractReleasePackage(const std::string& path, std::int64_t limit) {
  Error err;
  if (!has_gzip_magic(path, err)) {
    if (err) return err;
    return path;
  }
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return errorf("open update package: %w", archive_err(a.get()));

  // Every early return below unlinks the partial extraction, because only release keeps it.
  TempFile extracted;  // deleted unless released
  int counted = 0;
  std::string buf(64 * 1024, '\0');
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is tolerated; only worse results stop the read.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errorf("read update package: %w", archive_err(a.get()));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    if (!name || !is_client_executable(name)) continue;
    if (++counted > 1) return make_error("update package must contain one valid executable");
    auto size = archive_entry_size(entry);
    if (!archive_entry_size_is_set(entry) || size <= 0 || size > limit)
      return make_error("update package must contain one valid executable");
    if (auto e = extracted.create(dirName(path), ".orbelund-qrxc-update-extracted-")) return e;
    std::int64_t copied = 0;
    while (true) {
      auto n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return errorf("read update package: %w", archive_err(a.get()));
      if (n == 0) break;
      copied += n;
      if (copied > limit) return make_error("update package must contain one valid executable");
      if (auto e = extracted.write(buf.data(), static_cast<std::size_t>(n))) return e;
    }
    if (auto e = extracted.sync_and_close()) return e;
  }
  if (archive_read_close(a.get()) != ARCHIVE_OK) return errorf("read update package: %w", archive_err(a.get()));
  // This catches an archive with no matching entry at all.
  if (counted != 1) return make_error("update package does not contain qrxc executable");
  return extracted.release();
}

}  // namespace orb::update
