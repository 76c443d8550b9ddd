// yamux costs, each against a baseline from the same run (loopback TCP,
// the connector's session settings: 6 MiB stream windows):
// - BM_IdleStreams10k: 10,000 streams opened and accepted on one session
//   pair in this process and left idle; counters give the resident memory
//   before and after (and the peak) and the cost per stream pair (both
//   ends of each stream live here). Registered first so the peak is not
//   the transfers' buffers.
// - BM_TcpOneConnection vs BM_YamuxOneStream: 256 MiB one way over one TCP
//   connection, and over one yamux stream on one TCP connection.
// - BM_TcpOneConnection vs BM_Yamux64Streams: the same 256 MiB split over
//   64 streams sending at once (aggregate throughput over the one
//   connection); BM_Tcp64Connections shows 64 plain connections.
// - BM_TcpOneConnection vs BM_TlsYamuxOneStream: one yamux stream over TLS
//   over the TCP connection, the connector's default stack.
// Every transfer reports "vs_tcp", its rate over BM_TcpOneConnection's in
// this run, and "cpu_vs_tcp", the same for bytes per CPU second (steadier
// when other programs load the machine). BM_Yamux64Streams also reports
// "vs_one_stream" and "cpu_vs_one_stream" against BM_YamuxOneStream: what
// many streams cost over one on the same session code.
// Compare bytes_per_second; on a loaded machine also bytes_per_cpu_s (the
// process's user + system time, kernel TCP work included), which moves
// less with the load of other programs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <filesystem>
#include <unistd.h>

#include "core/stream.hpp"
#include "transport/pki.hpp"
#include "transport/tls_stream.hpp"
#include "transport/yamux/yamux.hpp"

namespace {

using namespace orb;
namespace yamux = orb::transport::yamux;
constexpr std::size_t kTotal = 256u << 20;

std::string payload(std::size_t n) {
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

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

yamux::Config session_config() { return yamux::connector_config(std::chrono::seconds(30), nullptr); }

// Writes `total` bytes on `a` while reading them on `b`; counts what arrived.
asio::awaitable<void> pump(StreamPtr a, StreamPtr b, std::size_t total, const std::string* chunk,
                           std::atomic<std::size_t>* received) {
  auto writer = [](StreamPtr a, std::size_t total, const std::string* chunk) -> asio::awaitable<void> {
    for (std::size_t done = 0; done < total;) {
      std::size_t n = std::min(chunk->size(), total - done);
      if ((co_await a->write(asio::buffer(chunk->data(), n))).err) co_return;
      done += n;
    }
  };
  auto t = spawn(a->get_executor(), Context::background(), writer(a, total, chunk));
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto r = co_await b->read_some(asio::buffer(buf));
    if (r.err) break;
    got += r.n;
  }
  *received += got;
  co_await t.wait();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// A connected TCP pair on loopback.
std::pair<StreamPtr, StreamPtr> tcp_pair(Runtime& rt) {
  auto l = *TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  std::pair<StreamPtr, StreamPtr> out;
  auto body = [](TcpListener* l, std::pair<StreamPtr, StreamPtr>* out) -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", l->port());
    auto s = co_await l->accept();
    if (c && s) *out = {*c, *s};
  };
  spawn(rt.executor(), Context::background(), body(l.get(), &out)).wait_blocking();
  // Dropping the listener closes it (close() would post work that outlives it).
  return out;
}

// Client and server TLS configurations for "localhost" from a throw-away CA.
std::pair<transport::TLSConfig, transport::TLSConfig> tls_configs() {
  namespace fs = std::filesystem;
  namespace pki = transport::pki;
  auto dir = fs::temp_directory_path() / ("yamux_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto ca = pki::generate_ca();
  auto srv = pki::issue_server(*ca, {.dns_names = {"localhost"}});
  std::ofstream(dir / "ca.crt") << ca->cert_pem;
  (void)pki::write_pem(*srv, dir / "srv.crt", dir / "srv.key");
  auto c = transport::NewClientTLSConfig("", "", (dir / "ca.crt").string(), "localhost");
  auto s = transport::NewServerTLSConfig((dir / "srv.crt").string(), (dir / "srv.key").string(), "");
  fs::remove_all(dir);
  if (!c || !s) {
    std::fprintf(stderr, "TLS configuration failed\n");
    std::abort();
  }
  return {*c, *s};
}

// Both handshakes over a connected pair.
std::pair<StreamPtr, StreamPtr> tls_pair(Runtime& rt, std::pair<StreamPtr, StreamPtr> tcp) {
  static const auto cfgs = tls_configs();
  std::pair<StreamPtr, StreamPtr> out;
  auto server = [](StreamPtr s, StreamPtr* out) -> asio::awaitable<void> {
    auto r = co_await transport::tls_server(Context::background(), s, cfgs.second);
    if (r) *out = *r;
  };
  auto client = [](StreamPtr c, StreamPtr* out) -> asio::awaitable<void> {
    auto r = co_await transport::tls_client(Context::background(), c, cfgs.first);
    if (r) *out = *r;
  };
  auto t = spawn(rt.executor(), Context::background(), server(tcp.second, &out.second));
  spawn(rt.executor(), Context::background(), client(tcp.first, &out.first)).wait_blocking();
  t.wait_blocking();
  if (!out.first || !out.second) {
    std::fprintf(stderr, "TLS handshake failed\n");
    std::abort();
  }
  return out;
}

double g_tcp_rate = 0, g_tcp_cpu_rate = 0;
double g_one_stream_rate = 0, g_one_stream_cpu_rate = 0;

// `n` streams (or TCP connections) sending kTotal / n bytes each at once.
void run_parallel(benchmark::State& st, int n, bool use_yamux, bool separate_tcp, bool tls = false) {
  Runtime rt(2);
  double elapsed = 0;
  const auto chunk = payload(64 * 1024);
  double cpu = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<std::pair<StreamPtr, StreamPtr>> pairs;
    std::shared_ptr<yamux::Session> client, server;
    if (use_yamux) {
      auto [c, s] = tls ? tls_pair(rt, tcp_pair(rt)) : tcp_pair(rt);
      client = yamux::Session::client(c, session_config());
      server = yamux::Session::server(s, session_config());
      auto body = [](yamux::Session* c, yamux::Session* s, int n,
                     std::vector<std::pair<StreamPtr, StreamPtr>>* pairs) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
          auto a = co_await c->open_stream(Context::background());
          auto b = co_await s->accept(Context::background());
          if (a && b) pairs->emplace_back(*a, *b);
        }
      };
      spawn(rt.executor(), Context::background(), body(client.get(), server.get(), n, &pairs)).wait_blocking();
    } else {
      for (int i = 0; i < (separate_tcp ? n : 1); ++i) pairs.push_back(tcp_pair(rt));
    }
    std::atomic<std::size_t> received{0};
    const double cpu0 = cpu_seconds();
    const auto t0 = SteadyClock::now();
    st.ResumeTiming();
    TaskGroup g;
    const std::size_t each = kTotal / pairs.size();
    for (auto& [a, b] : pairs) g.add(spawn(rt.executor(), Context::background(), pump(a, b, each, &chunk, &received)));
    g.wait_blocking();
    st.PauseTiming();
    elapsed += std::chrono::duration<double>(SteadyClock::now() - t0).count();
    cpu += cpu_seconds() - cpu0;
    if (received != each * pairs.size()) st.SkipWithError("transfer failed");
    for (auto& [a, b] : pairs) {
      a->close();
      b->close();
    }
    if (client) client->close();
    if (server) server->close();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
  st.counters["bytes_per_cpu_s"] = static_cast<double>(st.iterations() * kTotal) / cpu;
  const double rate = static_cast<double>(st.iterations() * kTotal) / elapsed;
  const double cpu_rate = static_cast<double>(st.iterations() * kTotal) / cpu;
  if (!use_yamux && !separate_tcp) {
    g_tcp_rate = rate;
    g_tcp_cpu_rate = cpu_rate;
  }
  if (g_tcp_rate > 0) st.counters["vs_tcp"] = rate / g_tcp_rate;
  if (g_tcp_cpu_rate > 0) st.counters["cpu_vs_tcp"] = cpu_rate / g_tcp_cpu_rate;
  if (use_yamux && !tls && n == 1) {
    g_one_stream_rate = rate;
    g_one_stream_cpu_rate = cpu_rate;
  } else if (use_yamux && !tls && g_one_stream_rate > 0) {
    st.counters["vs_one_stream"] = rate / g_one_stream_rate;
    st.counters["cpu_vs_one_stream"] = cpu_rate / g_one_stream_cpu_rate;
  }
}

void BM_IdleStreams10k(benchmark::State& st) {
  constexpr int kStreams = 10000;
  Runtime rt(2);
  for (auto _ : st) {
    auto [c, s] = tcp_pair(rt);
    auto client = yamux::Session::client(c, session_config());
    auto server = yamux::Session::server(s, session_config());
    const auto before = rss_kib();
    std::vector<StreamPtr> opened, accepted;
    opened.reserve(kStreams);
    accepted.reserve(kStreams);
    auto acceptor = [](yamux::Session* s, std::vector<StreamPtr>* out) -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto b = co_await s->accept(Context::background());
        if (!b) co_return;
        out->push_back(*b);
      }
    };
    auto opener = [](yamux::Session* c, std::vector<StreamPtr>* out) -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto a = co_await c->open_stream(Context::background());
        if (!a) co_return;
        out->push_back(*a);
      }
    };
    auto ta = spawn(rt.executor(), Context::background(), acceptor(server.get(), &accepted));
    spawn(rt.executor(), Context::background(), opener(client.get(), &opened)).wait_blocking();
    ta.wait_blocking();
    // Let the acknowledgements and window updates settle.
    for (int i = 0; i < 200 && client->num_streams() != kStreams; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto after = rss_kib();
    if (opened.size() != kStreams || accepted.size() != kStreams) st.SkipWithError("streams missing");
    st.counters["rss_before_KiB"] = static_cast<double>(before.first);
    st.counters["rss_after_KiB"] = static_cast<double>(after.first);
    st.counters["peak_rss_before_KiB"] = static_cast<double>(before.second);
    st.counters["peak_rss_after_KiB"] = static_cast<double>(after.second);
    st.counters["bytes_per_stream_pair"] = static_cast<double>(after.first - before.first) * 1024.0 / kStreams;
    opened.clear();
    accepted.clear();
    client->close();
    server->close();
  }
}
BENCHMARK(BM_IdleStreams10k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TcpOneConnection(benchmark::State& st) { run_parallel(st, 1, false, false); }
BENCHMARK(BM_TcpOneConnection)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_YamuxOneStream(benchmark::State& st) { run_parallel(st, 1, true, false); }
BENCHMARK(BM_YamuxOneStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TlsYamuxOneStream(benchmark::State& st) { run_parallel(st, 1, true, false, true); }
BENCHMARK(BM_TlsYamuxOneStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Tcp64Connections(benchmark::State& st) { run_parallel(st, 64, false, true); }
BENCHMARK(BM_Tcp64Connections)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Yamux64Streams(benchmark::State& st) { run_parallel(st, 64, true, false); }
BENCHMARK(BM_Yamux64Streams)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
