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
// - p30_drops_* (the run at paced_rate) and ladder_drops_* (the ladder,
//   whose last step is the first to lose): those kernel drops by the socket
//   that dropped them: _bench (the measuring socket), _serverd (its public
//   udp socket), _client_peer (orbelund-tool's sockets to the echo), _echo
//   (the local service), _other. The bench's own sockets read many
//   datagrams to a system call, so a loss pinned on them is rare and a loss
//   elsewhere is the tunnel's.
// ORB_BENCH_SERVERD and ORB_BENCH_TOOL name other builds of the two
// programs, to measure a baseline under the same conditions;
// ORB_BENCH_THREADS=N starts both with `--threads N` (leave it out for
// builds without that option). ORB_BENCH_LOG_LEVEL=debug runs both at that
// level, and the counters server_drop_logs and client_drop_logs then count
// their lines about datagrams dropped at a full queue: which side loses.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/packet.hpp"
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
namespace asio = boost::asio;

constexpr std::size_t kDatagram = 1200;

int udp_socket(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not the children's
  // The measuring side must not be what loses: past the kernel's cap where
  // this process may (SO_RCVBUFFORCE), up to it otherwise.
  int rcv = 64 << 20, snd = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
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

// The bench's own sockets take whatever is queued, many datagrams to a
// system call (recvmmsg), so a receiver that was descheduled for a moment
// catches up in a few calls instead of letting its buffer overflow: the
// kernel drops counted against the tunnel are then the tunnel's own.
class BatchReader {
 public:
  // Borrows `fd`; it stays open when this ends.
  explicit BatchReader(int fd) : sock_(io_, asio::ip::udp::v4(), fd), rx_(64, 2048) {}
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  ~BatchReader() {
    boost::system::error_code ec;
    sock_.release(ec);
  }

  // Waits up to `wait` for datagrams and takes up to 64; their number.
  std::size_t receive(std::chrono::milliseconds wait) {
    boost::system::error_code ec;
    auto n = rx_.receive(sock_, ec);
    if (n > 0 || ec) return n;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    return rx_.receive(sock_, ec);
  }
  const orb::UdpBatchReceiver& batch() const { return rx_; }
  asio::ip::udp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  orb::UdpBatchReceiver rx_;
};

// The local service: echoes every datagram until `stop`.
void echo_loop(int fd, std::atomic<bool>* stop) {
  BatchReader r(fd);
  std::vector<orb::OutDatagram> out;
  while (!*stop) {
    auto n = r.receive(std::chrono::milliseconds(200));
    out.clear();
    for (std::size_t i = 0; i < n; ++i) out.push_back({asio::buffer(r.batch().data(i)), r.batch().from(i)});
    // Whatever the socket has no room for right now goes one by one,
    // waiting for room: an echo never drops on its own side.
    auto sent = orb::send_batch(r.socket(), out).sent;
    for (std::size_t i = sent; i < out.size(); ++i) {
      auto to = *out[i].to;
      ::sendto(fd, out[i].data.data(), out[i].data.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
  }
}

// Per-socket kernel drops (/proc/net/udp: a datagram that found its
// socket's receive buffer full), by the socket's inode, so the loss of a
// run is pinned on the socket that overflowed.
struct SocketDrops {
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint64_t drops = 0;
};
using DropTable = std::map<unsigned long, SocketDrops>;

DropTable socket_drops() {
  DropTable t;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drops;
    if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >> drops))
      continue;
    auto port = [](const std::string& a) {
      auto colon = a.find(':');
      return colon == std::string::npos ? std::uint16_t{0}
                                        : static_cast<std::uint16_t>(std::stoul(a.substr(colon + 1), nullptr, 16));
    };
    t[std::stoul(inode)] = SocketDrops{port(local), port(remote), std::stoull(drops)};
  }
  return t;
}

// Kernel drops during a run, by the socket that dropped them.
struct DropShare {
  double bench = 0;   // the measuring socket (the outside peer)
  double server = 0;  // orbelund-serverd's public udp socket
  double client = 0;  // orbelund-tool's peer sockets, connected to the echo
  double echo = 0;    // the local service
  double other = 0;   // anything else on the machine
  DropShare& operator+=(const DropShare& o) {
    bench += o.bench, server += o.server, client += o.client, echo += o.echo, other += o.other;
    return *this;
  }
};

// The ports that tell the sockets apart.
struct Ports {
  std::uint16_t server = 0, echo = 0;
};

DropShare drops_between(const DropTable& before, const DropTable& after, std::uint16_t bench_port, Ports ports) {
  DropShare d;
  for (const auto& [inode, s] : after) {
    auto it = before.find(inode);
    std::uint64_t base = it == before.end() ? 0 : it->second.drops;
    if (s.drops <= base) continue;
    auto n = static_cast<double>(s.drops - base);
    if (s.local_port == bench_port)
      d.bench += n;
    else if (s.local_port == ports.server && ports.server != 0)
      d.server += n;
    else if (s.local_port == ports.echo)
      d.echo += n;
    else if (s.remote_port == ports.echo)
      d.client += n;
    else
      d.other += n;
  }
  return d;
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
  std::string d(kDatagram, 'w');
  std::uint64_t got = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    BatchReader r(fd);
    for (int i = 0; i < window; ++i) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (Clock::now() < end) {
      auto n = r.receive(100ms);
      got += n;
      // Each answer lets one more go; a timeout (a datagram lost) lets one
      // go too.
      for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(got) / elapsed;
}

struct PacedResult {
  double loss_pct = 0;
  DropShare drops;
};

// Open loop: `rate` datagrams per second, evenly, for `seconds`; the share
// of them (in percent) never answered within a second after the last, and
// the kernel drops meanwhile by socket.
PacedResult paced_loss(std::uint16_t port, double rate, double seconds, Ports ports) {
  int fd = udp_socket();
  auto before = socket_drops();
  auto to = loopback(port);
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> done{false};
  std::thread rx([&] {
    BatchReader r(fd);
    auto quiet_since = Clock::now();
    for (;;) {
      auto n = r.receive(50ms);
      if (n > 0) {
        got += n;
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
  PacedResult res;
  // Read before the socket goes: its counter goes with it.
  res.drops = drops_between(before, socket_drops(), port_of(fd), ports);
  ::close(fd);
  res.loss_pct = total == 0 ? 0 : 100.0 * static_cast<double>(total - std::min<std::uint64_t>(got, total)) / total;
  return res;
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
        const Ports ports{proxy_port, port_of(echo_fd)};
        double direct = 0, tunnel = 0, paced_rate = 0, tunnel_loss = 0, direct_loss = 0, lossless = 0;
        double per_cpu = 0, rcvbuf_drops = 0;
        DropShare p30_drops, ladder_drops;
        for (auto _ : state) {
          direct = windowed(port_of(echo_fd), window, seconds);
          double cpu0 = cpu_seconds_of(server.pid()) + cpu_seconds_of(tool.pid());
          tunnel = windowed(proxy_port, window, seconds);
          double cpu = cpu_seconds_of(server.pid()) + cpu_seconds_of(tool.pid()) - cpu0;
          per_cpu = cpu > 0 ? tunnel * seconds / cpu : 0;
          paced_rate = 0.3 * direct;
          direct_loss = paced_loss(port_of(echo_fd), paced_rate, seconds, ports).loss_pct;
          double rcvbuf0 = kernel_rcvbuf_drops();
          auto p30 = paced_loss(proxy_port, paced_rate, seconds, ports);
          tunnel_loss = p30.loss_pct;
          p30_drops += p30.drops;
          // Up to the direct rate itself, so a tunnel that loses nothing at
          // half of it still shows how far it goes.
          for (int step = 1; step <= 20; ++step) {
            double share = 0.05 * step;
            auto r = paced_loss(proxy_port, share * direct, 2, ports);
            ladder_drops += r.drops;
            if (r.loss_pct > 0) break;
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
        auto report = [&](const std::string& prefix, const DropShare& d) {
          state.counters[prefix + "_bench"] = d.bench;
          state.counters[prefix + "_serverd"] = d.server;
          state.counters[prefix + "_client_peer"] = d.client;
          state.counters[prefix + "_echo"] = d.echo;
          state.counters[prefix + "_other"] = d.other;
        };
        report("p30_drops", p30_drops);
        report("ladder_drops", ladder_drops);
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
