#include "update/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/format.hpp"

namespace orb::update {

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  auto dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

TempFile::~TempFile() { discard(); }

Error TempFile::create(const std::string& dir, std::string_view prefix) {
  discard();
  std::string tmpl = dir;
  if (tmpl.empty()) tmpl = ".";
  if (tmpl.back() != '/') tmpl += '/';
  tmpl += prefix;
  tmpl += "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return errorf("create update file in %s: %s", dir, std::strerror(errno));
  fd_ = fd;
  written_ = scheduled_ = 0;
  path_.assign(buf.data());
  if (::fchmod(fd_, 0700) != 0) {
    int e = errno;
    discard();
    return errorf("chmod update file: %s", std::strerror(e));
  }
  return {};
}

Error TempFile::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    auto w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errorf("write %s: %s", path_, std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
  }
  return {};
}

void TempFile::start_writeback() {
#ifdef __linux__
  if (fd_ < 0 || written_ <= scheduled_) return;
  ::sync_file_range(fd_, static_cast<off_t>(scheduled_), static_cast<off_t>(written_ - scheduled_),
                    SYNC_FILE_RANGE_WRITE);
  scheduled_ = written_;
#endif
}

Error TempFile::sync_and_close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return errorf("sync %s: %s", path_, std::strerror(e));
  }
  if (::close(fd) != 0) return errorf("close %s: %s", path_, std::strerror(errno));
  return {};
}

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::string TempFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return std::exchange(path_, std::string());
}

}  // namespace orb::update
