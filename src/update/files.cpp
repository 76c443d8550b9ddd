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

BlockPipe::BlockPipe(Consume consume, std::size_t block_size, std::size_t blocks)
    : consume_(std::move(consume)), block_size_(block_size) {
  for (std::size_t i = 1; i < blocks; ++i) free_.emplace_back(block_size);
  cur_.resize(block_size);
  worker_ = std::thread([this] { run(); });
}

BlockPipe::~BlockPipe() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    full_.clear();
    lens_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BlockPipe::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return closing_ || !full_.empty(); });
    if (full_.empty()) return;  // closing, and nothing left to consume
    auto block = std::move(full_.front());
    auto len = lens_.front();
    full_.pop_front();
    lens_.pop_front();
    const bool failed = static_cast<bool>(err_);
    lk.unlock();
    Error e = failed ? Error{} : consume_(std::string_view(block.data(), len));
    lk.lock();
    if (e && !err_) err_ = std::move(e);
    free_.push_back(std::move(block));
    --in_flight_;
    cv_.notify_all();
  }
}

Error BlockPipe::hand_over() {
  std::unique_lock lk(mu_);
  if (err_) return err_;
  full_.push_back(std::move(cur_));
  lens_.push_back(cur_len_);
  ++in_flight_;
  cv_.notify_all();
  cv_.wait(lk, [this] { return !free_.empty() || err_; });
  if (err_) return err_;
  cur_ = std::move(free_.front());
  free_.pop_front();
  cur_len_ = 0;
  return {};
}

Error BlockPipe::put(std::string_view data) {
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), block_size_ - cur_len_);
    std::memcpy(cur_.data() + cur_len_, data.data(), n);
    cur_len_ += n;
    data.remove_prefix(n);
    if (cur_len_ == block_size_) {
      if (auto e = hand_over()) return e;
    }
  }
  return {};
}

Error BlockPipe::finish() {
  if (cur_len_ > 0) {
    if (auto e = hand_over()) return e;
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return in_flight_ == 0 || err_; });
  return err_;
}

}  // namespace orb::update
