// HTTP load through the shared http port against the same service reached
// directly, measured with wrk in one run, so the figure that matters is the
// ratio between the two. Work connections are in-memory pipes joined with
// a TCP connection to the service: the router's own cost, without the
// tunnel's transport (that figure comes from the full server).
//
// Counters (over alternating rounds): mean requests/s, worst p99 latency
// (ms) and errors (socket errors plus
// non-2xx answers) of each side, and router/direct requests/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "common/wrk.hpp"
#include "http/server.hpp"
#include "layer/join.hpp"
#include "server/vhost_http.hpp"

namespace {

using namespace orb;
using orb::bench::Load;
using orb::bench::wrk;

asio::awaitable<void> join_task(StreamPtr a, StreamPtr b) { co_await layer::JoinStreams(a, b); }

asio::awaitable<Result<StreamPtr>> open_pipe(asio::any_io_executor ex, std::uint16_t port, Context ctx) {
  auto tcp = co_await dial_tcp(ctx, "127.0.0.1", port);
  if (!tcp) co_return tcp.error();
  auto [near, far] = make_pipe(ex);
  spawn(ex, Context::background(), join_task(far, *tcp));
  co_return near;
}

constexpr int kRounds = 4;

std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void BM_HttpLoad(benchmark::State& state) {
  const int seconds = 3, connections = static_cast<int>(state.range(0));
  auto service = http::HttpServer::start({.threads = 2}, [](const http::ServerRequest&) {
    return http::ServerResponse::text(200, std::string(128, 'x'));
  });
  if (!service.ok()) {
    state.SkipWithError("service did not start");
    return;
  }
  Runtime rt(2);
  auto router = server::HttpRouter::New();
  auto ex = rt.executor();
  std::uint16_t service_port = (*service)->port();
  (void)router->Add({.proxy_name = "bench",
                     .domains = {"bench.example.test"},
                     .open = [ex, service_port](Context ctx, server::UserConnInfo) {
                       return open_pipe(ex, service_port, std::move(ctx));
                     }});
  auto listener = TcpListener::listen(ex, "127.0.0.1", 0);
  if (!listener.ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  auto ctx = Context::background().with_cancel();
  auto serving = spawn_result(ex, ctx, router->Serve(ctx, *listener));

  // Alternating rounds, so a change in the machine's load during the run
  // weighs on both sides alike.
  Load direct{0, 0, 0, true}, routed{0, 0, 0, true};
  auto add = [&](Load& total, const Load& round) {
    total.rps += round.rps / kRounds;
    total.p99_ms = std::max(total.p99_ms, round.p99_ms);
    total.errors += round.errors;
    total.ok = total.ok && round.ok;
  };
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      bool direct_first = i % 2 == 0;
      auto first = wrk(url(direct_first ? service_port : (*listener)->port()), seconds, connections, "bench.example.test");
      auto second = wrk(url(direct_first ? (*listener)->port() : service_port), seconds, connections, "bench.example.test");
      add(direct_first ? direct : routed, first);
      add(direct_first ? routed : direct, second);
    }
  }
  ctx.cancel();
  (*listener)->close();
  serving.wait_blocking_for(std::chrono::seconds(30));
  if (!direct.ok || !routed.ok) {
    state.SkipWithError("wrk gave no figures");
    return;
  }
  state.counters["direct_rps"] = direct.rps;
  state.counters["direct_p99_ms"] = direct.p99_ms;
  state.counters["direct_errors"] = direct.errors;
  state.counters["router_rps"] = routed.rps;
  state.counters["router_p99_ms"] = routed.p99_ms;
  state.counters["router_errors"] = routed.errors;
  state.counters["router_vs_direct"] = routed.rps / direct.rps;
}
BENCHMARK(BM_HttpLoad)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
