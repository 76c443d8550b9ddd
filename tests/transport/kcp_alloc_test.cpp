// The KCP engine and FEC codec must not allocate per packet once warmed up,
// even while repairing and retransmitting. Every heap allocation of this
// process is counted.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/kcp/engine.hpp"
#include "transport/kcp/fec.hpp"

#include "support/count_allocations.hpp"

namespace orb::transport::kcp {
namespace {

// A fixed-capacity datagram queue, allocated once.
struct Queue {
  static constexpr std::size_t kCap = 8192;
  std::vector<std::array<std::uint8_t, kMaxDatagram>> slots = std::vector<std::array<std::uint8_t, kMaxDatagram>>(kCap);
  std::vector<std::size_t> sizes = std::vector<std::size_t>(kCap);
  std::size_t head = 0, count = 0;
  void push(const std::uint8_t* p, std::size_t n) {
    if (count == kCap) return;
    auto i = (head + count++) % kCap;
    std::memcpy(slots[i].data(), p, n);
    sizes[i] = n;
  }
};

// One side: engine, FEC encoder and decoder; every 7th datagram it sends is lost.
struct Side {
  Queue* out;
  std::size_t sent = 0;
  FecEncoder enc{10, 3};
  FecDecoder dec{10, 3};
  Engine engine;
  std::uint32_t now = 0;
  FecDecoder::Recovered on_recovered;

  explicit Side(Queue* q)
      : out(q), engine(1, [this](std::uint8_t* p, std::size_t n) { emit(p, n); }) {
    engine.reserve_bytes(kFecHeaderSizePlus2);
    engine.set_mtu(1350);
    engine.set_nodelay(1, 20, 2, 1);
    engine.set_window(128, 512);
    engine.set_stream(true);
    on_recovered = [this](const std::uint8_t* p, std::size_t n) { engine.input(p, n, false, false, now); };
  }
  void emit(std::uint8_t* p, std::size_t n) {
    int parity = enc.encode(p, n);
    if (++sent % 7) out->push(p, n);
    for (int i = 0; i < parity; ++i)
      if (++sent % 7) out->push(enc.parity(i), enc.parity_size());
  }
  void receive(Queue& in) {
    while (in.count > 0) {
      const auto* p = in.slots[in.head].data();
      const auto n = in.sizes[in.head];
      in.head = (in.head + 1) % Queue::kCap;
      --in.count;
      dec.decode(p, n, now, on_recovered);
      if ((p[4] | p[5] << 8) == kFecTypeData) engine.input(p + kFecHeaderSizePlus2, n - kFecHeaderSizePlus2, true, false, now);
    }
  }
};

TEST(KcpAlloc, EngineAndFecAllocateNothingPerPacket) {
  Queue ab, ba;
  Side a(&ab), b(&ba);
  std::vector<std::uint8_t> chunk(16 * 1024, 0x5a), sink(64 * 1024);
  std::size_t received = 0;
  auto run = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      while (a.engine.wait_snd() < 128) a.engine.send(chunk.data(), chunk.size());
      a.now = b.now = a.now + 10;
      b.receive(ab);
      a.receive(ba);
      a.engine.flush(false, a.now);
      b.engine.flush(false, b.now);
      for (int n; (n = b.engine.recv(sink.data(), sink.size())) > 0;) received += static_cast<std::size_t>(n);
    }
  };
  run(3000);  // warm up: pools, rings and scratch reach their working size
  const std::size_t before_bytes = received;
  const long before = g_allocs.load();
  run(2000);
  EXPECT_EQ(g_allocs.load() - before, 0);
  EXPECT_GT(received - before_bytes, 10u << 20);  // it did move data meanwhile
  EXPECT_GT(b.dec.recovered_count(), 0u);
}

}  // namespace
}  // namespace orb::transport::kcp
