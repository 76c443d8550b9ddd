// KCP costs, each against a baseline from the same run:
// - BM_TcpLoopback64MiB vs BM_KcpLoopback64MiB: 64 MiB sent one way over
//   loopback, by TCP and by a KCP session pair of ours with the connector's
//   settings (10+3 FEC, windows 128/512) and 4 MiB socket buffers.
// - BM_GoToGo64MiB vs BM_KcpToGo64MiB: the same KCP transfer between two
//   sessions of the Go library, and from our session to a Go session (the
//   Go peer is built from tests/support/peers/kcppeer; skipped without Go).
//   Compare bytes_per_second: with these settings KCP is bound by its
//   window per flush interval, so ours should match Go's.
// - BM_Memcpy vs BM_FecEncode: copying 1350-byte datagrams vs FEC-encoding
//   them (10+3, parity included).
// - BM_EngineSegment: one full-size segment through two engines joined in
//   memory (send, flush, input, ack, recv): items_per_second is segments.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "core/packet.hpp"
#include "core/stream.hpp"
#include "transport/kcp/engine.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/kcp/kcp.hpp"

namespace {

using namespace orb;
constexpr std::size_t kTotal = 64u << 20;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  // Fixed seed for the generator below, so every call with the same n returns the same bytes.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    // Three xorshift steps per byte; the low byte of the state becomes the character, so each
    // transport in a run carries identical data.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Writes kTotal bytes on `a` while reading them on `b`.
asio::awaitable<void> pump(StreamPtr a, StreamPtr b, const std::string* chunk, bool* ok) {
  // The writer runs in its own coroutine because a single coroutine that wrote all of kTotal
  // before reading would stall once the buffers between the two ends filled.
  auto writer = [](StreamPtr a, const std::string* chunk) -> asio::awaitable<void> {
    // With 64 KiB chunks this is exactly 1024 writes; a chunk size that does not divide kTotal
    // would overshoot on the last write.
    for (std::size_t done = 0; done < kTotal; done += chunk->size())
      if ((co_await a->write(asio::buffer(*chunk))).err) co_return;
  };
  auto t = spawn(a->get_executor(), Context::background(), writer(a, chunk));
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < kTotal) {
    // A read error, end of stream included, stops the count early, which leaves *ok false.
    auto r = co_await b->read_some(asio::buffer(buf));
    if (r.err) break;
    got += r.n;
  }
  *ok = got == kTotal;
  // Waits for the writer before returning, because callers close both streams right after pump
  // returns.
  co_await t.wait();
}

void BM_TcpLoopback64MiB(benchmark::State& st) {
  Runtime rt(2);
  const auto chunk = payload(64 * 1024);
  for (auto _ : st) {
    // A new listener on a port chosen by the system for each iteration, so no state carries over
    // between iterations.
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    bool ok = false;
    auto body = [](TcpListener* l, const std::string* chunk, bool* ok) -> asio::awaitable<void> {
      // Dialing before accepting works because the kernel completes the TCP handshake into the
      // backlog before accept is called.
      auto c = co_await dial_tcp(Context::background(), "127.0.0.1", l->port());
      auto s = co_await l->accept();
      if (!c || !s) co_return;
      co_await pump(*c, *s, chunk, ok);
      (*c)->close();
      (*s)->close();
    };
    // Blocks the benchmark thread for the whole coroutine, so the real time also includes
    // connection setup and teardown.
    spawn(rt.executor(), Context::background(), body(l->get(), &chunk, &ok)).wait_blocking();
    if (!ok) st.SkipWithError("transfer failed");
    (*l)->close();
  }
  // With Iterations(1) this is 67,108,864 bytes.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
}
BENCHMARK(BM_TcpLoopback64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KcpLoopback64MiB(benchmark::State& st) {
  Runtime rt(2);
  const auto chunk = payload(64 * 1024);
  auto opts = transport::connector_kcp_options();
  for (auto _ : st) {
    auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
    // The receive buffer is enlarged before the listener starts serving the socket.
    asio::socket_base::receive_buffer_size rb(opts.read_buffer);
    (*sock)->socket().set_option(rb);
    auto l = transport::KcpListener::serve(*sock, opts, true);
    bool ok = false;
    auto body = [](transport::KcpListener* l, const transport::KcpOptions* o, const std::string* chunk,
                   bool* ok) -> asio::awaitable<void> {
      auto c = co_await transport::dial_kcp(Context::background(), l->addr().address, *o);
      if (!c) co_return;
      // The listener learns of the session from its first datagram.
      if ((co_await (*c)->write(asio::buffer("x", 1))).err) co_return;
      auto s = co_await l->accept();
      if (!s) co_return;
      char x;
      // Consumes the one-byte greeting so that pump counts only the 64 MiB payload.
      co_await (*s)->read_some(asio::buffer(&x, 1));
      co_await pump(*c, *s, chunk, ok);
      (*c)->close();
      (*s)->close();
    };
    spawn(rt.executor(), Context::background(), body(l->get(), &opts, &chunk, &ok)).wait_blocking();
    if (!ok) st.SkipWithError("transfer failed");
    (*l)->close();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
}
BENCHMARK(BM_KcpLoopback64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The Go peer, built once (GOPATH mode, offline); empty if that failed.
const std::string& go_peer() {
  // A function-local static is initialised once, so go build runs at most once per process even
  // though two benchmarks call this.
  static const std::string out = [] {
    namespace fs = std::filesystem;
    fs::path bin = fs::path(ORB_KCP_BENCH_BINARY_DIR) / "bench/transport/peers";
    fs::create_directories(bin);
    auto o = (bin / "kcppeer").string();
    // The module proxy is switched off and GOPATH also lists /usr/share/gocode, so the build uses
    // only sources already on the machine; compiler output is discarded.
    auto cmd = std::string("cd '") + ORB_KCP_BENCH_SOURCE_DIR + "/tests/support/peers/kcppeer' && GO111MODULE=off GOFLAGS= "
               "GOPROXY=off GOPATH='" + (bin / "gopath").string() + ":/usr/share/gocode' GOCACHE='" +
               (bin / "gocache").string() + "' go build -o '" + o + "' . >/dev/null 2>&1";
    // Any nonzero exit of the shell, including go not being installed, yields the empty path that
    // callers test for.
    return std::system(cmd.c_str()) == 0 ? o : std::string();
  }();
  return out;
}

void BM_GoToGo64MiB(benchmark::State& st) {
  if (go_peer().empty()) {
    st.SkipWithError("Go peer not built");
    return;
  }
  for (auto _ : st) {
    // The self test moves kTotal bytes between two Go sessions and is expected to print "ms
    // <elapsed>" first.
    auto cmd = go_peer() + " selftest " + std::to_string(kTotal);
    FILE* f = popen(cmd.c_str(), "r");
    long ms = -1;
    // A failed popen and output that does not parse both end as -1, which is then reported as a
    // failed test.
    if (!f || std::fscanf(f, "ms %ld", &ms) != 1) ms = -1;
    if (f) pclose(f);
    if (ms <= 0) {
      st.SkipWithError("Go self test failed");
      return;
    }
    // The Go program's own measurement becomes the iteration time, so process start-up is not
    // counted (manual time below).
    st.SetIterationTime(static_cast<double>(ms) / 1000.0);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
}
BENCHMARK(BM_GoToGo64MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KcpToGo64MiB(benchmark::State& st) {
  if (go_peer().empty()) {
    st.SkipWithError("Go peer not built");
    return;
  }
  Runtime rt(2);
  const auto chunk = payload(64 * 1024);
  auto opts = transport::connector_kcp_options();
  for (auto _ : st) {
    auto out = std::filesystem::temp_directory_path() / ("kcp-bench-" + std::to_string(getpid()));
    // The trailing & makes the shell return at once while the sink keeps running; its stdout goes
    // to a file named after this process id.
    auto cmd = go_peer() + " sink 127.0.0.1:0 " + std::to_string(kTotal) + " > '" + out.string() + "' &";
    std::system(cmd.c_str());
    int port = 0;
    // Polls up to 200 times at 50 ms, roughly 10 s, for the sink's "port N" line.
    for (int i = 0; i < 200 && port == 0; ++i) {
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        if (std::fscanf(f, "port %d", &port) != 1) port = 0;
        std::fclose(f);
      }
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Removing the file once the port is known does not stop the sink, which keeps its already
    // open descriptor.
    std::filesystem::remove(out);
    if (port == 0) {
      st.SkipWithError("Go sink did not start");
      return;
    }
    bool ok = false;
    // The clock starts before the dial, so the session setup is part of the measured time.
    auto start = std::chrono::steady_clock::now();
    auto body = [](std::string addr, const transport::KcpOptions* o, const std::string* chunk, bool* ok) -> asio::awaitable<void> {
      auto c = co_await transport::dial_kcp(Context::background(), addr, *o);
      if (!c) co_return;
      for (std::size_t done = 0; done < kTotal; done += chunk->size())
        if ((co_await (*c)->write(asio::buffer(*chunk))).err) co_return;
      (*c)->set_read_deadline(SteadyClock::now() + std::chrono::seconds(120));
      char k = 0;
      auto r = co_await (*c)->read_some(asio::buffer(&k, 1));
      *ok = !r.err && k == 'k';
      (*c)->close();
    };
    spawn(rt.executor(), Context::background(), body("127.0.0.1:" + std::to_string(port), &opts, &chunk, &ok))
        .wait_blocking();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) st.SkipWithError("transfer failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kTotal));
}
BENCHMARK(BM_KcpToGo64MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& st) {
  auto src = payload(1350);
  std::vector<std::uint8_t> dst(1350);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 1350));
}
BENCHMARK(BM_Memcpy);

void BM_FecEncode(benchmark::State& st) {
  // Ten data shards with three parity shards, matching the connector's FEC setting.
  transport::kcp::FecEncoder enc(10, 3);
  auto src = payload(1350);
  std::vector<std::uint8_t> pkt(src.begin(), src.end());
  for (auto _ : st) {
    int n = enc.encode(pkt.data(), pkt.size());
    benchmark::DoNotOptimize(n);
  }
  // Only the 1350 input bytes are counted, so the rate compares directly with BM_Memcpy.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * 1350));
}
BENCHMARK(BM_FecEncode);

void BM_EngineSegment(benchmark::State& st) {
  std::deque<std::vector<std::uint8_t>> ab, ba;
  // Each engine's output callback copies its datagrams into a queue that the other engine reads,
  // so no socket is involved.
  transport::kcp::Engine a(1, [&](std::uint8_t* p, std::size_t n) { ab.emplace_back(p, p + n); });
  transport::kcp::Engine b(1, [&](std::uint8_t* p, std::size_t n) { ba.emplace_back(p, p + n); });
  for (auto* e : {&a, &b}) {
    e->set_mtu(1350);
    e->set_nodelay(1, 20, 2, 1);
    e->set_window(1024, 1024);
    e->set_stream(true);
  }
  // A payload of exactly one maximum segment size makes each send exactly one segment.
  const auto seg = payload(a.mss());
  std::vector<std::uint8_t> out(64 * 1024);
  // A virtual clock that advances by 1 per iteration, so the engines never wait on real time.
  std::uint32_t now = 0;
  for (auto _ : st) {
    a.send(reinterpret_cast<const std::uint8_t*>(seg.data()), seg.size());
    a.flush(false, now);
    while (!ab.empty()) {
      b.input(ab.front().data(), ab.front().size(), true, false, now);
      ab.pop_front();
    }
    // b's flush emits the acknowledgement, which is fed back to a below.
    b.flush(false, now);
    while (!ba.empty()) {
      // Delivering the ack lets a release the segment, so its send buffer does not keep growing
      // across iterations.
      a.input(ba.front().data(), ba.front().size(), true, false, now);
      ba.pop_front();
    }
    // Draining b keeps its receive queue from filling across iterations.
    benchmark::DoNotOptimize(b.recv(out.data(), out.size()));
    ++now;
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * seg.size()));
}
BENCHMARK(BM_EngineSegment);

}  // namespace

BENCHMARK_MAIN();
