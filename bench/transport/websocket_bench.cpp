// Throughput of one WebSocket stream (our client and our server, binary
// frames) over loopback TCP against the plain TCP connection it runs on, in
// both directions: client to server ("up") pays for masking on both ends
// (one masked copy when sending, one unmasking pass when receiving), server
// to client ("down") only for a copy into the frame buffer.
//
// BM_WebSocket runs rounds of three transfers of 256 MiB each (tcp, up,
// down) in rotating order over connections set up once, so every WebSocket
// transfer has a TCP transfer of its own round beside it: one baseline
// measured before the others would compare two different moments of a
// machine whose load changes. Counters are medians over the rounds: "*_vs_tcp"
// (rate over tcp's in the same round), "*_vs_tcp_min" (the lowest round),
// "*_cpu_vs_tcp" (bytes per CPU second of this process over tcp's: steadier
// when other programs load the machine, as it does not count the share of
// the CPU the transfer got) and the MB/s of each; "load1" is the 1-minute
// load average at the end.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/stream.hpp"
#include "transport/websocket.hpp"

namespace orb::transport {
namespace {

constexpr std::size_t kPerTransfer = 256 << 20;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRounds = 7;

asio::awaitable<void> send(StreamPtr s, std::atomic<bool>* failed) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < kPerTransfer; sent += kChunk) {
    auto w = co_await s->write(asio::buffer(buf));
    if (w.err) {
      *failed = true;
      co_return;
    }
  }
}

asio::awaitable<void> receive(StreamPtr s, std::atomic<bool>* failed) {
  std::vector<char> buf(kChunk);
  for (std::size_t got = 0; got < kPerTransfer;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    got += r.n;
    if (r.err) {
      *failed = true;
      co_return;
    }
  }
}

struct Pair {
  StreamPtr client, server;
};

asio::awaitable<void> connect_pair(std::shared_ptr<TcpListener> lis, bool websocket, Pair* out) {
  auto port = lis->port();
  auto ex = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<StreamPtr>();
  auto acc = spawn(ex, Context::background(), [](std::shared_ptr<TcpListener> l, std::shared_ptr<StreamPtr> out, bool ws) -> asio::awaitable<void> {
    auto s = co_await l->accept();
    if (!s.ok()) co_return;
    if (!ws) {
      *out = *s;
      co_return;
    }
    auto w = co_await websocket_server(Context::background(), *s);
    if (w.ok()) *out = *w;
  }(lis, accepted, websocket));
  auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
  if (!c.ok()) co_return;
  StreamPtr a = *c;
  if (websocket) {
    auto w = co_await websocket_client(Context::background(), a, "127.0.0.1:" + std::to_string(port));
    if (!w.ok()) co_return;
    a = *w;
  }
  co_await acc.wait();
  *out = {a, *accepted};
}

// CPU time of this process's threads alive now, from the scheduler's
// accounting (nanoseconds, where clock ticks would be 10 ms apart).
double cpu_seconds() {
  std::error_code ec;
  double ns = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Rate {
  double bps = 0, per_cpu = 0;
};

// One transfer from `from` to `to`; zero on failure.
Rate transfer(Runtime& rt, StreamPtr from, StreamPtr to) {
  std::atomic<bool> failed{false};
  const double cpu0 = cpu_seconds();
  const auto t0 = SteadyClock::now();
  auto w = spawn(rt.executor(), Context::background(), send(from, &failed));
  auto r = spawn(rt.executor(), Context::background(), receive(to, &failed));
  w.wait_blocking();
  r.wait_blocking();
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  if (failed) return {};
  return {static_cast<double>(kPerTransfer) / secs, static_cast<double>(kPerTransfer) / std::max(cpu, 1e-6)};
}

void BM_WebSocket(benchmark::State& st) {
  Runtime rt(2);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  Pair tcp, ws;
  spawn(rt.executor(), Context::background(), connect_pair(*lis, false, &tcp)).wait_blocking();
  spawn(rt.executor(), Context::background(), connect_pair(*lis, true, &ws)).wait_blocking();
  if (!tcp.client || !tcp.server || !ws.client || !ws.server) {
    st.SkipWithError("connect failed");
    return;
  }
  struct Kind {
    const char* name;
    StreamPtr from, to;
  };
  const Kind kinds[] = {{"tcp", tcp.client, tcp.server}, {"up", ws.client, ws.server}, {"down", ws.server, ws.client}};
  constexpr int n = std::size(kinds);
  std::map<std::string, std::vector<double>> rate, vs_tcp, cpu_vs_tcp;
  for (auto _ : st) {
    for (int round = 0; round < kRounds; ++round) {
      std::map<std::string, Rate> got;
      for (int k = 0; k < n; ++k) {
        const auto& kind = kinds[(round + k) % n];
        got[kind.name] = transfer(rt, kind.from, kind.to);
        if (got[kind.name].bps <= 0) {
          st.SkipWithError((std::string(kind.name) + ": transfer failed").c_str());
          return;
        }
      }
      for (auto& [name, r] : got) {
        rate[name].push_back(r.bps / 1e6);
        if (name == "tcp") continue;
        vs_tcp[name].push_back(r.bps / got["tcp"].bps);
        cpu_vs_tcp[name].push_back(r.per_cpu / got["tcp"].per_cpu);
      }
    }
  }
  for (auto& [name, v] : rate) st.counters[name + "_MBps"] = median(v);
  for (auto& [name, v] : vs_tcp) {
    st.counters[name + "_vs_tcp"] = median(v);
    st.counters[name + "_vs_tcp_min"] = *std::min_element(v.begin(), v.end());
  }
  for (auto& [name, v] : cpu_vs_tcp) st.counters[name + "_cpu_vs_tcp"] = median(v);
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  st.counters["load1"] = load;
  for (auto* p : {&tcp, &ws}) {
    p->client->close();
    p->server->close();
  }
  (*lis)->close();
}
BENCHMARK(BM_WebSocket)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace orb::transport

BENCHMARK_MAIN();
