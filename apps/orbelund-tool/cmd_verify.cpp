// `orbelund-tool verify FILE`: checks a tunnel-client configuration (TOML,
// YAML or JSON) with the same steps the desktop runtime applies to every
// configuration it receives, without starting anything.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "core/file.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orbelund-tool verify FILE\n"
    "    loads, completes and validates a tunnel-client configuration file\n";

int run_verify(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Exactly one argument that is not an option ("-" alone is no file name
  // here either).
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto text = orb::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  auto cfg = orb::config::ParseClientContent(*text);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }
  auto [warning, err] = orb::config::ValidateClient(&*cfg);
  if (warning) std::fputs(orb::format("WARNING: %v\n", warning).c_str(), stdout);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

ORB_TOOL_COMMAND("verify", "check a tunnel-client configuration file (TOML, YAML or JSON)", run_verify);
