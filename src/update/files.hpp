// Files that must not outlive a failed attempt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  // Writes from then on bypass the page cache where the file system allows
  // it: a large download then costs no copy into the cache and nothing is
  // left for the final flush but the last partial block. Writes whose
  // buffer, size or offset the device cannot take directly go through the
  // cache as usual (and so do all later ones).
  void use_direct_io();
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
  void end_direct_io();

  int fd_ = -1;
  bool direct_ = false;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t scheduled_ = 0;
};

// Hands a download's bytes, in blocks, to consumers that each run on a
// thread of their own (hashing, writing), so receiving the next bytes
// overlaps the work on the last ones and the consumers overlap each other.
// Every consumer sees every block, in order. A few blocks circulate, so
// memory stays flat whatever the size; a receiver that is faster than the
// slowest consumer waits for a free block.
class BlockPipe {
 public:
  using Consume = std::function<Error(std::string_view)>;
  explicit BlockPipe(std::vector<Consume> consumers, std::size_t block_size = 1 << 20, std::size_t blocks = 8);
  // Stops the consumers without finishing the data.
  ~BlockPipe();
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  // Appends bytes; fails once a consumer has failed (with its error).
  Error put(std::string_view data);
  // Hands over the last partial block, waits until everything is consumed,
  // and returns the first consumer error.
  Error finish();

 private:
  struct FreeBlock {
    void operator()(char* p) const;
  };
  using Block = std::unique_ptr<char, FreeBlock>;
  struct Entry {
    Block block;
    std::size_t len = 0;
    std::size_t pending = 0;  // consumers still to see it
  };
  Block new_block() const;
  Error hand_over();  // the current block to the consumers
  void run(std::size_t consumer);

  std::vector<Consume> consumers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> free_;
  std::vector<std::deque<std::shared_ptr<Entry>>> queues_;  // one per consumer
  Block cur_;
  std::size_t cur_len_ = 0;
  std::size_t block_size_;
  std::size_t in_flight_ = 0;  // handed over, not yet seen by every consumer
  Error err_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orb::update
