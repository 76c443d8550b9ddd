// Registration of orbelund-tool commands: each cmd_<name>.cpp defines one
// command with ORB_TOOL_COMMAND and main() dispatches on the first word.
#pragma once

#include <map>
#include <string>

namespace orbtool {

// argv[0] is the command's own name; returns the process exit status.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
  std::string summary;
  CommandFn run;
};

std::map<std::string, Command>& registry();

struct Registrar {
  Registrar(const char* name, const char* summary, CommandFn fn) { registry()[name] = Command{summary, fn}; }
};

}  // namespace orbtool

#define ORB_TOOL_COMMAND(name, summary, fn) \
  static ::orbtool::Registrar orb_tool_registrar_##fn(name, summary, fn)
