// Files that must not outlive a failed attempt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t scheduled_ = 0;
};

}  // namespace orb::update
