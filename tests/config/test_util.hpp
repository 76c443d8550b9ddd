// Helpers shared by the configuration tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orb::config::testing {

// Fixtures resolve under ORB_SOURCE_DIR when it is set, otherwise relative to the current
// directory.
inline std::string fixture_path(const std::string& name) {
  const char* src = std::getenv("ORB_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/config/fixtures/" + name;
}

// Returns the whole file byte for byte; a file that cannot be opened gives an empty string.
inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orb::config::testing
