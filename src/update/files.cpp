/*
 * Provides temporary files that are deleted unless released, and a pipe that fans one byte stream
 * out to worker threads. TempFile counts the bytes written and the bytes already scheduled for
 * writeback, and can switch its descriptor to direct I/O while writes stay aligned to 4096.
 * BlockPipe fills a current page-aligned block in put. hand_over queues that block on every
 * consumer's deque and takes a free one, waiting if none is free. Each worker consumes its queue
 * under one shared mutex and condition variable, and the last consumer to see a block returns it
 * to the free list. The caller calls put repeatedly, then finish.
 */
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

// Trailing slashes of the directory part are trimmed: "a/b//c" gives "a/b", "/x" gives "/", and
// "x" gives ".".
std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  auto dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

TempFile::~TempFile() { discard(); }

// Any earlier file is discarded first. mkostemp fills in the "XXXXXX" of a writable copy, hence
// the char vector. If the mode change fails, the just-created file is deleted.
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

namespace {
// Direct I/O wants buffer, size and file offset aligned to the device's
// block; the page size covers every common device.
constexpr std::size_t kDirectAlign = 4096;
bool aligned(std::uint64_t v) { return v % kDirectAlign == 0; }
}  // namespace

void TempFile::use_direct_io() {
#ifdef O_DIRECT
  // The switch happens only when the current offset is aligned: after 5000 bytes the file stays
  // buffered, and after 8192 bytes it may switch.
  if (fd_ < 0 || direct_ || !aligned(written_)) return;
  int fl = ::fcntl(fd_, F_GETFL);
  // File systems without direct I/O (tmpfs, for one) refuse the flag.
  if (fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_DIRECT) == 0) direct_ = true;
#endif
}

void TempFile::end_direct_io() {
#ifdef O_DIRECT
  if (!direct_) return;
  direct_ = false;
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_DIRECT);
#endif
}

Error TempFile::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  // A misaligned pointer, length or offset ends direct mode before writing. A partial write moves
  // on by the bytes written and loops.
  if (direct_ && !(aligned(reinterpret_cast<std::uintptr_t>(p)) && aligned(n) && aligned(written_))) end_direct_io();
  while (n > 0) {
    auto w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Direct mode is dropped, and the same bytes are retried through the page cache.
      if (errno == EINVAL && direct_) {  // the device wants another alignment
        end_direct_io();
        continue;
      }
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
  // Only the new range [scheduled_, written_) is handed to the kernel, without waiting. In direct
  // mode nothing is done, since those bytes bypass the cache.
  if (fd_ < 0 || direct_ || written_ <= scheduled_) return;
  ::sync_file_range(fd_, static_cast<off_t>(scheduled_), static_cast<off_t>(written_ - scheduled_),
                    SYNC_FILE_RANGE_WRITE);
  scheduled_ = written_;
#endif
}

// fd_ is cleared before syncing, so a later discard or destructor never closes the descriptor
// twice. path_ stays set, so the file is still deleted unless released.
Error TempFile::sync_and_close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  direct_ = false;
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
  direct_ = false;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// The descriptor is closed without a sync. Emptying path_ is what stops discard and the destructor
// from unlinking the file.
std::string TempFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
  return std::exchange(path_, std::string());
}

void BlockPipe::FreeBlock::operator()(char* p) const { std::free(p); }

// Page-aligned, so a consumer can write whole blocks with direct I/O.
BlockPipe::Block BlockPipe::new_block() const {
  // The size is rounded up to the alignment: 5000 becomes 8192, and 1 << 20 stays as it is.
  std::size_t size = (block_size_ + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  auto* p = static_cast<char*>(std::aligned_alloc(kDirectAlign, size));
  if (!p) throw std::bad_alloc();
  return Block(p);
}

BlockPipe::BlockPipe(std::vector<Consume> consumers, std::size_t block_size, std::size_t blocks)
    : consumers_(std::move(consumers)), queues_(consumers_.size()), block_size_(block_size) {
  // blocks − 1 free blocks plus the current one make `blocks` in circulation.
  for (std::size_t i = 1; i < blocks; ++i) free_.push_back(new_block());
  cur_ = new_block();
  for (std::size_t i = 0; i < consumers_.size(); ++i) workers_.emplace_back([this, i] { run(i); });
}

// Clearing the queues makes every worker return at its next wake, even with entries still pending.
// The cleared entries' blocks are freed through their shared pointers.
BlockPipe::~BlockPipe() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& q : queues_) q.clear();
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();
}

void BlockPipe::run(std::size_t consumer) {
  auto& queue = queues_[consumer];
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closing_ || !queue.empty(); });
    if (queue.empty()) return;  // closing, and nothing left to consume
    auto entry = std::move(queue.front());
    queue.pop_front();
    // After a failure, later blocks are still dequeued but skip the consumer, so their accounting
    // still frees them.
    const bool failed = static_cast<bool>(err_);
    lk.unlock();
    Error e = failed ? Error{} : consumers_[consumer](std::string_view(entry->block.get(), entry->len));
    lk.lock();
    if (e && !err_) err_ = std::move(e);
    // The last consumer to see an entry returns its block and drops the in-flight count that
    // finish waits on.
    if (--entry->pending == 0) {
      free_.push_back(std::move(entry->block));
      --in_flight_;
    }
    cv_.notify_all();
  }
}

Error BlockPipe::hand_over() {
  std::unique_lock lk(mu_);
  if (err_) return err_;
  auto entry = std::make_shared<Entry>();
  entry->block = std::move(cur_);
  entry->len = cur_len_;
  entry->pending = queues_.size();
  // With no consumers there is nobody to wait for, so the block goes straight back to the free
  // list.
  if (entry->pending == 0) {
    free_.push_back(std::move(entry->block));
  } else {
    for (auto& q : queues_) q.push_back(entry);
    ++in_flight_;
  }
  cv_.notify_all();
  // This is where a producer faster than the slowest consumer blocks.
  cv_.wait(lk, [this] { return !free_.empty() || err_; });
  if (err_) return err_;
  cur_ = std::move(free_.front());
  free_.pop_front();
  cur_len_ = 0;
  return {};
}

Error BlockPipe::put(std::string_view data) {
  while (!data.empty()) {
    // Data larger than the space left is split across blocks: with 1 MiB blocks and 300 KiB
    // already buffered, at most 724 KiB fits before the hand-over.
    std::size_t n = std::min(data.size(), block_size_ - cur_len_);
    std::memcpy(cur_.get() + cur_len_, data.data(), n);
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
  // finish returns only after every handed-over block has been seen by every consumer, or after
  // the first consumer error.
  cv_.wait(lk, [this] { return in_flight_ == 0 || err_; });
  return err_;
}

}  // namespace orb::update
