// `orbelund-tool verify` on fixture files: exit status and printed texts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/test_util.hpp"

namespace {

// Exit status is -1 when the tool did not exit normally, for example when a signal ended it.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// popen captures only stdout, so stderr is redirected through the shell into a temporary file that
// each call overwrites; the single quotes keep paths with spaces intact.
Run run_verify(const std::string& file) {
  const char* tool = std::getenv("ORB_TOOL");
  EXPECT_NE(tool, nullptr);
  std::string errfile = ::testing::TempDir() + "verify-stderr.txt";
  std::string cmd = std::string(tool) + " verify '" + file + "' 2>'" + errfile + "'";
  Run r;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // All of stdout is read before pclose, which waits for the tool to exit.
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  FILE* e = std::fopen(errfile.c_str(), "r");
  while (e && (n = std::fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
  if (e) std::fclose(e);
  return r;
}

TEST(VerifyTool, Fixtures) {
  using orb::config::testing::fixture_path;
  struct Case {
    const char* file;
    int status;
    std::string out;
    std::string err;
  };
  // Warnings go to stdout with a WARNING: prefix and exit status 0; errors go to stderr, one line
  // each in the validator's order, with status 1.
  const Case cases[] = {
      {"rich.toml", 0, "", ""},
      {"rich.yaml", 0, "", ""},
      {"rich.json", 0, "", ""},
      {"minimal.json", 0, "", ""},
      {"warning.yaml", 0, "WARNING: transport.tls.trustedCaFile is invalid when transport.tls.enable is false\n", ""},
      {"invalid.toml", 1, "",
       "invalid log level, optional values are [trace debug info warn error]\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]\n"},
      {"includes.toml", 1, "", "bootstrap configuration must not contain includes\n"},
      {"unknown_key.yaml", 1, "",
       "bootstrap configuration parsing failed: unmarshal ProxyConfig error: json: unknown field \"customDomains\"\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    auto r = run_verify(fixture_path(tc.file));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
  }
  // For a missing file only the status and the file name in the message are checked, not the exact
  // text.
  auto missing = run_verify(fixture_path("absent.toml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("absent.toml"), std::string::npos);
}

}  // namespace
