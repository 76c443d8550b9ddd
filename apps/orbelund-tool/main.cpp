// orbelund-tool: operator commands that run the client's own pipelines
// without starting the desktop program.
#include <cstdio>
#include <string>
#include <string_view>

#include "command.hpp"

namespace orbtool {
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> r;
  return r;
}
}  // namespace orbtool

namespace {
int usage() {
  std::fputs("usage: orbelund-tool <command> [arguments]\ncommands:\n", stderr);
  std::fprintf(stderr, "  %-10s %s\n", "--version", "print the program version");
  for (const auto& [name, c] : orbtool::registry()) std::fprintf(stderr, "  %-10s %s\n", name.c_str(), c.summary.c_str());
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "--version" || cmd == "version") {
    std::printf("orbelund-tool %s\n", ORB_VERSION);
    return 0;
  }
  auto& reg = orbtool::registry();
  auto it = reg.find(std::string(cmd));
  if (it == reg.end()) return usage();
  return it->second.run(argc - 1, argv + 1);
}
