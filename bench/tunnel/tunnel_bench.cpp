// The tunnel service end to end, each side in its own process:
//
//   this process --TCP--> orbelund-serverd --TLS+yamux--> orbelund-tool run
//        --TCP--> bench_tunnel_peer (the local service)
//
// against the same data sent straight to the peer, through `ssh -R` (a
// private sshd on loopback with a generated host key and an authorized key
// in a temporary directory), and through the cheapest relay pair of the
// same shape (relay.cpp: plain TCP in, one blocking OpenSSL connection per
// stream with the same suite, plain TCP out; two processes). Figures are ratios within one run; the
// baseline and the tunnel take turns, so a change in the machine's load
// weighs on both alike. Counters are medians over the rounds.
// - BM_OneStream: 256 MiB one way over one connection per round: direct,
//   tunnel, ssh -R (MB/s), tunnel_vs_direct, tunnel_vs_ssh, and
//   tunnel_cpu_vs_direct: the same ratio for bytes per CPU second of our
//   processes (this one, the peer, the server and the client), which moves
//   less with the load of other programs. relay_vs_direct and
//   tunnel_vs_relay set the relay pair between the two: what any design of
//   this shape reaches on the machine, and how far the tunnel is from it
//   (tunnel_cpu_vs_relay for bytes per CPU second, relay_cpu_s_per_GB for
//   the two relays). direct_cpus, tunnel_cpus and relay_cpus: how many
//   CPUs each path kept busy on average (all our processes' CPU seconds
//   over the transfer's seconds); below the machine's count, the pipeline
//   waits somewhere. relay_bound_vs_direct and tunnel_bound_vs_direct: the
//   rate all the machine's CPUs would move at that path's CPU cost per
//   byte (the ends included), over the direct rate: what a design of the
//   relay's shape could reach here at best, and the tunnel with no
//   waiting at all. Beside it the CPU seconds per GB
//   the tunnel cost in each process: server_cpu_s_per_GB,
//   client_cpu_s_per_GB, ends_cpu_s_per_GB (this process and the peer),
//   and direct_cpu_s_per_GB for the whole direct copy. Two CPUs cannot
//   move more than 2 / (sum of the tunnel's figures) GB/s.
// - BM_OneStreamDown: the same the other way, the peer sending and this
//   process reading (the service's answer to a download). The server's
//   yamux window limits this direction; ORB_BENCH_SERVER_WINDOW sets it
//   (transport.tcpMuxMaxStreamWindow) to compare windows run against run.
// - BM_HttpLoad: wrk (32 connections) through an http proxy on the
//   server's shared http port and straight at the same local service:
//   requests/s, p99 latency (ms), errors.
// - BM_HeldConnections/N: N user connections through one tcp proxy, each
//   joined end to end and then left idle; the memory (RSS and PSS) the
//   client process gained per connection, and the server's for comparison.
//   The connections carry nothing, so there are no buffers in flight.
// Counter "load1" is the 1-minute load average when the benchmark ended.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdio.h>

#include <array>
#include <optional>
#include <regex>

#include "bench_process.hpp"
#include "common/wrk.hpp"
#include "http/server.hpp"
#include "support/ports.hpp"

namespace {

using namespace orb::bench;
constexpr const char* kToken = "bench-token-5d0c9a";
constexpr std::uint64_t kStreamBytes = 256ull << 20;
constexpr int kStreamRounds = 5;
constexpr int kHttpRounds = 3;
constexpr const char* kHost = "bench.example.test";

std::uint16_t free_port() { return orb::test::port_below_ephemeral(22000, 8000); }

// A private sshd and an `ssh -R` client forwarding `remote_port` (on the
// sshd side) to the peer's sink.
struct SshForward {
  std::unique_ptr<Process> sshd, ssh;
  std::uint16_t remote_port = 0;
  std::string error;

  static std::unique_ptr<SshForward> start(const fs::path& dir, std::uint16_t sink) {
    auto f = std::make_unique<SshForward>();
    if (!fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
      f->error = "openssh-server/openssh-client missing";
      return f;
    }
    const auto d = dir / "ssh";
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
    run_command("ssh-keygen -q -t ed25519 -N '' -f " + (d / "host_key").string() + " 2>&1");
    run_command("ssh-keygen -q -t ed25519 -N '' -f " + (d / "id").string() + " 2>&1");
    fs::copy_file(d / "id.pub", d / "authorized_keys");
    // sshd refuses to start without its privilege-separation directory.
    std::error_code ec;
    if (::geteuid() == 0) fs::create_directories("/run/sshd", ec);
    const auto port = free_port();
    std::ofstream(d / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host_key").string()
                                     << "\nAuthorizedKeysFile " << (d / "authorized_keys").string() << "\nPidFile "
                                     << (d / "sshd.pid").string()
                                     << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                        "AllowTcpForwarding yes\nGatewayPorts no\nLogLevel ERROR\n";
    f->sshd = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()}, d / "sshd.out");
    // Wait until it accepts.
    for (int i = 0; i < 500; ++i) {
      int fd = connect_loopback(port, 5s);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    const auto* pw = ::getpwuid(::geteuid());
    f->remote_port = free_port();
    f->ssh = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/ssh", "-N", "-F", "/dev/null", "-i", (d / "id").string(), "-p",
                                 std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
                                 "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                 "-o", "LogLevel=ERROR", "-R",
                                 "127.0.0.1:" + std::to_string(f->remote_port) + ":127.0.0.1:" + std::to_string(sink),
                                 std::string(pw ? pw->pw_name : "root") + "@127.0.0.1"},
        d / "ssh.out");
    for (int i = 0; i < 300; ++i) {
      int fd = connect_loopback(f->remote_port, 5s);
      if (fd >= 0) {
        bool ok = peer_ready(fd);
        ::close(fd);
        if (ok) return f;
      }
      std::this_thread::sleep_for(100ms);
    }
    f->error = "ssh -R did not come up: " + f->sshd->text() + f->ssh->text();
    return f;
  }
};

// The server's [transport] table when ORB_BENCH_SERVER_WINDOW asks for a
// window other than its default.
std::string server_window() {
  const char* v = std::getenv("ORB_BENCH_SERVER_WINDOW");
  if (!v || !*v) return "";
  return "[transport]\ntcpMuxMaxStreamWindow = " + std::to_string(std::atoll(v)) + "\n";
}

// Everything the benchmarks share, started once.
struct World {
  fs::path dir;
  Peer peer;
  std::unique_ptr<orb::http::HttpServer> web;
  std::unique_ptr<Process> server, client, relay_out, relay_in;
  std::uint16_t server_port = 0, remote_port = 0, vhost_port = 0, relay_port = 0;
  std::unique_ptr<SshForward> ssh;
  std::string error;

  World() {
    dir = fs::temp_directory_path() / ("tunnel_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    peer = Peer::start(ORB_BENCH_PEER, dir);
    if (!peer.ok()) {
      error = "peer did not start: " + peer.proc->text();
      return;
    }
    // The relay pair uses the peer's certificate and CA.
    relay_out = std::make_unique<Process>(
        std::vector<std::string>{program("ORB_BENCH_RELAY", ORB_BENCH_RELAY), "out", dir.string(), std::to_string(peer.sink)},
        dir / "relay_out.out", true);
    auto out_port = relay_out->wait_line("relay ");
    if (out_port) {
      relay_in = std::make_unique<Process>(
          std::vector<std::string>{program("ORB_BENCH_RELAY", ORB_BENCH_RELAY), "in", dir.string(), *out_port},
          dir / "relay_in.out", true);
      if (auto v = relay_in->wait_line("relay ")) relay_port = static_cast<std::uint16_t>(std::stoi(*v));
    }
    if (!relay_port) {
      error = "relay pair did not start: " + relay_out->text() + (relay_in ? relay_in->text() : "");
      return;
    }
    auto web_server = orb::http::HttpServer::start(
        {.threads = 2}, [](const orb::http::ServerRequest&) { return orb::http::ServerResponse::text(200, std::string(128, 'x')); });
    if (!web_server) {
      error = "web service did not start";
      return;
    }
    web = std::move(*web_server);
    server_port = free_port();
    remote_port = free_port();
    vhost_port = free_port();
    std::ofstream(dir / "serverd.toml") << "bindAddr = \"127.0.0.1\"\nbindPort = " << server_port
                                        << "\nproxyBindAddr = \"127.0.0.1\"\nallowPorts = [\"" << remote_port
                                        << "\"]\nvhostHTTPPort = " << vhost_port << "\n" << server_window()
                                        << "[auth]\ntoken = \"" << kToken
                                        << "\"\n[log]\nlevel = \"warn\"\nto = \"serverd.log\"\n";
    server = std::make_unique<Process>(
        with_threads({program("ORB_BENCH_SERVERD", ORB_BENCH_SERVERD), "--config", (dir / "serverd.toml").string()}, 1), dir / "serverd.out");
    if (!server->wait_line("orbelund-serverd: listening on port ")) {
      error = "server did not start: " + server->text();
      return;
    }
    std::ofstream(dir / "client.toml") << "serverAddr = \"127.0.0.1\"\nserverPort = " << server_port
                                       << "\nloginFailExit = false\n[auth]\ntoken = \"" << kToken
                                       << "\"\n[transport.tls]\ntrustedCaFile = \"" << (dir / "state" / "ca.crt").string()
                                       << "\"\nserverName = \"localhost\"\n[log]\nlevel = \"warn\"\n\n"
                                       << "[[proxies]]\nname = \"sink\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = "
                                       << peer.sink << "\nremotePort = " << remote_port << "\n\n"
                                       << "[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\nlocalPort = "
                                       << web->port() << "\ncustomDomains = [\"" << kHost << "\"]\n";
    client = std::make_unique<Process>(with_threads({program("ORB_BENCH_TOOL", ORB_BENCH_TOOL), "run", (dir / "client.toml").string()}, 2),
                                       dir / "client.out");
    if (!client->wait_line("proxy sink: ") || !client->wait_line("-> running, remote :" + std::to_string(remote_port)) ||
        !client->wait_line("proxy web: ")) {
      error = "client did not start its proxies: " + client->text();
      return;
    }
    for (int i = 0; i < 600 && client->text().find("proxy web: wait start -> running") == std::string::npos &&
                    !std::regex_search(client->text(), std::regex("proxy web: [^\n]*-> running"));
         ++i)
      std::this_thread::sleep_for(50ms);
  }
  ~World() {
    ssh.reset();
    client.reset();
    server.reset();
    relay_in.reset();
    relay_out.reset();
    if (web) web->stop();
    peer.proc.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  SshForward* ssh_forward() {
    if (!ssh) ssh = SshForward::start(dir, peer.sink);
    return ssh->error.empty() ? ssh.get() : nullptr;
  }
};

std::unique_ptr<World> g_world;

World* world(benchmark::State& st) {
  if (!g_world) g_world = std::make_unique<World>();
  if (!g_world->error.empty()) {
    st.SkipWithError(g_world->error.c_str());
    return nullptr;
  }
  return g_world.get();
}

// One connection at a time, `down` for the peer sending.
void one_stream(benchmark::State& st, bool down) {
  World* w = world(st);
  if (!w) return;
  SshForward* ssh = w->ssh_forward();
  const auto chunk = random_bytes(256 * 1024);
  std::vector<double> direct, tunnel, via_ssh, vs_direct, vs_ssh, cpu_vs_direct;
  std::vector<double> server_cpu, client_cpu, ends_cpu, direct_cpu;
  std::vector<double> relayed, relay_vs_direct, tunnel_vs_relay, relay_cpu, cpu_vs_relay;
  std::vector<double> direct_cpus, tunnel_cpus, relay_cpus, relay_bound, tunnel_bound;
  const double cpus = std::max(1u, std::thread::hardware_concurrency());
  // The CPU time of every process of ours a transfer goes through (this
  // one, the peer, the server, the client and the two relays; those in the
  // middle idle in the transfers that do not pass them).
  const std::vector<pid_t> ours = {w->peer.proc->pid(), w->server->pid(), w->client->pid(), w->relay_in->pid(),
                                   w->relay_out->pid()};
  const auto relays_cpu = [w] { return cpu_seconds_of(w->relay_in->pid()) + cpu_seconds_of(w->relay_out->pid()); };
  const double gb = static_cast<double>(kStreamBytes) / 1e9;
  for (auto _ : st) {
    for (int r = 0; r < kStreamRounds; ++r) {
      // Rotating order: each path goes first, second, third and last in turn.
      double rates[4] = {0, 0, 0, 0};
      double cpu[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        int which = (r + k) % 4;
        const double cpu0 = cpu_seconds(ours);
        const double server0 = cpu_seconds_of(w->server->pid()), client0 = cpu_seconds_of(w->client->pid());
        const double relay0 = relays_cpu();
        auto transfer = [&](std::uint16_t port) {
          return down ? receive_through(port, kStreamBytes) : send_through(port, kStreamBytes, chunk);
        };
        if (which == 0) rates[0] = transfer(w->peer.sink);
        if (which == 1) rates[1] = transfer(w->remote_port);
        if (which == 2 && ssh) rates[2] = transfer(ssh->remote_port);
        if (which == 3) rates[3] = transfer(w->relay_port);
        if (which != 2) cpu[which] = std::max(cpu_seconds(ours) - cpu0, 1e-3);
        if (which == 3) relay_cpu.push_back((relays_cpu() - relay0) / gb);
        if (which == 1) {
          const double server = cpu_seconds_of(w->server->pid()) - server0;
          const double client = cpu_seconds_of(w->client->pid()) - client0;
          server_cpu.push_back(server / gb);
          client_cpu.push_back(client / gb);
          ends_cpu.push_back((cpu[1] - server - client) / gb);
        }
        if (which == 0) direct_cpu.push_back(cpu[0] / gb);
      }
      if (rates[0] <= 0 || rates[1] <= 0 || (ssh && rates[2] <= 0) || rates[3] <= 0) {
        st.SkipWithError("a transfer failed");
        return;
      }
      direct.push_back(rates[0] / 1e6);
      tunnel.push_back(rates[1] / 1e6);
      vs_direct.push_back(rates[1] / rates[0]);
      cpu_vs_direct.push_back(cpu[0] / cpu[1]);  // bytes per CPU second, tunnel over direct
      relayed.push_back(rates[3] / 1e6);
      relay_vs_direct.push_back(rates[3] / rates[0]);
      tunnel_vs_relay.push_back(rates[1] / rates[3]);
      cpu_vs_relay.push_back(cpu[3] / cpu[1]);
      // CPUs kept busy on average: CPU seconds over the transfer's seconds.
      const double bytes = static_cast<double>(kStreamBytes);
      direct_cpus.push_back(cpu[0] * rates[0] / bytes);
      tunnel_cpus.push_back(cpu[1] * rates[1] / bytes);
      relay_cpus.push_back(cpu[3] * rates[3] / bytes);
      // The rate every CPU busy at a path's cost per byte would give, over
      // the direct rate: the ceiling of a design of that shape here.
      relay_bound.push_back(cpus * bytes / cpu[3] / rates[0]);
      tunnel_bound.push_back(cpus * bytes / cpu[1] / rates[0]);
      if (ssh) {
        via_ssh.push_back(rates[2] / 1e6);
        vs_ssh.push_back(rates[1] / rates[2]);
      }
    }
  }
  st.counters["direct_MBps"] = median(direct);
  st.counters["tunnel_MBps"] = median(tunnel);
  st.counters["tunnel_vs_direct"] = median(vs_direct);
  st.counters["tunnel_cpu_vs_direct"] = median(cpu_vs_direct);
  st.counters["server_cpu_s_per_GB"] = median(server_cpu);
  st.counters["client_cpu_s_per_GB"] = median(client_cpu);
  st.counters["ends_cpu_s_per_GB"] = median(ends_cpu);
  st.counters["direct_cpu_s_per_GB"] = median(direct_cpu);
  st.counters["relay_MBps"] = median(relayed);
  st.counters["relay_vs_direct"] = median(relay_vs_direct);
  st.counters["tunnel_vs_relay"] = median(tunnel_vs_relay);
  st.counters["tunnel_cpu_vs_relay"] = median(cpu_vs_relay);
  st.counters["relay_cpu_s_per_GB"] = median(relay_cpu);
  st.counters["direct_cpus"] = median(direct_cpus);
  st.counters["tunnel_cpus"] = median(tunnel_cpus);
  st.counters["relay_cpus"] = median(relay_cpus);
  st.counters["relay_bound_vs_direct"] = median(relay_bound);
  st.counters["tunnel_bound_vs_direct"] = median(tunnel_bound);
  if (ssh) {
    st.counters["ssh_MBps"] = median(via_ssh);
    st.counters["tunnel_vs_ssh"] = median(vs_ssh);
  } else {
    std::fprintf(stderr, "ssh -R left out: %s\n", w->ssh ? w->ssh->error.c_str() : "");
  }
  st.counters["load1"] = load_average_1min();
}
void BM_OneStream(benchmark::State& st) { one_stream(st, false); }
void BM_OneStreamDown(benchmark::State& st) { one_stream(st, true); }
BENCHMARK(BM_OneStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OneStreamDown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HttpLoad(benchmark::State& st) {
  World* w = world(st);
  if (!w) return;
  const int connections = static_cast<int>(st.range(0)), seconds = 3;
  std::vector<double> direct_rps, tunnel_rps, direct_p99, tunnel_p99;
  double direct_errors = 0, tunnel_errors = 0, worst_tunnel_p99 = 0;
  for (auto _ : st) {
    for (int r = 0; r < kHttpRounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        bool tunnel = (r + k) % 2 == 1;
        auto port = tunnel ? w->vhost_port : w->web->port();
        auto l = wrk("http://127.0.0.1:" + std::to_string(port) + "/", seconds, connections, kHost);
        if (!l.ok) {
          st.SkipWithError("wrk gave no figures");
          return;
        }
        (tunnel ? tunnel_rps : direct_rps).push_back(l.rps);
        (tunnel ? tunnel_p99 : direct_p99).push_back(l.p99_ms);
        (tunnel ? tunnel_errors : direct_errors) += l.errors;
        if (tunnel) worst_tunnel_p99 = std::max(worst_tunnel_p99, l.p99_ms);
      }
    }
  }
  st.counters["direct_rps"] = median(direct_rps);
  st.counters["direct_p99_ms"] = median(direct_p99);
  st.counters["direct_errors"] = direct_errors;
  st.counters["tunnel_rps"] = median(tunnel_rps);
  st.counters["tunnel_p99_ms"] = median(tunnel_p99);
  st.counters["tunnel_worst_p99_ms"] = worst_tunnel_p99;
  st.counters["tunnel_errors"] = tunnel_errors;
  st.counters["tunnel_vs_direct"] = median(tunnel_rps) / median(direct_rps);
  st.counters["load1"] = load_average_1min();
}
BENCHMARK(BM_HttpLoad)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HeldConnections(benchmark::State& st) {
  World* w = world(st);
  if (!w) return;
  const auto n = static_cast<std::size_t>(st.range(0));
  if (raise_nofile(n + 512) < n + 512) {
    st.SkipWithError("descriptor limit too low");
    return;
  }
  // Connections opened at once; ORB_BENCH_HOLD_BATCH=1 opens them one by
  // one (for builds that cannot take a burst).
  const char* batch_env = std::getenv("ORB_BENCH_HOLD_BATCH");
  const std::size_t kBatch = batch_env && std::atoi(batch_env) > 0 ? static_cast<std::size_t>(std::atoi(batch_env)) : 250;
  for (auto _ : st) {
    const auto client0 = memory_of(w->client->pid()), server0 = memory_of(w->server->pid());
    std::vector<int> fds;
    fds.reserve(n);
    std::size_t failed = 0;
    // In batches: connect a batch, then wait for each one's ready byte, which
    // comes once the server, the client and the service have joined it.
    while (fds.size() < n && failed == 0) {
      const std::size_t first = fds.size(), count = std::min(kBatch, n - first);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = connect_loopback(w->remote_port, 60s);
        if (fd < 0) {
          ++failed;
          break;
        }
        fds.push_back(fd);
      }
      for (std::size_t i = first; i < fds.size(); ++i)
        if (!peer_ready(fds[i])) ++failed;
    }
    const auto client1 = memory_of(w->client->pid()), server1 = memory_of(w->server->pid());
    const auto open_before = open_files(w->client->pid());
    for (int fd : fds) ::close(fd);
    // What the client keeps once every connection has ended.
    for (int i = 0; i < 600 && static_cast<long>(open_files(w->client->pid())) >
                                static_cast<long>(open_before) - static_cast<long>(n) + 16; ++i)
      std::this_thread::sleep_for(50ms);
    st.counters["client_rss_after_close_KiB"] = static_cast<double>(memory_of(w->client->pid()).rss_kib);
    if (failed) {
      auto tail = [](std::string t) { return t.size() > 3000 ? t.substr(t.size() - 3000) : t; };
      std::fprintf(stderr, "client:\n%s\nserver:\n%s\n", tail(w->client->text()).c_str(),
                   tail(slurp(w->dir / "serverd.log")).c_str());
      st.SkipWithError(("connections failed: " + std::to_string(failed) + " after " + std::to_string(fds.size())).c_str());
      return;
    }
    const double per = 1024.0 / static_cast<double>(n);
    st.counters["client_rss_before_KiB"] = static_cast<double>(client0.rss_kib);
    st.counters["client_rss_after_KiB"] = static_cast<double>(client1.rss_kib);
    st.counters["client_rss_per_conn_B"] = static_cast<double>(client1.rss_kib - client0.rss_kib) * per;
    st.counters["client_pss_per_conn_B"] = static_cast<double>(client1.pss_kib - client0.pss_kib) * per;
    st.counters["server_rss_per_conn_B"] = static_cast<double>(server1.rss_kib - server0.rss_kib) * per;
  }
  st.counters["load1"] = load_average_1min();
}
BENCHMARK(BM_HeldConnections)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any child starts, so the client and the server inherit it.
  orb::bench::raise_nofile(20000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_world.reset();
  benchmark::Shutdown();
  return 0;
}
