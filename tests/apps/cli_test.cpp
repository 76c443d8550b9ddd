// Every program, command and subcommand answers --help and -h with its usage
// on standard output and status 0; a usage error (unknown option, missing
// command) prints the usage on standard error with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A status of -1 covers both a case whose variable is unset and a child that did not exit
// normally, so either way it fails the 0 and 2 expectations.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads the file byte for byte. A file that could not be opened gives an empty string, because
// inserting its buffer extracts nothing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the program named by the environment variable `program` with `args`
// (a shell word list), standard input empty.
Outcome run(const char* program, const std::string& args) {
  // Without the variable the Outcome keeps status -1 and empty output; the test skips such cases
  // before it gets here.
  const char* bin = std::getenv(program);
  Outcome o;
  if (!bin) return o;
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "cli-out.txt", err = dir + "cli-err.txt";
  // The program path and the two capture files are single-quoted so that spaces survive the shell.
  // args is pasted unquoted, so the shell splits it into words and resolves quoting inside it,
  // such as '' for an empty argument. Reading from /dev/null keeps a program that reads its input
  // from waiting.
  const std::string cmd = "'" + std::string(bin) + "' " + args + " </dev/null >'" + out + "' 2>'" + err + "'";
  int st = std::system(cmd.c_str());
  // std::system returns a wait status, so the exit code must be unpacked; a child killed by a
  // signal gives -1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Every case writes to the same two files, and the shell's > truncates them each run, so each
  // Outcome holds only its own command's output.
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

// kHelp expects status 0, the usage on stdout and an empty stderr; kUsageError expects status 2,
// the usage on stderr and an empty stdout.
enum Kind { kHelp, kUsageError };

struct Case {
  const char* program;  // environment variable holding the program's path
  const char* args;
  Kind kind;
  // Matched as a substring with find, so a short prefix such as "usage: orbelund-serverd" is
  // enough.
  const char* usage;  // a text the usage must hold
};

// Empty args means the program runs with no arguments at all. The release help and error cases
// look for different subcommand names, so the release usage must list keygen, check and manifest
// together. The serverd cases cover a zero count, a negative count in --opt=value form, a count
// beyond 64-bit range and a --threads with no value.
const Case kCases[] = {
    {"ORB_TOOL", "--help", kHelp, "usage: orbelund-tool <command>"},
    {"ORB_TOOL", "-h", kHelp, "usage: orbelund-tool <command>"},
    {"ORB_TOOL", "", kUsageError, "usage: orbelund-tool <command>"},
    {"ORB_TOOL", "--no-such-option", kUsageError, "usage: orbelund-tool <command>"},
    {"ORB_TOOL", "no-such-command", kUsageError, "usage: orbelund-tool <command>"},
    {"ORB_TOOL", "verify --help", kHelp, "orbelund-tool verify FILE"},
    {"ORB_TOOL", "verify -h", kHelp, "orbelund-tool verify FILE"},
    {"ORB_TOOL", "verify", kUsageError, "orbelund-tool verify FILE"},
    {"ORB_TOOL", "verify --no-such-option", kUsageError, "orbelund-tool verify FILE"},
    {"ORB_TOOL", "fetch --help", kHelp, "orbelund-tool fetch"},
    {"ORB_TOOL", "fetch -h", kHelp, "orbelund-tool fetch"},
    {"ORB_TOOL", "fetch --no-such-option x y", kUsageError, "orbelund-tool fetch"},
    {"ORB_TOOL", "release --help", kHelp, "orbelund-tool release keygen"},
    {"ORB_TOOL", "release -h", kHelp, "orbelund-tool release check"},
    {"ORB_TOOL", "release", kUsageError, "orbelund-tool release manifest"},
    {"ORB_TOOL", "release no-such-subcommand", kUsageError, "orbelund-tool release keygen"},
    {"ORB_TOOL", "release keygen --help", kHelp, "orbelund-tool release keygen"},
    {"ORB_TOOL", "release keygen -h", kHelp, "orbelund-tool release keygen"},
    {"ORB_TOOL", "release keygen --no-such-option x", kUsageError, "orbelund-tool release keygen"},
    {"ORB_TOOL", "release manifest --help", kHelp, "orbelund-tool release manifest"},
    {"ORB_TOOL", "release manifest --no-such-option x", kUsageError, "orbelund-tool release manifest"},
    {"ORB_TOOL", "release check -h", kHelp, "orbelund-tool release check"},
    {"ORB_TOOL", "release check --no-such-option x", kUsageError, "orbelund-tool release check"},
    {"ORB_TOOL", "run --help", kHelp, "orbelund-tool run [--threads N] FILE"},
    // A thread count out of range or not a number is refused before anything starts.
    {"ORB_TOOL", "run --threads 0 client.toml", kUsageError, "orbelund-tool run [--threads N] FILE"},
    {"ORB_TOOL", "run --threads 65 client.toml", kUsageError, "orbelund-tool run [--threads N] FILE"},
    {"ORB_TOOL", "run --threads 2x client.toml", kUsageError, "orbelund-tool run [--threads N] FILE"},
    {"ORB_TOOL", "run --threads '' client.toml", kUsageError, "orbelund-tool run [--threads N] FILE"},
    {"ORB_TOOL", "run --threads 2", kUsageError, "orbelund-tool run [--threads N] FILE"},
    {"ORB_SERVERD", "--help", kHelp, "usage: orbelund-serverd --config FILE [--threads N]"},
    {"ORB_SERVERD", "--config serverd.toml --threads 0", kUsageError, "usage: orbelund-serverd"},
    {"ORB_SERVERD", "--config serverd.toml --threads=-1", kUsageError, "usage: orbelund-serverd"},
    {"ORB_SERVERD", "--threads 99999999999999999999 --config serverd.toml", kUsageError, "usage: orbelund-serverd"},
    {"ORB_SERVERD", "--config serverd.toml --threads", kUsageError, "usage: orbelund-serverd"},
    {"ORB_CONFIGD", "--help", kHelp, "usage: orbelund-configd"},
    {"ORB_CONFIGD", "-h", kHelp, "usage: orbelund-configd"},
    {"ORB_CONFIGD", "serve --help", kHelp, "usage: orbelund-configd"},
    {"ORB_CONFIGD", "--no-such-option", kUsageError, "usage: orbelund-configd"},
    {"ORB_CONFIGD", "hash-password --help", kHelp, "orbelund-configd hash-password"},
    {"ORB_CONFIGD", "hash-password -h", kHelp, "orbelund-configd hash-password"},
    {"ORB_CONFIGD", "hash-password --no-such-option", kUsageError, "orbelund-configd hash-password"},
    {"ORB_DESKTOP", "--help", kHelp, "[--version]"},
    {"ORB_DESKTOP", "-h", kHelp, "[--version]"},
    {"ORB_DESKTOP", "--no-such-option", kUsageError, "[--version]"},
};

TEST(CommandLine, HelpAndUsageErrors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args);
    // A missing variable skips only its own rows, so a partial build still checks the programs it
    // has.
    if (!std::getenv(c.program)) continue;  // the desktop program and the server are not built everywhere
    auto o = run(c.program, c.args);
    if (c.kind == kHelp) {
      EXPECT_EQ(o.status, 0);
      EXPECT_NE(o.out.find(c.usage), std::string::npos) << "stdout: " << o.out;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.status, 2);
      EXPECT_NE(o.err.find(c.usage), std::string::npos) << "stderr: " << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

}  // namespace
