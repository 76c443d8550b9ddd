// Stream throughput of the stcp visitor path against a direct loopback copy,
// in one run:
// - BM_DirectCopy: 32 MiB written over loopback TCP to a sink service that
//   answers one byte once it has read everything.
// - BM_StcpVisitor: the same through a visitor's local port: visitor client
//   -> server -> proxy client -> the sink (server and both clients in this
//   process, TCP with yamux on loopback, no TLS, no stream layers).
// - BM_TcpProxy: the same through a plain tcp proxy of the same proxy
//   client (server port -> proxy client -> the sink), which shows what the
//   tunnel itself costs without the visitor's second leg.
// - BM_RelayChain: the ceiling of any design with the stcp path's shape:
//   the same four loopback TCP hops (app -> visitor side -> server -> proxy
//   side -> sink) through the cheapest relays there are, plain read/write
//   copy loops on the same runtime, no multiplexing, no messages.
// - BM_Ratios: the direct copy, the stcp path and the chain in turn, five
//   rounds of one transfer each, in one run; the medians of
//   stcp_vs_direct, chain_vs_direct and stcp_vs_chain (rates), and the same
//   three for bytes per CPU-second (*_cpu).
// Compare bytes_per_second with BM_DirectCopy. bytes_per_cpu_s is the same
// bytes per CPU-second of the whole process (every end of each path runs
// here): it holds steady when other work shares the machine, where the
// rates do not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <thread>
#include <vector>

#include "client/service.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "server/server.hpp"
#include "tunnel/bench_process.hpp"

namespace {

using namespace orb;
using namespace std::chrono_literals;
using orb::bench::median;
constexpr std::size_t kTotal = 32u << 20;
constexpr const char* kToken = "bench-token";

asio::awaitable<void> sink_conn(StreamPtr s) {
  std::string buf(64 * 1024, '\0');
  std::size_t got = 0;
  while (got < kTotal) {
    auto r = co_await s->read_some(asio::buffer(buf));
    got += r.n;
    if (r.err) break;
  }
  co_await s->write(asio::buffer("k", 1));
  s->close();
}
asio::awaitable<void> sink_server(std::shared_ptr<TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), sink_conn(*c));
  }
}

// One direction of a relay: read, write, until either side fails; then
// both ends close, which ends the other direction too.
asio::awaitable<void> relay_copy(StreamPtr from, StreamPtr to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto r = co_await from->read_some(asio::buffer(buf));
    if (r.n > 0) {
      auto w = co_await to->write(asio::buffer(buf.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  from->close();
  to->close();
}

asio::awaitable<void> relay_conn(StreamPtr in, std::uint16_t next) {
  auto out = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", next);
  if (!out) {
    in->close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, Context::background(), relay_copy(*out, in));
  co_await relay_copy(in, *out);
}

// A relay: every connection accepted is copied to a new one to `next`.
asio::awaitable<void> relay_server(std::shared_ptr<TcpListener> l, std::uint16_t next) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), relay_conn(*c, next));
  }
}

asio::awaitable<void> push(std::uint16_t port, const std::string* data, bool* ok) {
  auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", port);
  if (!c) co_return;
  StreamPtr s = *c;
  for (std::size_t off = 0; off < kTotal; off += data->size()) {
    if ((co_await s->write(asio::buffer(*data))).err) co_return;
  }
  char k = 0;
  auto r = co_await s->read_some(asio::buffer(&k, 1));
  *ok = !r.err && k == 'k';
  s->close();
}

bool push_blocking(Runtime& rt, std::uint16_t port, const std::string& data) {
  bool ok = false;
  spawn(rt.executor(), Context::background(), push(port, &data, &ok)).wait_blocking();
  return ok;
}

struct World {
  Runtime rt{2};
  std::shared_ptr<TcpListener> sink;
  std::shared_ptr<server::Server> srv;
  std::vector<client::ServicePtr> services;
  std::vector<std::shared_ptr<TcpListener>> relays;  // the chain, app side first
  std::uint16_t visitor_port = 0, tcp_port = 0;
  std::string data = std::string(256 * 1024, 'x');

  bool start_service(const std::string& toml) {
    auto cfg = config::ParseClientContent(toml);
    if (!cfg) {
      std::fprintf(stderr, "config: %s\n", cfg.error().message().c_str());
      return false;
    }
    client::ServiceOptions o;
    o.common = cfg->common;
    o.proxyCfgs = cfg->proxies;
    o.visitorCfgs = cfg->visitors;
    o.executor = rt.executor();
    auto s = client::Service::NewService(std::move(o));
    if (!s) return false;
    services.push_back(*s);
    spawn_result(rt.executor(), Context::background(), (*s)->Run(Context::background()));
    return true;
  }

  bool setup() {
    log::Options lo;
    lo.level = log::Level::Error;
    (void)log::init(lo);
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    if (!l) return false;
    sink = *l;
    spawn(rt.executor(), Context::background(), sink_server(sink));
    server::ServerOptions so;
    so.settings.bindAddr = "127.0.0.1";
    so.settings.bindPort = 0;
    so.settings.proxyBindAddr = "127.0.0.1";
    so.token = kToken;
    auto srv_r = server::Server::Start(rt.executor(), so);
    if (!srv_r) return false;
    srv = *srv_r;
    // A free port for the visitor: bound and released by the probe listener.
    auto probe = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    if (!probe) return false;
    visitor_port = (*probe)->port();
    auto probe2 = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    if (!probe2) return false;
    tcp_port = (*probe2)->port();
    (*probe)->close();
    (*probe2)->close();
    std::this_thread::sleep_for(50ms);
    const std::string common = format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
[auth]
token = "%s"
[transport.tls]
enable = false
)",
                                      srv->port(), kToken);
    if (!start_service(common + format(R"(
[[proxies]]
name = "sink"
type = "stcp"
secretKey = "k1"
localIP = "127.0.0.1"
localPort = %d

[[proxies]]
name = "plain"
type = "tcp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
)",
                                       sink->port(), sink->port(), tcp_port)))
      return false;
    if (!start_service(common + format(R"(
[[visitors]]
name = "v"
type = "stcp"
serverName = "sink"
secretKey = "k1"
bindAddr = "127.0.0.1"
bindPort = %d
)",
                                       visitor_port)))
      return false;
    // The chain, built from the sink outwards: the proxy side, the server,
    // the visitor side.
    std::uint16_t next = sink->port();
    for (int i = 0; i < 3; ++i) {
      auto r = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
      if (!r) return false;
      spawn(rt.executor(), Context::background(), relay_server(*r, next));
      next = (*r)->port();
      relays.insert(relays.begin(), *r);
    }
    if (!push_blocking(rt, relays.front()->port(), data)) return false;
    // Ready once a whole transfer goes through each path.
    auto end = SteadyClock::now() + 30s;
    bool visitor_ok = false, tcp_ok = false;
    while (SteadyClock::now() < end && !(visitor_ok && tcp_ok)) {
      if (!visitor_ok) visitor_ok = push_blocking(rt, visitor_port, data);
      if (!tcp_ok) tcp_ok = push_blocking(rt, tcp_port, data);
      if (!(visitor_ok && tcp_ok)) std::this_thread::sleep_for(200ms);
    }
    return visitor_ok && tcp_ok;
  }
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    if (!w->setup()) {
      std::fprintf(stderr, "the tunnel did not come up\n");
      std::exit(1);
    }
    return w;
  }();
  return *w;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Pushes kTotal bytes to `port` per iteration; both rates as counters.
void transfer(benchmark::State& state, std::uint16_t port, const char* failure) {
  auto& w = world();
  double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    if (!push_blocking(w.rt, port, w.data)) state.SkipWithError(failure);
  }
  double cpu = process_cpu_seconds() - cpu0;
  auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(kTotal);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_cpu_s"] = cpu > 0 ? bytes / cpu : 0;
}

void BM_DirectCopy(benchmark::State& state) { transfer(state, world().sink->port(), "direct copy failed"); }
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StcpVisitor(benchmark::State& state) {
  transfer(state, world().visitor_port, "transfer through the visitor failed");
}
BENCHMARK(BM_StcpVisitor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TcpProxy(benchmark::State& state) {
  transfer(state, world().tcp_port, "transfer through the tcp proxy failed");
}
BENCHMARK(BM_TcpProxy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RelayChain(benchmark::State& state) {
  transfer(state, world().relays.front()->port(), "transfer through the relay chain failed");
}
BENCHMARK(BM_RelayChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Ratios(benchmark::State& state) {
  auto& w = world();
  // One transfer: its rate and its bytes per CPU-second.
  auto measure = [&](std::uint16_t port, double* rate, double* per_cpu) {
    double cpu0 = process_cpu_seconds();
    auto t0 = SteadyClock::now();
    bool ok = push_blocking(w.rt, port, w.data);
    double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double cpu = process_cpu_seconds() - cpu0;
    *rate = secs > 0 ? static_cast<double>(kTotal) / secs : 0;
    *per_cpu = cpu > 0 ? static_cast<double>(kTotal) / cpu : 0;
    return ok;
  };
  std::vector<double> sd, cd, sc, sd_cpu, cd_cpu, sc_cpu;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      double d = 0, s = 0, c = 0, d_cpu = 0, s_cpu = 0, c_cpu = 0;
      if (!measure(w.sink->port(), &d, &d_cpu) || !measure(w.visitor_port, &s, &s_cpu) ||
          !measure(w.relays.front()->port(), &c, &c_cpu)) {
        state.SkipWithError("a transfer failed");
        return;
      }
      sd.push_back(s / d), cd.push_back(c / d), sc.push_back(s / c);
      sd_cpu.push_back(s_cpu / d_cpu), cd_cpu.push_back(c_cpu / d_cpu), sc_cpu.push_back(s_cpu / c_cpu);
    }
  }
  state.counters["stcp_vs_direct"] = median(sd);
  state.counters["chain_vs_direct"] = median(cd);
  state.counters["stcp_vs_chain"] = median(sc);
  state.counters["stcp_vs_direct_cpu"] = median(sd_cpu);
  state.counters["chain_vs_direct_cpu"] = median(cd_cpu);
  state.counters["stcp_vs_chain_cpu"] = median(sc_cpu);
}
BENCHMARK(BM_Ratios)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
