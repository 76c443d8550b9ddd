// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// HTTP plugins under load (wrk), through the real tunnel (orbelund-serverd
// and `orbelund-tool run` on loopback) against the same thing reached
// directly, in one run, so the figures that matter are the ratios:
//
// - static_file: a 4 KiB file through the tunnel against the same plugin's
//   HTTP server fed straight from a loopback listener.
// - http2http: the reverse proxy through the tunnel against the local web
//   service itself; requests/s and p99 latency of both.
//
// - http2http with a large body (BM_Http2HttpLargeBody): curl downloads
//   256 MiB through the reverse proxy in the tunnel and from the local
//   service itself; MB/s of both, their ratio, and the bytes per CPU-second
//   of the tunnel's two processes (steadier than MB/s on a loaded machine).
//
// Rounds alternate between the two sides so a change in the machine's load
// weighs on both alike. Counters: mean requests/s, worst p99 (ms) and errors
// of each side, and tunnel/direct requests/s.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/wrk.hpp"
#include "core/format.hpp"
#include "http/server.hpp"
#include "plugin/plugin.hpp"
#include "support/ports.hpp"
#include "tunnel/bench_process.hpp"

namespace {

using namespace orb;
namespace fs = std::filesystem;
using orb::bench::cpu_seconds_of;
using orb::bench::Load;
using orb::bench::Process;
using orb::bench::run_command;
using orb::bench::wrk;

// orbelund-serverd and `orbelund-tool run` on loopback, the client with
// the given proxies, up once every remote port is running.
struct Tunnel {
  std::unique_ptr<Process> server, client;
  std::string error;  // empty when up
};

Tunnel start_tunnel(const fs::path& dir, std::uint16_t server_port, std::vector<std::uint16_t> remote_ports,
                    std::string proxies) {
  Tunnel t;
  std::string allow;
  for (auto p : remote_ports) allow += format("%s\"%d\"", allow.empty() ? "" : ", ", p);
  std::ofstream(dir / "serverd.toml") << format(R"(
bindAddr = "127.0.0.1"
bindPort = %d
proxyBindAddr = "127.0.0.1"
allowPorts = [%s]
[auth]
token = "bench-token"
[log]
to = "serverd.log"
level = "warn"
)",
                                                server_port, allow);
  std::ofstream(dir / "client.toml") << format(R"(
serverAddr = "127.0.0.1"
serverPort = %d
[auth]
token = "bench-token"
[transport.tls]
trustedCaFile = "%s"
serverName = "localhost"
)",
                                               server_port, (dir / "state/ca.crt").string())
                                     << proxies;
  t.server = std::make_unique<Process>(
      std::vector<std::string>{ORB_SERVERD, "--config", (dir / "serverd.toml").string()}, dir / "serverd.out");
  if (!t.server->wait_line("listening on port")) {
    t.error = "server did not start";
    return t;
  }
  t.client = std::make_unique<Process>(std::vector<std::string>{ORB_TOOL, "run", (dir / "client.toml").string()},
                                    dir / "tool.out");
  for (auto p : remote_ports) {
    if (!t.client->wait_line(format("-> running, remote :%d", p))) {
      t.error = "tunnel did not come up";
      return t;
    }
  }
  return t;
}

// The same plugin's server straight from loopback: each accepted
// connection is handed to the plugin as a work connection.
asio::awaitable<void> feed_plugin(std::shared_ptr<TcpListener> l, proxy::PluginPtr p) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), p->Handle(Context::background(), proxy::ConnectionInfo{*c, *c, {}, {}, {}}));
  }
}

constexpr int kRounds = 4;

void BM_HttpPlugins(benchmark::State& state) {
  const int seconds = 3, connections = static_cast<int>(state.range(0));
  auto dir = fs::temp_directory_path() / format("orb-http-plugins-bench-%d", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www/file.bin") << std::string(4096, 'f');

  auto service = http::HttpServer::start({.threads = 2}, [](const http::ServerRequest&) {
    return http::ServerResponse::text(200, std::string(128, 'x'));
  });
  if (!service.ok()) {
    state.SkipWithError("service did not start");
    return;
  }
  std::uint16_t server_port = test::port_below_ephemeral(28000, 1000);
  std::uint16_t static_port = test::port_below_ephemeral(28000, 1000);
  std::uint16_t h2h_port = test::port_below_ephemeral(28000, 1000);
  auto tunnel = start_tunnel(dir, server_port, {static_port, h2h_port}, format(R"(
[[proxies]]
name = "files"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "static_file"
localPath = "%s"

[[proxies]]
name = "web"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "http2http"
localAddr = "127.0.0.1:%d"
)",
                                                                           static_port, (dir / "www").string(),
                                                                           h2h_port, (*service)->port()));
  if (!tunnel.error.empty()) {
    state.SkipWithError(tunnel.error.c_str());
    return;
  }

  Runtime rt(2);
  (void)plugin::RegisterPlugins();
  config::TypedClientPluginOptions opts;
  opts.type = "static_file";
  opts.record = config::ClonePtr<config::ClientPluginOptions>(config::NewClientPluginOptionsByType("static_file"));
  dynamic_cast<config::StaticFilePluginOptions&>(*opts.record.get()).localPath = (dir / "www").string();
  auto plugin = proxy::CreatePlugin("static_file", proxy::PluginContext{"bench"}, opts);
  auto listener = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  if (!plugin.ok() || !listener.ok()) {
    state.SkipWithError("direct plugin did not start");
    return;
  }
  auto ctx = Context::background().with_cancel();
  auto feeding = spawn(rt.executor(), ctx, feed_plugin(*listener, *plugin));

  struct Pair {
    std::string direct_url, tunnel_url;
    Load direct{0, 0, 0, true}, tunnel{0, 0, 0, true};
  };
  Pair files{format("http://127.0.0.1:%d/file.bin", (*listener)->port()),
             format("http://127.0.0.1:%d/file.bin", static_port)};
  Pair web{format("http://127.0.0.1:%d/", (*service)->port()), format("http://127.0.0.1:%d/", h2h_port)};
  auto add = [](Load& total, const Load& round) {
    total.rps += round.rps / kRounds;
    total.p99_ms = std::max(total.p99_ms, round.p99_ms);
    total.errors += round.errors;
    total.ok = total.ok && round.ok;
  };
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      for (Pair* p : {&files, &web}) {
        bool direct_first = i % 2 == 0;
        auto first = wrk(direct_first ? p->direct_url : p->tunnel_url, seconds, connections);
        auto second = wrk(direct_first ? p->tunnel_url : p->direct_url, seconds, connections);
        add(direct_first ? p->direct : p->tunnel, first);
        add(direct_first ? p->tunnel : p->direct, second);
      }
    }
  }
  (*listener)->close();
  ctx.cancel();
  feeding.wait_blocking_for(std::chrono::seconds(30));
  (*plugin)->Close();
  tunnel = {};
  fs::remove_all(dir);
  if (!files.direct.ok || !files.tunnel.ok || !web.direct.ok || !web.tunnel.ok) {
    state.SkipWithError("wrk gave no figures");
    return;
  }
  state.counters["static_direct_rps"] = files.direct.rps;
  state.counters["static_tunnel_rps"] = files.tunnel.rps;
  state.counters["static_tunnel_vs_direct"] = files.tunnel.rps / files.direct.rps;
  state.counters["static_errors"] = files.direct.errors + files.tunnel.errors;
  state.counters["h2h_direct_rps"] = web.direct.rps;
  state.counters["h2h_direct_p99_ms"] = web.direct.p99_ms;
  state.counters["h2h_tunnel_rps"] = web.tunnel.rps;
  state.counters["h2h_tunnel_p99_ms"] = web.tunnel.p99_ms;
  state.counters["h2h_tunnel_vs_direct"] = web.tunnel.rps / web.direct.rps;
  state.counters["h2h_errors"] = web.direct.errors + web.tunnel.errors;
}
BENCHMARK(BM_HttpPlugins)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr std::uint64_t kLargeBody = 256ull * 1024 * 1024;

// A local service that answers any request with `kLargeBody` bytes of one
// block sent again and again, then closes.
asio::awaitable<void> large_body(StreamPtr c, std::shared_ptr<const std::string> block) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto r = co_await c->read_some(asio::buffer(buf));
    head.append(buf, r.n);
    if (r.err) co_return c->close();
  }
  auto h = format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", kLargeBody);
  auto w = co_await c->write(asio::buffer(h));
  for (std::uint64_t off = 0; !w.err && off < kLargeBody; off += block->size())
    w = co_await c->write(asio::buffer(*block));
  c->close();
}

asio::awaitable<void> serve_large(std::shared_ptr<TcpListener> l) {
  auto block = std::make_shared<const std::string>(256 * 1024, 'b');
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    spawn(ex, Context::background(), large_body(*c, block));
  }
}

// MB/s of one curl download, 0 when it failed or came short.
double download_mbps(const std::string& url) {
  auto out = run_command(format("curl -sS --max-time 300 -o /dev/null -w '%%{size_download} %%{speed_download}' '%s' 2>&1", url));
  std::istringstream in(out);
  double size = 0, speed = 0;
  in >> size >> speed;
  if (size != static_cast<double>(kLargeBody)) {
    fprintf(stderr, "curl: %s\n", out.c_str());
    return 0;
  }
  return speed / 1e6;
}

void BM_Http2HttpLargeBody(benchmark::State& state) {
  auto dir = fs::temp_directory_path() / format("orb-http-large-bench-%d", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  Runtime rt(2);
  auto listener = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  if (!listener.ok()) {
    state.SkipWithError("local service did not start");
    return;
  }
  auto serving = spawn(rt.executor(), Context::background(), serve_large(*listener));
  std::uint16_t server_port = test::port_below_ephemeral(28000, 1000);
  std::uint16_t web_port = test::port_below_ephemeral(28000, 1000);
  auto tunnel = start_tunnel(dir, server_port, {web_port}, format(R"(
[[proxies]]
name = "large"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "http2http"
localAddr = "127.0.0.1:%d"
)",
                                                                  web_port, (*listener)->port()));
  if (!tunnel.error.empty()) {
    (*listener)->close();
    serving.wait_blocking_for(std::chrono::seconds(30));
    state.SkipWithError(tunnel.error.c_str());
    return;
  }
  auto direct_url = format("http://127.0.0.1:%d/", (*listener)->port());
  auto tunnel_url = format("http://127.0.0.1:%d/", web_port);
  double direct = 0, through = 0, cpu = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      bool direct_first = i % 2 == 0;
      for (bool d : {direct_first, !direct_first}) {
        if (d) {
          auto v = download_mbps(direct_url);
          ok = ok && v > 0;
          direct += v / kRounds;
        } else {
          auto before = cpu_seconds_of(tunnel.server->pid()) + cpu_seconds_of(tunnel.client->pid());
          auto v = download_mbps(tunnel_url);
          cpu += cpu_seconds_of(tunnel.server->pid()) + cpu_seconds_of(tunnel.client->pid()) - before;
          ok = ok && v > 0;
          through += v / kRounds;
        }
      }
    }
  }
  (*listener)->close();
  serving.wait_blocking_for(std::chrono::seconds(30));
  tunnel = {};
  fs::remove_all(dir);
  if (!ok) {
    state.SkipWithError("a download failed");
    return;
  }
  state.counters["large_direct_MBps"] = direct;
  state.counters["large_tunnel_MBps"] = through;
  state.counters["large_tunnel_vs_direct"] = through / direct;
  state.counters["large_tunnel_MB_per_cpu_s"] = cpu > 0 ? kRounds * kLargeBody / 1e6 / cpu : 0;
}
BENCHMARK(BM_Http2HttpLargeBody)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
