// Helpers of the tunnel benchmarks: child processes, their output and
// memory, the far-end peer (peer.cpp) and its protocol, medians.
//
// Every child runs with its output in a file; the peer also gets a pipe on
// its standard input, so it ends with this process whatever happens.
// Waits are bounded and end as soon as their condition holds.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orb::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Process {
 public:
  // Runs argv[0] (a path) with standard output and error in `out`; with
  // `stdin_pipe` its standard input is a pipe this object holds open.
  Process(std::vector<std::string> argv, const fs::path& out, bool stdin_pipe = false) : out_(out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = {-1, -1};
    if (stdin_pipe && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
      stdin_ = fds[1];
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (fds[0] >= 0) ::close(fds[0]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const fs::path& output() const { return out_; }
  std::string text() const { return slurp(out_); }

  // SIGTERM, then SIGKILL when it is still there after `grace`.
  void stop(std::chrono::steady_clock::duration grace = 10s) {
    if (stdin_ >= 0) ::close(stdin_), stdin_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

  // Waits until the output holds `what`; the rest of that line, or
  // std::nullopt after `limit` or when the process has ended.
  std::optional<std::string> wait_line(const std::string& what, std::chrono::steady_clock::duration limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto t = text();
      if (auto p = t.find(what); p != std::string::npos) {
        auto e = t.find('\n', p);
        if (e != std::string::npos) return t.substr(p + what.size(), e - p - what.size());
      }
      if (std::chrono::steady_clock::now() >= end || ::waitpid(pid_, nullptr, WNOHANG) != 0) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  fs::path out_;
};

// Resident and proportional set sizes of a process, in KiB.
struct Memory {
  long rss_kib = 0, pss_kib = 0;
};
inline Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Memory m;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 4);
    if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::atol(line.c_str() + 4);
  }
  return m;
}

// User plus system CPU time a process has used so far, all its threads, in
// seconds (0 for a pid that is gone).
inline double cpu_seconds_of(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command name may hold spaces: the fields that follow come after ')'.
  auto p = text.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream fields(text.substr(p + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) {
      stime = std::atof(f.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of this process and the given ones together.
inline double cpu_seconds(const std::vector<pid_t>& others) {
  double t = cpu_seconds_of(0);
  for (auto pid : others) t += cpu_seconds_of(pid);
  return t;
}

// The same from the scheduler's own accounting, in nanoseconds summed over
// the threads alive now (/proc/PID/task/*/schedstat): precise enough for a
// transfer of a tenth of a second, where clock ticks are 10 ms apart.
// Threads that ended are not counted: use it on processes whose threads
// outlive the measurement (a runtime's pool).
inline double thread_cpu_seconds_of(pid_t pid) {
  const fs::path tasks = pid == 0 ? fs::path("/proc/self/task") : fs::path("/proc/" + std::to_string(pid) + "/task");
  std::error_code ec;
  double ns = 0;
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

// Descriptors a process has open.
inline std::size_t open_files(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Raises this process's descriptor limit (inherited by the children it
// starts from then on) to at least `want`, up to the hard limit; returns
// the soft limit now in force.
inline rlim_t raise_nofile(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// The programs under test; `env` in the environment points at another
// build than `built`.
inline std::string program(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

// `--threads N` for the server and the client when ORB_BENCH_THREADS asks
// for a thread count other than their default.
// `at` is where the options start (after the tool's command).
inline std::vector<std::string> with_threads(std::vector<std::string> argv, std::size_t at) {
  const char* v = std::getenv("ORB_BENCH_THREADS");
  if (v && *v) argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), {"--threads", v});
  return argv;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double load_average_1min() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

inline std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// --- The peer protocol over blocking sockets (peer.cpp has the layout).

// A connected socket to 127.0.0.1:port whose reads and writes give up after
// `io_limit`; -1 on failure.
inline int connect_loopback(std::uint16_t port, std::chrono::seconds io_limit = 30s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(io_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool read_exact(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    auto r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    auto r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Waits for the peer's ready byte on `fd`.
inline bool peer_ready(int fd) {
  char c = 0;
  return read_exact(fd, &c, 1) && c == 'R';
}

// Sends `total` bytes (repeating `chunk`) to the peer through 127.0.0.1:port
// and waits for its count; bytes per second from the first byte sent to the
// count received, or 0 when anything failed.
inline double send_through(std::uint16_t port, std::uint64_t total, const std::string& chunk) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  double rate = 0;
  if (peer_ready(fd)) {
    unsigned char head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(total >> (8 * i));
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = write_all(fd, head, 8);
    for (std::uint64_t done = 0; ok && done < total;) {
      auto n = std::min<std::uint64_t>(chunk.size(), total - done);
      ok = write_all(fd, chunk.data(), n);
      done += n;
    }
    unsigned char back[8];
    if (ok && read_exact(fd, back, 8) && std::memcmp(back, head, 8) == 0) {
      rate = static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  ::close(fd);
  return rate;
}

// Asks the peer through 127.0.0.1:port for `total` bytes and reads them;
// bytes per second from the request sent to the last byte received, or 0
// when anything failed.
inline double receive_through(std::uint16_t port, std::uint64_t total) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  double rate = 0;
  if (peer_ready(fd)) {
    const std::uint64_t ask = total | 1ull << 63;
    unsigned char head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(ask >> (8 * i));
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = write_all(fd, head, 8);
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    while (ok && got < total) {
      auto r = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), total - got));
      ok = r > 0;
      if (ok) got += static_cast<std::uint64_t>(r);
    }
    if (ok) rate = static_cast<double>(total) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(fd);
  return rate;
}

// The peer started in `dir`, with the ports it announced.
struct Peer {
  std::unique_ptr<Process> proc;
  std::uint16_t sink = 0, yamux = 0, tls_yamux = 0;

  static Peer start(const std::string& binary, const fs::path& dir) {
    Peer p;
    p.proc = std::make_unique<Process>(std::vector<std::string>{binary, dir.string()}, dir / "peer.out", true);
    auto port = [&](const char* name) -> std::uint16_t {
      auto v = p.proc->wait_line(std::string(name) + " ");
      return v ? static_cast<std::uint16_t>(std::stoi(*v)) : 0;
    };
    p.sink = port("sink");
    p.yamux = port("yamux");
    p.tls_yamux = port("tls_yamux");
    return p;
  }
  bool ok() const { return sink && yamux && tls_yamux; }
};

}  // namespace orb::bench
