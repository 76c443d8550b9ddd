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
// Asked for (--help): standard output, status 0; a usage error: standard
// error, status 2.
int usage(std::FILE* out) {
  std::fputs("usage: orbelund-tool <command> [arguments]\n"
             "       orbelund-tool <command> --help\ncommands:\n",
             out);
  std::fprintf(out, "  %-10s %s\n", "--version", "print the program version");
  std::fprintf(out, "  %-10s %s\n", "--help", "print this text");
  for (const auto& [name, c] : orbtool::registry()) std::fprintf(out, "  %-10s %s\n", name.c_str(), c.summary.c_str());
  return out == stdout ? 0 : 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(stdout);
  if (cmd == "--version" || cmd == "version") {
    std::printf("orbelund-tool %s\n", ORB_VERSION);
    return 0;
  }
  auto& reg = orbtool::registry();
  auto it = reg.find(std::string(cmd));
  if (it == reg.end()) return usage(stderr);
  return it->second.run(argc - 1, argv + 1);
}
