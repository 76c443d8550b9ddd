// Files that must not outlive a failed attempt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace orb::update {

// The directory part of a path ("." for a bare name, "/" for the root).
std::string dirName(std::string_view path);

// A new file with a unique name, mode 0700. It is closed and deleted on
// destruction unless released.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error create(const std::string& dir, std::string_view prefix);
  Error write(const void* data, std::size_t n);
  // Starts writing what was written so far to disk in the background, so
  // the final flush of a large file has little left to do.
  void start_writeback();
  // Flushes to disk and closes; the file stays owned (deleted unless released).
  Error sync_and_close();
  // Deletes the file now.
  void discard();
  // Keeps the file; returns its path.
  std::string release();
  const std::string& path() const { return path_; }
  std::uint64_t written() const { return written_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t scheduled_ = 0;
};

// Hands a download's bytes, in blocks, to a thread of its own that runs
// `consume` on each (hash and write), so receiving the next bytes overlaps
// the work on the last ones. A few blocks circulate, so memory stays flat
// whatever the size; a receiver that is faster than the consumer waits for
// a free block.
class BlockPipe {
 public:
  using Consume = std::function<Error(std::string_view)>;
  explicit BlockPipe(Consume consume, std::size_t block_size = 1 << 20, std::size_t blocks = 4);
  // Stops the consumer without finishing the data.
  ~BlockPipe();
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  // Appends bytes; fails once the consumer has failed (with its error).
  Error put(std::string_view data);
  // Hands over the last partial block, waits until everything is consumed,
  // and returns the consumer's first error.
  Error finish();

 private:
  Error hand_over();  // the current block to the consumer
  void run();

  Consume consume_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> free_, full_;
  std::vector<char> cur_;
  std::size_t cur_len_ = 0;
  std::size_t block_size_;
  std::deque<std::size_t> lens_;
  std::size_t in_flight_ = 0;  // handed over, not yet consumed
  Error err_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace orb::update
