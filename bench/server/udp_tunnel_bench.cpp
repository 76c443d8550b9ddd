// UDP through the tunnel against UDP sent directly, in one run: an outside
// peer -> orbelund-serverd's udp port -> orbelund-tool run (TLS + yamux,
// as the client's defaults) -> a local UDP echo and back, next to the same
// peer talking to the same echo directly on loopback. 1,200-byte datagrams.
//
// Counters:
// - direct_dps, tunnel_dps: echoed datagrams per second with a window of
//   `window` datagrams in flight (each answer lets the next one go), and
//   tunnel_ratio = tunnel_dps / direct_dps.
// - paced_rate: 30% of direct_dps; at that offered rate (sent evenly for
//   `seconds`), the loss in percent of the tunnel (paced_tunnel_loss_pct)
//   and of the direct path (paced_direct_loss_pct).
// - max_lossless_dps: the highest of a ladder of paced rates (5%, 10%, ...
//   100% of direct_dps, 2 s each; it stops at the first rate with a loss)
//   at which the tunnel lost nothing, and
//   max_lossless_share = max_lossless_dps / direct_dps. With a window of 64
//   the tunnel's windowed figure is bound by its latency on a busy machine;
//   the paced ladder shows what it carries.
// - tunnel_per_cpu_s: echoed datagrams of the windowed tunnel run per
//   CPU-second spent by orbelund-serverd and orbelund-tool together. It
//   holds steady when other work shares the machine, where the rates do
//   not.
// - paced_kernel_rcvbuf_drops: datagrams the kernel dropped at a full
//   receive buffer (anywhere on the machine) during the paced tunnel runs:
//   losses that no queue of the programs saw.
// ORB_BENCH_SERVERD and ORB_BENCH_TOOL name other builds of the two
// programs, to measure a baseline under the same conditions;
// ORB_BENCH_THREADS=N starts both with `--threads N` (leave it out for
// builds without that option). ORB_BENCH_LOG_LEVEL=debug runs both at that
// level, and the counters server_drop_logs and client_drop_logs then count
// their lines about datagrams dropped at a full queue: which side loses.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "tunnel/bench_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orb::bench::cpu_seconds_of;
using orb::bench::Process;
using orb::bench::program;
using orb::bench::with_threads;
using namespace std::chrono_literals;

constexpr std::size_t kDatagram = 1200;

int udp_socket(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not the children's
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// This bench's own range (docs/architecture.md), below the kernel's
// outgoing ports.
std::uint16_t free_port() { return orb::test::port_below_ephemeral(30000, 1000); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The local service: echoes every datagram until the socket is shut down.
void echo_loop(int fd, std::atomic<bool>* stop) {
  std::string buf(65536, '\0');
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!*stop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The log level of both programs: "warn" unless ORB_BENCH_LOG_LEVEL asks.
std::string log_level() {
  const char* v = std::getenv("ORB_BENCH_LOG_LEVEL");
  return v && *v ? v : "warn";
}

std::size_t drop_lines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("is full; ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Datagrams the kernel dropped for want of room in a receive buffer, on
// the whole machine (/proc/net/snmp, Udp: RcvbufErrors).
double kernel_rcvbuf_drops() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names)) {
    if (!names.starts_with("Udp:")) continue;
    std::getline(in, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stod(value);
  }
  return 0;
}

// Closed loop: `window` datagrams in flight for `seconds`; answers per second.
double windowed(std::uint16_t port, int window, double seconds) {
  int fd = udp_socket();
  auto to = loopback(port);
  timeval tv{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string d(kDatagram, 'w');
  char buf[2048];
  for (int i = 0; i < window; ++i) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::uint64_t got = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ++got;
    }
    // An answer, or a timeout (a datagram lost): either way one more goes.
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(got) / elapsed;
}

// Open loop: `rate` datagrams per second, evenly, for `seconds`; the share
// of them (in percent) never answered within a second after the last.
double paced_loss(std::uint16_t port, double rate, double seconds) {
  int fd = udp_socket();
  auto to = loopback(port);
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread rx([&] {
    char buf[2048];
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto quiet_since = Clock::now();
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ++got;
        quiet_since = Clock::now();
      } else if (done && Clock::now() - quiet_since > 1s) {
        break;
      }
    }
  });
  std::string d(kDatagram, 'p');
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < total; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    while (Clock::now() < due) {
      if (due - Clock::now() > 200us) std::this_thread::sleep_for(100us);
    }
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  done = true;
  rx.join();
  ::close(fd);
  return total == 0 ? 0 : 100.0 * static_cast<double>(total - std::min<std::uint64_t>(got, total)) / total;
}

void BM_UdpThroughTunnel(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const double seconds = 3;
  auto dir = fs::temp_directory_path() / ("udp_tunnel_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  std::atomic<bool> stop{false};
  int echo_fd = udp_socket();
  std::thread echo(echo_loop, echo_fd, &stop);
  auto server_port = free_port(), proxy_port = free_port();
  std::ofstream(dir / "serverd.toml") << "bindAddr = \"127.0.0.1\"\nbindPort = " << server_port
                                       << "\nproxyBindAddr = \"127.0.0.1\"\nallowPorts = [\"" << proxy_port
                                       << "\"]\n[auth]\ntoken = \"bench\"\n[log]\nlevel = \"" << log_level() << "\"\n";
  std::ofstream(dir / "client.toml") << "serverAddr = \"127.0.0.1\"\nserverPort = " << server_port
                                      << "\n[auth]\ntoken = \"bench\"\n[transport.tls]\ntrustedCaFile = \""
                                      << (dir / "state" / "ca.crt").string()
                                      << "\"\nserverName = \"localhost\"\n[log]\nlevel = \"" << log_level() << "\"\n"
                                      << "[[proxies]]\nname = \"echo\"\ntype = \"udp\"\nlocalIP = \"127.0.0.1\"\n"
                                      << "localPort = " << port_of(echo_fd) << "\nremotePort = " << proxy_port
                                      << "\n";
  {
    Process server(with_threads({program("ORB_BENCH_SERVERD", ORB_SERVERD_PATH), "--config", (dir / "serverd.toml").string()}, 1),
                   dir / "serverd.out");
    if (!server.wait_line("listening on port ")) {
      state.SkipWithError("orbelund-serverd did not start");
    } else {
      Process tool(with_threads({program("ORB_BENCH_TOOL", ORB_TOOL_PATH), "run", (dir / "client.toml").string()}, 2),
                   dir / "tool.out");
      if (!tool.wait_line("-> running, remote :")) {
        state.SkipWithError("the udp proxy did not start");
      } else {
        // The first datagrams open the work connection.
        windowed(proxy_port, 1, 1);
        double direct = 0, tunnel = 0, paced_rate = 0, tunnel_loss = 0, direct_loss = 0, lossless = 0;
        double per_cpu = 0, rcvbuf_drops = 0;
        for (auto _ : state) {
          direct = windowed(port_of(echo_fd), window, seconds);
          double cpu0 = cpu_seconds_of(server.pid()) + cpu_seconds_of(tool.pid());
          tunnel = windowed(proxy_port, window, seconds);
          double cpu = cpu_seconds_of(server.pid()) + cpu_seconds_of(tool.pid()) - cpu0;
          per_cpu = cpu > 0 ? tunnel * seconds / cpu : 0;
          paced_rate = 0.3 * direct;
          direct_loss = paced_loss(port_of(echo_fd), paced_rate, seconds);
          double rcvbuf0 = kernel_rcvbuf_drops();
          tunnel_loss = paced_loss(proxy_port, paced_rate, seconds);
          // Up to the direct rate itself, so a tunnel that loses nothing at
          // half of it still shows how far it goes.
          for (int step = 1; step <= 20; ++step) {
            double share = 0.05 * step;
            if (paced_loss(proxy_port, share * direct, 2) > 0) break;
            lossless = share * direct;
          }
          rcvbuf_drops = kernel_rcvbuf_drops() - rcvbuf0;
        }
        state.counters["direct_dps"] = direct;
        state.counters["tunnel_dps"] = tunnel;
        state.counters["tunnel_ratio"] = direct > 0 ? tunnel / direct : 0;
        state.counters["tunnel_per_cpu_s"] = per_cpu;
        state.counters["paced_rate"] = paced_rate;
        state.counters["paced_direct_loss_pct"] = direct_loss;
        state.counters["paced_tunnel_loss_pct"] = tunnel_loss;
        state.counters["max_lossless_dps"] = lossless;
        state.counters["max_lossless_share"] = direct > 0 ? lossless / direct : 0;
        state.counters["paced_kernel_rcvbuf_drops"] = rcvbuf_drops;
        if (log_level() != "warn") {
          state.counters["server_drop_logs"] = static_cast<double>(drop_lines(server.text()));
          state.counters["client_drop_logs"] = static_cast<double>(drop_lines(tool.text()));
        }
      }
    }
  }
  stop = true;
  echo.join();
  ::close(echo_fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_UdpThroughTunnel)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
