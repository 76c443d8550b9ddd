// The operator's path end to end: the orbelund-configd executable with its
// own CA, and orbelund-tool fetch against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command line (our own paths only) and collects its output.
Outcome run(const std::string& cmd) {
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ToolFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ORB_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    configd_ = fs::path(bin) / "apps/orbelund-configd/orbelund-configd";
    tool_ = fs::path(bin) / "apps/orbelund-tool/orbelund-tool";
    ASSERT_TRUE(fs::exists(configd_) && fs::exists(tool_));
    dir_ = fs::temp_directory_path() / ("orb-tool-fetch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "nodes");

    auto hash = run("printf 'pa ss\\n' | " + configd_.string() + " hash-password --iterations 1000");
    ASSERT_EQ(hash.status, 0);
    while (!hash.out.empty() && hash.out.back() == '\n') hash.out.pop_back();
    std::ofstream(dir_ / "accounts.toml") << "[[accounts]]\nname = \"demo\"\npassword = \"" << hash.out
                                          << "\"\nnodes = [\"local\"]\n";
    std::ofstream(dir_ / "nodes/local.toml") << "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";
  }
  // Starts the service with extra arguments and, when `nofile` is set, that
  // open-file limit.
  void start(std::vector<std::string> extra = {}, rlim_t nofile = 0) {
    // The service's output goes to a file; poll it for both start-up lines.
    auto log = dir_ / ("configd-" + std::to_string(++starts_) + ".out");
    std::vector<std::string> args = {configd_.string(), "--accounts", (dir_ / "accounts.toml").string(),
                                      "--listen",       "127.0.0.1:0", "--state-dir", (dir_ / "state").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (!f) ::_exit(127);
      ::dup2(::fileno(f), 1);
      ::dup2(::fileno(f), 2);
      if (nofile) {
        rlimit rl{nofile, nofile};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::string text;
    for (int i = 0; i < 200 && text.find("CA certificate") == std::string::npos; ++i) {
      ::usleep(50 * 1000);
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto at = text.find("serving ");
    ASSERT_NE(at, std::string::npos) << text;
    url_ = text.substr(at + 8, text.find('\n', at) - at - 8);
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    ca_ = (dir_ / "state/ca.pem").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
          << "service did not stop cleanly: "
          << (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st)) : "status " + std::to_string(WEXITSTATUS(st)))
          << "\n" << service_log().substr(service_log().size() > 3000 ? service_log().size() - 3000 : 0);
    }
    fs::remove_all(dir_);
  }
  std::string service_log() const {
    std::ifstream in(dir_ / ("configd-" + std::to_string(starts_) + ".out"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Outcome fetch(const std::string& password, const std::string& extra) {
    return run("printf '" + password + "\\n' | " + tool_.string() + " fetch " + extra + " " + url_ + " demo 2>&1");
  }

  fs::path configd_, tool_, dir_;
  pid_t pid_ = -1;
  int port_ = 0, starts_ = 0;
  std::string url_, ca_;
};

TEST_F(ToolFetch, AgainstTheService) {
  start();
  auto ok = fetch("pa ss", "--ca " + ca_);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find(R"("content":"serverAddr = \"127.0.0.1\"\nserverPort = 7000\n")"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(R"("runtimeCapability":"cap1.)"), std::string::npos) << ok.out;

  struct Case {
    std::string password, extra, want;
    int status;
  } cases[] = {
      {"wrong", "--ca " + ca_,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): account or password is incorrect\n", 3},
      {"pa ss", "", "bootstrap TLS certificate verification failed; keeping TLS verification enabled\n", 4},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.password, c.extra);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out, c.want);
  }
  auto bad = run(tool_.string() + " fetch http://127.0.0.1/x demo < /dev/null 2>&1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "bootstrap endpoint must use https\n");
}

// Connections that send nothing, more than the service has descriptors
// for, must not keep a real login out until they time out: the tool's own
// 15-second limit is well below the service's request limit here. Once with
// the default connection cap (below the open-file limit), once with a cap
// above it, where accept runs out of descriptors.
TEST_F(ToolFetch, IdleConnectionsBeyondTheDescriptorLimit) {
  for (std::vector<std::string> cap : {std::vector<std::string>{}, {"--max-connections", "1000"}}) {
    SCOPED_TRACE(cap.empty() ? "default cap" : "cap above the limit");
    std::vector<std::string> args = {"--request-timeout", "120", "--handshake-timeout", "120"};
    args.insert(args.end(), cap.begin(), cap.end());
    start(args, 64);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000003);  // 127.0.0.3: not the tool's address
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes connections into the backlog even when the
      // service cannot accept them; a full backlog refuses, which is fine.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        continue;
      }
      idle.push_back(fd);
    }
    auto ok = fetch("pa ss", "--ca " + ca_);
    EXPECT_EQ(ok.status, 0) << ok.out;
    for (int fd : idle) ::close(fd);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "service did not stop cleanly: "
        << (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st)) : "status " + std::to_string(WEXITSTATUS(st)))
        << "\n" << service_log().substr(service_log().size() > 3000 ? service_log().size() - 3000 : 0);
    pid_ = -1;
  }
}

// Random account names posted as fast as curl can from another address:
// the owner's login still gets through, within the tool's 15-second limit.
TEST_F(ToolFetch, OwnerLogsInDuringAFloodOfRandomNames) {
  start();
  std::string loop = "i=0; while :; do i=$((i+1)); curl -s -o /dev/null --interface 127.0.0.3 --cacert " + ca_ +
                     " -H 'Content-Type: application/json' -d '{\"version\":\"v1\",\"clientVersion\":\"1.4.1\","
                     "\"credential\":{\"username\":\"'\"f$$-$i\"'\",\"password\":\"x\"}}' " + url_ + "; done";
  std::vector<pid_t> flooders;
  for (int i = 0; i < 4; ++i) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(p, p);
    flooders.push_back(p);
  }
  // Under way once the service turns the flood's address away.
  bool flooded = false;
  for (int i = 0; i < 600 && !flooded; ++i) {
    ::usleep(100 * 1000);
    flooded = service_log().find("127.0.0.3") != std::string::npos &&
              service_log().find(": throttled") != std::string::npos;
  }
  EXPECT_TRUE(flooded) << service_log().substr(0, 2000);
  auto ok = fetch("pa ss", "--ca " + ca_);
  EXPECT_EQ(ok.status, 0) << ok.out;
  for (pid_t p : flooders) {
    ::kill(-p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

}  // namespace
