/*
 * Loads a whole file as raw bytes, with open or read failures reported as errors naming the path.
 */
#include "core/file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.hpp"

namespace orb {

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only bad() means a failed read; reaching end of file is expected.
  if (in.bad()) return errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

}  // namespace orb
