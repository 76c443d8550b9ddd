// Bulk throughput of one stream over loopback, in one run:
// - BM_TcpStream: 32 MiB through a loopback TCP connection (our TcpStream),
//   the baseline.
// - BM_QuicStream: the same through one QUIC stream between our client and
//   our listener (a new stream per iteration on one connection).
// The receiver drains to end of stream and answers one byte, so each
// iteration counts delivered bytes. Compare bytes_per_second of the pair.
// - BM_QuicGoEcho: our client against the quic-go library's echo (built from
//   tests/support/peers/quicpeer; skipped without Go): 32 MiB each way per
//   iteration, counted once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The current environment is passed on to the Go peer by posix_spawn.
extern char** environ;

#include "transport/pki.hpp"
#include "transport/quic/quic.hpp"

namespace {

using namespace orb;
using namespace orb::transport;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;
// 32 MiB, sent as 128 writes of kChunk.
constexpr std::size_t kPerIteration = 32 << 20;

// Reads to end of stream, then answers one byte.
asio::awaitable<void> drain(StreamPtr s) {
  std::vector<char> buf(kChunk);
  for (;;) {
    // Any read error ends the loop, including end of stream after the sender's half-close.
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.err) break;
  }
  co_await s->write(asio::buffer("k", 1));
  s->close();
}

// Writes kPerIteration bytes, half-closes, waits for the answer.
asio::awaitable<void> send_bulk(StreamPtr s, const std::vector<char>* data) {
  for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) {
    auto w = co_await s->write(asio::buffer(*data));
    if (w.err) co_return;
  }
  // The half-close ends drain's read loop; the one-byte answer then tells the sender that
  // everything was delivered, so the iteration's time covers delivery.
  s->close_write();
  char c;
  co_await s->read_some(asio::buffer(&c, 1));
  s->close();
}

// Calls f to create the coroutine, spawns it and blocks the calling thread until it finishes.
template <class F>
void run_blocking(Runtime& rt, F&& f) {
  spawn(rt.executor(), Context::background(), std::forward<F>(f)()).wait_blocking();
}

void BM_TcpStream(benchmark::State& st) {
  Runtime rt(2);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  if (!lis) return st.SkipWithError(lis.error().message().c_str());
  auto ctx = Context::background().with_cancel();
  // Accepts until the listener fails, draining each connection in its own coroutine so the loop
  // can take the next one.
  auto server = spawn(rt.executor(), ctx, [](std::shared_ptr<TcpListener> l, asio::any_io_executor ex) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      spawn(ex, Context::background(), drain(*c));
    }
  }((*lis), rt.executor()));
  std::vector<char> data(kChunk, 'x');
  const std::uint16_t port = (*lis)->port();
  for (auto _ : st) {
    // Each iteration dials a new TCP connection, so the handshake is part of the measured time.
    run_blocking(rt, [&]() -> asio::awaitable<void> {
      auto dctx = Context::background();
      auto c = co_await dial_tcp(dctx, "127.0.0.1", port);
      if (c) co_await send_bulk(*c, &data);
    });
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPerIteration));
  // Cancel and close first so the pending accept fails and the server coroutine ends; otherwise
  // wait_blocking would not return.
  ctx.cancel();
  (*lis)->close();
  server.wait_blocking();
}
BENCHMARK(BM_TcpStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuicStream(benchmark::State& st) {
  auto dir = fs::temp_directory_path() / ("quic_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto ca = transport::pki::generate_ca();
  // If generating the CA failed, srv takes the CA's failed result, so one check covers both steps.
  auto srv = ca ? transport::pki::issue_server(*ca, {.ip_addresses = {"127.0.0.1"}}) : ca;
  if (!srv) return st.SkipWithError("certificates");
  std::ofstream(dir / "ca.pem") << ca->cert_pem;
  // A result that tests true from write_pem is treated as failure.
  if (transport::pki::write_pem(*srv, dir / "server.pem", dir / "server.key")) return st.SkipWithError("write certificates");

  Runtime rt(2);
  QuicServerConfig scfg;
  scfg.cert_file = (dir / "server.pem").string();
  scfg.key_file = (dir / "server.key").string();
  auto lis = listen_quic_addr(rt.executor(), "127.0.0.1", 0, scfg);
  if (!lis) return st.SkipWithError(lis.error().message().c_str());
  auto ctx = Context::background().with_cancel();
  // The server accepts only one connection and then one stream per iteration on it.
  auto server = spawn(rt.executor(), ctx, [](QuicListenerPtr l, Context ctx, asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = co_await l->accept(ctx);
    if (!c) co_return;
    for (;;) {
      auto s = co_await (*c)->accept_stream(ctx);
      if (!s) co_return;
      spawn(ex, Context::background(), drain(QuicStreamToNetConn(*s, *c)));
    }
  }(*lis, ctx, rt.executor()));

  QuicClientConfig cfg;
  cfg.ca_file = (dir / "ca.pem").string();
  // The server name is the IP address issued in the server certificate, so verification against
  // ca.pem can match.
  cfg.server_name = "127.0.0.1";
  const std::string target = (*lis)->addr().address;
  QuicConnectionPtr conn;
  run_blocking(rt, [&]() -> asio::awaitable<void> {
    // The dial is limited to 10 s so that a missing server skips the benchmark instead of hanging.
    auto dctx = Context::background().with_timeout(10s);
    auto c = co_await dial_quic(dctx, target, cfg);
    if (c) conn = *c;
  });
  if (!conn) return st.SkipWithError("dial failed");
  std::vector<char> data(kChunk, 'x');
  for (auto _ : st) {
    run_blocking(rt, [&]() -> asio::awaitable<void> {
      // A new stream on the connection dialed once, so the QUIC handshake stays out of the
      // measured time.
      auto s = co_await conn->open_stream();
      if (s) co_await send_bulk(QuicStreamToNetConn(*s, conn), &data);
    });
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPerIteration));
  // Shuts down in this order: the client connection first, then the server's context and listener,
  // before waiting for the server coroutine.
  conn->close(0, "");
  ctx.cancel();
  (*lis)->close();
  server.wait_blocking();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the echo to its end; returns the bytes read.
asio::awaitable<std::size_t> count_echo(StreamPtr s) {
  std::vector<char> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    // Bytes are added before the error check, so data returned together with the final error still
    // counts.
    total += r.n;
    if (r.err) co_return total;
  }
}

// Unlike send_bulk, this waits for no answer: the echo is read by a separate coroutine at the same
// time.
asio::awaitable<void> send_then_fin(StreamPtr s, const std::vector<char>* data) {
  for (std::size_t sent = 0; sent < kPerIteration; sent += kChunk) {
    if ((co_await s->write(asio::buffer(*data))).err) co_return;
  }
  s->close_write();
}

void BM_QuicGoEcho(benchmark::State& st) {
  auto dir = fs::temp_directory_path() / ("quic_bench_go_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto peer = (dir / "quicpeer").string();
  auto src = fs::path(ORB_BENCH_SOURCE_DIR) / "tests/support/peers/quicpeer";
  auto cmd = "cd '" + src.string() + "' && GO111MODULE=off GOFLAGS= GOPROXY=off GOPATH='" + (dir / "gopath").string() +
             ":/usr/share/gocode' GOCACHE='" + (dir / "gocache").string() + "' go build -o '" + peer + "' . >/dev/null 2>&1";
  // The peer is rebuilt on every run into this run's temporary directory, with no cache shared
  // between processes.
  if (std::system(cmd.c_str()) != 0) return st.SkipWithError("cannot build the Go peer (Go or quic-go missing)");
  auto ca = transport::pki::generate_ca();
  auto srv = ca ? transport::pki::issue_server(*ca, {.ip_addresses = {"127.0.0.1"}}) : ca;
  if (!srv) return st.SkipWithError("certificates");
  std::ofstream(dir / "ca.pem") << ca->cert_pem;
  if (transport::pki::write_pem(*srv, dir / "server.pem", dir / "server.key")) return st.SkipWithError("write certificates");

  auto out = (dir / "go.log").string();
  std::vector<std::string> argv{peer, "listen", "-cert", (dir / "server.pem").string(), "-key",
                                (dir / "server.key").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Redirects the peer's stdout (descriptor 1) to go.log, truncating it, so its listen address can
  // be read back.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, peer.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return st.SkipWithError("cannot start the Go peer");
  std::string target;
  // Polls up to 500 times at 10 ms, roughly 5 s; substr(7) drops the seven characters of "LISTEN
  // ".
  for (int i = 0; i < 500 && target.empty(); ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.rfind("LISTEN ", 0) == 0) target = line.substr(7);
    if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Runtime rt(2);
  QuicClientConfig cfg;
  cfg.ca_file = (dir / "ca.pem").string();
  cfg.server_name = "127.0.0.1";
  QuicConnectionPtr conn;
  if (!target.empty()) {
    run_blocking(rt, [&]() -> asio::awaitable<void> {
      auto dctx = Context::background().with_timeout(10s);
      auto c = co_await dial_quic(dctx, target, cfg);
      if (c) conn = *c;
    });
  }
  if (conn) {
    std::vector<char> data(kChunk, 'x');
    std::size_t echoed = 0;
    for (auto _ : st) {
      run_blocking(rt, [&]() -> asio::awaitable<void> {
        auto s = co_await conn->open_stream();
        if (!s) co_return;
        auto stream = QuicStreamToNetConn(*s, conn);
        // Writing runs concurrently with reading, since the echo would fill the buffers and stall
        // the writer if nobody read it.
        auto writer = spawn(rt.executor(), Context::background(), send_then_fin(stream, &data));
        echoed = co_await count_echo(stream);
        co_await writer.wait();
      });
      // Anything but exactly 32 MiB echoed back fails the benchmark and stops the loop.
      if (echoed != kPerIteration) {
        st.SkipWithError("short echo");
        break;
      }
    }
    // Counted once per iteration, although the same volume also travels back.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPerIteration));
    conn->close(0, "");
  } else {
    st.SkipWithError("dial failed");
  }
  // The connection is released before the peer is stopped.
  conn.reset();
  kill(pid, SIGTERM);
  // Reaps the terminated peer so that it does not remain as a zombie process.
  waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_QuicGoEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
