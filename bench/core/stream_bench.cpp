// Relaying bytes between two loopback TCP connections: through the Stream
// interface (orb::copy over TcpStream) against the same relay written
// directly on Asio sockets, and against a blocking read/write loop.
// Compare the bytes_per_second of the three in one run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "core/stream.hpp"

namespace {

using namespace orb;
using tcp = asio::ip::tcp;

// 64 MiB (67,108,864 bytes) relayed per iteration; at 16 KiB chunks the producer makes at least
// 4,096 writes.
constexpr std::size_t kTotal = 64 << 20;
constexpr std::size_t kChunk = 16 << 10;

struct Pair {
  tcp::socket a, b;
};

// Binding to port 0 lets the system pick a free loopback port; the blocking connect finishes
// before accept because the handshake completes in the listen backlog.
Pair connected_pair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  // Disables Nagle's algorithm so small final writes are not held back.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Feeds kTotal bytes into `in` and drains `out`, on plain threads, while the
// relay under test runs on `io`.
template <class Relay>
void run_case(benchmark::State& state, Relay relay) {
  for (auto _ : state) {
    asio::io_context io;
    // The producer writes into p1.a, and the relay reads p1.b and writes p2.a; the consumer reads
    // p2.b.
    auto p1 = connected_pair(io);
    auto p2 = connected_pair(io);
    int producer_fd = p1.a.native_handle();
    int consumer_fd = p2.b.native_handle();
    std::thread producer([producer_fd] {
      std::vector<char> buf(kChunk, 'x');
      std::size_t sent = 0;
      while (sent < kTotal) {
        // std::min trims the last write so exactly kTotal bytes are offered; a failed write ends
        // the loop early.
        auto n = ::write(producer_fd, buf.data(), std::min(kChunk, kTotal - sent));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(producer_fd, SHUT_WR);
    });
    std::thread consumer([consumer_fd] {
      std::vector<char> buf(kChunk);
      std::size_t got = 0;
      // Stops after kTotal bytes or at end of stream or error.
      while (got < kTotal) {
        auto n = ::read(consumer_fd, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    });
    // The relay runs on the benchmark thread while the producer and consumer run on their own
    // threads.
    relay(io, p1.b, p2.a);
    producer.join();
    consumer.join();
  }
  // Gives bytes_per_second: for example, 10 iterations count 640 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RelayStreamInterface(benchmark::State& state) {
  run_case(state, [](asio::io_context& io, tcp::socket& from, tcp::socket& to) {
    // The sockets are moved out of the pair into the streams, which keep them alive inside the
    // coroutine.
    auto src = std::make_shared<TcpStream>(std::move(from));
    auto dst = std::make_shared<TcpStream>(std::move(to));
    asio::co_spawn(io, [](StreamPtr s, StreamPtr d) -> asio::awaitable<void> {
      co_await orb::copy(d, s, kChunk);
      d->close_write();
    }(src, dst), asio::detached);
    io.run();
  });
}

void BM_RelayAsioDirect(benchmark::State& state) {
  run_case(state, [](asio::io_context& io, tcp::socket& from, tcp::socket& to) {
    asio::co_spawn(io, [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
      std::vector<char> buf(kChunk);
      for (;;) {
        boost::system::error_code ec;
        // redirect_error stores failures in ec instead of throwing; at end of stream ec is set and
        // the loop stops.
        auto n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n) co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      // Half-closes the outgoing socket so the consumer's read sees end of stream.
      to.shutdown(tcp::socket::shutdown_send);
    }(from, to), asio::detached);
    io.run();
  });
}

void BM_RelayBlockingLoop(benchmark::State& state) {
  // The io_context goes unused; reads and writes are plain blocking calls on the sockets'
  // descriptors.
  run_case(state, [](asio::io_context&, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(kChunk);
    int in = from.native_handle(), out = to.native_handle();
    for (;;) {
      auto n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        auto w = ::write(out, buf.data() + off, static_cast<std::size_t>(n) - off);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
    ::shutdown(out, SHUT_WR);
  });
}

// Real time is measured because the work spans three threads, and each case runs for at least two
// seconds.
BENCHMARK(BM_RelayAsioDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RelayStreamInterface)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RelayBlockingLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
