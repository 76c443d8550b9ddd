// Whole-file reads.
#pragma once

#include <string>

#include "core/error.hpp"

namespace orb {

// The file's bytes; "open PATH: reason" or "read PATH: reason" on failure.
Result<std::string> read_file(const std::string& path);

}  // namespace orb
