// Package extraction (gzip'd tar or a plain file) from a downloaded file,
// in a private directory that is emptied after every input.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/internal.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = fs::temp_directory_path() / ("orb-extract-fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const auto pkg = (dir / "package").string();
  std::ofstream(pkg, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)orb::update::extractReleasePackage(pkg, 1 << 20);
  fs::remove_all(dir, ec);
  return 0;
}
