// Throughput of one WebSocket stream (our client and our server, binary
// frames) over loopback TCP against the plain TCP connection it runs on, in
// both directions: client to server pays for masking on both ends (one
// masked copy when sending, one unmasking pass when receiving), server to
// client only for a copy into the frame buffer. The TCP run comes first;
// each WebSocket run reports its rate relative to it as "vs_tcp".
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <vector>

#include "core/stream.hpp"
#include "transport/websocket.hpp"

namespace orb::transport {
namespace {

constexpr std::size_t kPerIteration = 64 << 20;
constexpr std::size_t kChunk = 64 * 1024;
double g_tcp_rate = 0;

asio::awaitable<void> send(StreamPtr s) {
  std::vector<char> buf(kChunk, 'x');
  for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) {
    auto w = co_await s->write(asio::buffer(buf));
    if (w.err) co_return;
  }
}

asio::awaitable<void> receive(StreamPtr s) {
  std::vector<char> buf(kChunk);
  for (std::size_t got = 0; got < kPerIteration;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    got += r.n;
    if (r.err) co_return;
  }
}

struct Pair {
  StreamPtr a, b;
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

void run_transfer(benchmark::State& st, bool websocket, bool down = false) {
  Runtime rt(2);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  Pair p;
  spawn(rt.executor(), Context::background(), connect_pair(*lis, websocket, &p)).wait_blocking();
  if (!p.a || !p.b) {
    st.SkipWithError("connect failed");
    return;
  }
  auto from = down ? p.b : p.a, to = down ? p.a : p.b;
  for (auto _ : st) {
    auto w = spawn(rt.executor(), Context::background(), send(from));
    auto r = spawn(rt.executor(), Context::background(), receive(to));
    w.wait_blocking();
    r.wait_blocking();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPerIteration));
  p.a->close();
  p.b->close();
  (*lis)->close();
}

void BM_TcpStream(benchmark::State& st) {
  auto start = SteadyClock::now();
  run_transfer(st, false);
  auto secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  g_tcp_rate = static_cast<double>(st.iterations() * kPerIteration) / secs;
}
BENCHMARK(BM_TcpStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_WebSocketStream(benchmark::State& st) {
  auto start = SteadyClock::now();
  run_transfer(st, true, st.range(0) == 1);
  auto secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (g_tcp_rate > 0) st.counters["vs_tcp"] = static_cast<double>(st.iterations() * kPerIteration) / secs / g_tcp_rate;
}
// Argument 0: client to server; 1: server to client.
BENCHMARK(BM_WebSocketStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace orb::transport

BENCHMARK_MAIN();
