// Runs the curl command-line client, the outside user of the tunnels.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace orb::test {

// curl's standard output and error for `args` (quoted by the caller for the
// shell), followed by " [rc=N]" when it failed. Every call is bounded by
// curl's own --max-time.
inline std::string curl(const std::string& args, int max_seconds = 20) {
  std::string cmd = "curl -sS --max-time " + std::to_string(max_seconds) + " " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "[popen failed]";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int st = ::pclose(f);
  int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out + (rc == 0 ? "" : " [rc=" + std::to_string(rc) + "]");
}

}  // namespace orb::test
