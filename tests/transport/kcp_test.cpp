// The KCP engine on a simulated link (virtual clock, loss, reordering,
// duplication), the FEC codec against vectors made by the Go library, and
// sessions between two of our own endpoints on loopback.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include "support/streams.hpp"
#include "transport/kcp/engine.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/kcp/kcp.hpp"
#include "transport/kcp/reed_solomon.hpp"

namespace orb::transport {
namespace {

using namespace kcp;
using test::pseudo_random_bytes;
using test::run;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Datagrams a hostile peer sends a 10+3 FEC decoder: parity ids 7..12,
// one id half the id space away and as long as a datagram can be, then data
// ids 0..3. The far id must not join group 0, whose shards are `small`
// bytes long.
std::vector<std::vector<std::uint8_t>> far_id_datagrams(std::size_t small) {
  auto make = [](std::uint32_t id, std::uint16_t type, std::size_t len) {
    std::vector<std::uint8_t> p(len, 0x5a);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    p[4] = static_cast<std::uint8_t>(type);
    p[5] = static_cast<std::uint8_t>(type >> 8);
    p[6] = static_cast<std::uint8_t>(len - kFecHeaderSize);
    p[7] = 0;
    return p;
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t id = 7; id <= 12; ++id) out.push_back(make(id, kFecTypeParity, small));
  out.push_back(make(0x80000006u, kFecTypeData, kMaxDatagram));
  for (std::uint32_t id = 0; id <= 3; ++id) out.push_back(make(id, kFecTypeData, small));
  return out;
}

// ------------------------------------------------------------ Reed-Solomon

TEST(KcpReedSolomon, ParityMatchesGoVectors) {
  const char* src = std::getenv("ORB_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ORB_TEST_SOURCE_DIR) + "/tests/support/peers/kcppeer/rs_golden.txt");
  ASSERT_TRUE(in) << "golden vectors missing";
  int lines = 0;
  int d, p;
  std::size_t len;
  std::string data_hex, parity_hex;
  while (in >> d >> p >> len >> data_hex >> parity_hex) {
    ++lines;
    SCOPED_TRACE(std::to_string(d) + "+" + std::to_string(p) + " len " + std::to_string(len));
    auto data = unhex(data_hex);
    auto want = unhex(parity_hex);
    ASSERT_EQ(data.size(), std::size_t(d) * len);
    std::vector<std::vector<std::uint8_t>> shards(static_cast<std::size_t>(d + p), std::vector<std::uint8_t>(len));
    for (int i = 0; i < d; ++i) std::copy_n(data.begin() + static_cast<long>(i * len), len, shards[static_cast<std::size_t>(i)].begin());
    std::vector<std::uint8_t*> ptrs;
    for (auto& s : shards) ptrs.push_back(s.data());
    ReedSolomon(d, p).encode(ptrs.data(), len);
    std::vector<std::uint8_t> got;
    for (int i = d; i < d + p; ++i) got.insert(got.end(), shards[static_cast<std::size_t>(i)].begin(), shards[static_cast<std::size_t>(i)].end());
    EXPECT_EQ(got, want);
  }
  EXPECT_GT(lines, 0);
}

// ------------------------------------------------------------------- FEC

// One group of 10 data datagrams (different lengths, like real traffic)
// and its 3 parity datagrams.
struct Group {
  std::vector<std::vector<std::uint8_t>> data, parity;
  std::vector<std::vector<std::uint8_t>> payloads;  // what each data datagram carries after its 8 bytes
};

Group make_group(FecEncoder& enc, std::uint32_t seed) {
  Group g;
  for (int i = 0; i < 10; ++i) {
    auto payload = bytes(pseudo_random_bytes(24 + static_cast<std::size_t>((i * 97 + seed) % 1300), seed + static_cast<std::uint32_t>(i)));
    std::vector<std::uint8_t> pkt(kFecHeaderSizePlus2 + payload.size());
    std::copy(payload.begin(), payload.end(), pkt.begin() + kFecHeaderSizePlus2);
    int n = enc.encode(pkt.data(), pkt.size());
    g.data.push_back(pkt);
    g.payloads.push_back(payload);
    if (n > 0)
      for (int k = 0; k < n; ++k) g.parity.emplace_back(enc.parity(k), enc.parity(k) + enc.parity_size());
  }
  return g;
}

TEST(KcpFec, HeaderLayout) {
  FecEncoder enc(10, 3);
  auto g = make_group(enc, 1);
  ASSERT_EQ(g.parity.size(), 3u);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto& d = g.data[i];
    EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24, static_cast<int>(i));
    EXPECT_EQ(d[4] | d[5] << 8, kFecTypeData);
    EXPECT_EQ(std::size_t(d[6] | d[7] << 8), d.size() - kFecHeaderSize);  // counts itself
  }
  std::size_t longest = 0;
  for (auto& d : g.data) longest = std::max(longest, d.size());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.parity[i][0], 10 + i);
    EXPECT_EQ(g.parity[i][4] | g.parity[i][5] << 8, kFecTypeParity);
    EXPECT_EQ(g.parity[i].size(), longest);
  }
}

TEST(KcpFec, LossTable) {
  // Which of the 13 datagrams of a group are lost (indexes 10..12 are
  // parity), and whether the lost data comes back.
  struct Case {
    const char* name;
    std::vector<int> lost;
    bool recovers;
  } cases[] = {
      {"nothing lost", {}, true},
      {"one data", {4}, true},
      {"first and last data", {0, 9}, true},
      {"three data", {1, 5, 8}, true},
      {"two data and a parity", {2, 3, 11}, true},
      {"only parity", {10, 11, 12}, true},
      {"four data", {0, 3, 6, 9}, false},
      {"three data and a parity", {1, 2, 3, 12}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FecEncoder enc(10, 3);
    FecDecoder dec(10, 3);
    auto g = make_group(enc, 7);
    std::vector<std::vector<std::uint8_t>> got;
    for (int i = 0; i < 13; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      const auto& pkt = i < 10 ? g.data[static_cast<std::size_t>(i)] : g.parity[static_cast<std::size_t>(i - 10)];
      dec.decode(pkt.data(), pkt.size(), 0, [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); });
    }
    std::vector<std::vector<std::uint8_t>> want;
    for (int i : c.lost)
      if (i < 10) want.push_back(g.payloads[static_cast<std::size_t>(i)]);
    if (c.recovers) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(KcpFec, DuplicatesStaleGroupsAndWrap) {
  FecEncoder enc(10, 3);
  // Start two datagrams before the sequence wraps, so one group straddles
  // the end of the id space unless the encoder wraps at a group boundary.
  enc.set_next_seqid(0xffffffffu / 13 * 13 - 13);
  FecDecoder dec(10, 3);
  auto g1 = make_group(enc, 3);
  auto g2 = make_group(enc, 4);
  EXPECT_EQ(g2.data[0][0] | g2.data[0][1] << 8 | g2.data[0][2] << 16 | g2.data[0][3] << 24, 0);
  int recovered = 0;
  auto count = [&](const std::uint8_t*, std::size_t) { ++recovered; };
  for (int i = 1; i < 10; ++i) {
    dec.decode(g2.data[static_cast<std::size_t>(i)].data(), g2.data[static_cast<std::size_t>(i)].size(), 0, count);
    dec.decode(g2.data[static_cast<std::size_t>(i)].data(), g2.data[static_cast<std::size_t>(i)].size(), 0, count);  // duplicate
  }
  dec.decode(g2.parity[0].data(), g2.parity[0].size(), 0, count);
  EXPECT_EQ(recovered, 1);

  // Lone parity datagrams of groups that never complete are dropped: the
  // queue stays within three groups, and a minute-old datagram goes too.
  FecDecoder dec2(10, 3);
  FecEncoder enc2(10, 3);
  for (int n = 0; n < 50; ++n) {
    auto g = make_group(enc2, static_cast<std::uint32_t>(n));
    dec2.decode(g.parity[0].data(), g.parity[0].size(), 0, count);
    EXPECT_LE(dec2.queued(), 39u);
  }
  auto g = make_group(enc2, 99);
  dec2.decode(g.parity[1].data(), g.parity[1].size(), 60001, count);
  EXPECT_EQ(dec2.queued(), 1u);
  (void)g1;
}

TEST(KcpFec, IdsFarFromTheNewestStayOutOfItsGroup) {
  // Far ids used to be queued inside group 0's range, and the group was
  // then padded to a negative length.
  for (std::size_t small : {kFecHeaderSizePlus2, std::size_t{kOverhead}}) {
    SCOPED_TRACE(small);
    FecDecoder dec(10, 3);
    int calls = 0;
    for (const auto& d : far_id_datagrams(small))
      dec.decode(d.data(), d.size(), 0, [&](const std::uint8_t*, std::size_t) { ++calls; });
    EXPECT_LE(dec.queued(), 39u);
  }

  // A peer that restarts its ids (far ahead or far behind the newest) is
  // still decoded: the old queue is dropped, the new group recovers.
  for (std::uint32_t start : {0x40000000u / 13 * 13, 0xc0000000u / 13 * 13}) {
    SCOPED_TRACE(start);
    FecEncoder enc(10, 3);
    FecDecoder dec(10, 3);
    auto count = [](int* n) { return [n](const std::uint8_t*, std::size_t) { ++*n; }; };
    int recovered = 0;
    auto g0 = make_group(enc, 1);
    for (int i = 1; i < 10; ++i) dec.decode(g0.data[static_cast<std::size_t>(i)].data(), g0.data[static_cast<std::size_t>(i)].size(), 0, count(&recovered));
    enc.set_next_seqid(start);
    auto g1 = make_group(enc, 2);
    for (int i = 0; i < 9; ++i) dec.decode(g1.data[static_cast<std::size_t>(i)].data(), g1.data[static_cast<std::size_t>(i)].size(), 0, count(&recovered));
    dec.decode(g1.parity[2].data(), g1.parity[2].size(), 0, count(&recovered));
    EXPECT_EQ(recovered, 1);
  }
}

TEST(KcpFec, RebuiltShardWithBadSizeIsDropped) {
  // A peer's parity can rebuild a data shard whose size field claims more
  // than the shard holds: it must be dropped, not read past its end.
  const std::size_t len = 34;  // bytes after the 6-byte header
  std::vector<std::uint8_t> s0(len, 0xaa), s1(len, 0xbb), par(len);
  s0[0] = s0[1] = 0xff;  // size 0xffff
  s1[0] = static_cast<std::uint8_t>(len);
  s1[1] = 0;
  std::uint8_t* shards[] = {s0.data(), s1.data(), par.data()};
  ReedSolomon(2, 1).encode(shards, len);
  auto datagram = [](std::uint32_t seqid, std::uint16_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(seqid), 0, 0, 0, static_cast<std::uint8_t>(type), 0};
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  auto d1 = datagram(1, kFecTypeData, s1), pp = datagram(2, kFecTypeParity, par);
  FecDecoder dec(2, 1);
  int calls = 0;
  dec.decode(d1.data(), d1.size(), 0, [&](const std::uint8_t*, std::size_t) { ++calls; });
  dec.decode(pp.data(), pp.size(), 0, [&](const std::uint8_t*, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(dec.malformed_count(), 1u);
}

// ------------------------------------------------------------- engine

// Two engines joined by a simulated link with a virtual clock.
struct Link {
  struct Packet {
    std::uint32_t at;
    std::vector<std::uint8_t> data;
  };
  double loss = 0, dup = 0, reorder = 0;
  std::uint32_t delay = 5;
  std::uint32_t now = 0;
  std::mt19937 rng{12345};
  std::deque<Packet> to_b, to_a;
  Engine a{7, [this](std::uint8_t* p, std::size_t n) { carry(to_b, p, n); }};
  Engine b{7, [this](std::uint8_t* p, std::size_t n) { carry(to_a, p, n); }};
  std::size_t sent = 0;

  void carry(std::deque<Packet>& q, std::uint8_t* p, std::size_t n) {
    ++sent;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    int copies = u(rng) < dup ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::uint32_t at = now + delay + (u(rng) < reorder ? 1 + rng() % 30 : 0);
      Packet pk{at, std::vector<std::uint8_t>(p, p + n)};
      auto it = q.end();
      while (it != q.begin() && std::prev(it)->at > at) --it;
      q.insert(it, std::move(pk));
    }
  }
  void deliver(std::deque<Packet>& q, Engine& e) {
    while (!q.empty() && q.front().at <= now) {
      auto pk = std::move(q.front());
      q.pop_front();
      e.input(pk.data.data(), pk.data.size(), true, false, now);
    }
  }
  // Advances the clock by 10 ms.
  void step() {
    now += 10;
    deliver(to_b, b);
    deliver(to_a, a);
    a.flush(false, now);
    b.flush(false, now);
  }
  void configure(bool stream, std::uint32_t wnd) {
    for (Engine* e : {&a, &b}) {
      e->set_stream(stream);
      e->set_nodelay(1, 10, 2, 1);
      e->set_window(wnd, wnd);
      e->set_mtu(1350);
    }
  }
};

std::string drain(Engine& e) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    int n = e.recv(buf.data(), buf.size());
    if (n < 0) return out;
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
  }
}

TEST(KcpEngine, DeliversInOrderOverBadLinks) {
  struct Case {
    const char* name;
    double loss, dup, reorder;
  } cases[] = {
      {"clean", 0, 0, 0},
      {"10% loss", 0.10, 0, 0},
      {"30% loss, duplicates, reordering", 0.30, 0.2, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    l.loss = c.loss;
    l.dup = c.dup;
    l.reorder = c.reorder;
    l.configure(true, 64);
    const auto data = pseudo_random_bytes(400000, 5);
    std::size_t off = 0;
    std::string got;
    for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
      while (off < data.size() && l.a.wait_snd() < 64) {
        std::size_t n = std::min<std::size_t>(5000, data.size() - off);
        ASSERT_EQ(l.a.send(reinterpret_cast<const std::uint8_t*>(data.data() + off), n), 0);
        off += n;
      }
      l.step();
      got += drain(l.b);
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(l.a.dead());
  }
}

TEST(KcpEngine, MessageModeKeepsBoundariesStreamModeJoins) {
  Link l;
  l.configure(false, 256);
  const std::size_t mss = l.a.mss();
  std::vector<std::size_t> sizes = {1, mss - 1, mss, mss + 1, 3 * mss + 5, 200 * mss};
  std::vector<std::string> msgs;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    msgs.push_back(pseudo_random_bytes(sizes[i], static_cast<std::uint32_t>(i)));
    ASSERT_EQ(l.a.send(reinterpret_cast<const std::uint8_t*>(msgs.back().data()), msgs.back().size()), 0);
  }
  std::vector<std::uint8_t> too_big(256 * mss);
  EXPECT_EQ(l.a.send(too_big.data(), too_big.size()), -2);  // more than 255 fragments
  EXPECT_EQ(l.a.send(too_big.data(), 0), -1);
  std::vector<std::string> got;
  std::vector<std::uint8_t> buf(300 * mss);
  for (int i = 0; i < 1000 && got.size() < msgs.size(); ++i) {
    l.step();
    int size = l.b.peek_size();
    if (size < 0) continue;
    std::uint8_t small[1];
    if (size > 1) {
      EXPECT_EQ(l.b.recv(small, 1), -2);
    }
    int n = l.b.recv(buf.data(), buf.size());
    ASSERT_EQ(n, size);
    got.emplace_back(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, msgs);

  // Stream mode: small writes fill shared segments.
  Link s;
  s.configure(true, 256);
  for (int i = 0; i < 100; ++i) s.a.send(reinterpret_cast<const std::uint8_t*>("abcde"), 5);
  EXPECT_EQ(s.a.wait_snd(), 1u);
  for (int i = 0; i < 10; ++i) s.step();
  EXPECT_EQ(s.b.peek_size(), 500);
}

TEST(KcpEngine, WindowsLimitFlightAndProbeReopens) {
  Link l;
  l.configure(true, 256);
  l.a.set_window(8, 256);
  l.b.set_window(256, 16);  // b never reads at first: its queue fills
  const auto data = pseudo_random_bytes(200 * l.a.mss(), 9);
  l.a.send(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::size_t max_flight = 0;
  for (int i = 0; i < 300; ++i) {
    l.step();
    max_flight = std::max(max_flight, l.a.in_flight());
  }
  EXPECT_LE(max_flight, 8u);
  EXPECT_EQ(l.a.rmt_wnd(), 0u);  // b's queue is full
  // Reading reopens the window; b tells a at once, and data flows again.
  std::string got = drain(l.b);
  EXPECT_EQ(got.size(), 16 * l.a.mss());
  for (int i = 0; i < 3000 && got.size() < data.size(); ++i) {
    l.step();
    got += drain(l.b);
  }
  EXPECT_TRUE(got == data);
}

TEST(KcpEngine, ProbesAClosedWindowWhenTheUpdateIsLost) {
  Link l;
  l.configure(true, 256);
  l.b.set_window(256, 4);
  // Exactly what b can take (4 queued, 4 buffered): all acked, nothing to
  // retransmit, and b's window reads zero.
  const auto data = pseudo_random_bytes(40 * l.a.mss(), 3);
  l.a.send(reinterpret_cast<const std::uint8_t*>(data.data()), 8 * l.a.mss());
  for (int i = 0; i < 50; ++i) l.step();
  ASSERT_EQ(l.a.rmt_wnd(), 0u);
  l.a.send(reinterpret_cast<const std::uint8_t*>(data.data()) + 8 * l.a.mss(), data.size() - 8 * l.a.mss());
  // The window update after this read is lost; only a's probe (after 7 s)
  // brings the news.
  std::string got = drain(l.b);
  l.loss = 1;
  l.step();
  l.loss = 0;
  for (int i = 0; i < 2000 && got.size() < data.size(); ++i) {
    l.step();
    got += drain(l.b);
  }
  EXPECT_TRUE(got == data);
  // The first probe goes 7 s after the window was seen closed (within the
  // first half second).
  EXPECT_GE(l.now, 7000u);
}

TEST(KcpEngine, AckNoDelaySendsAcksFromInput) {
  for (bool nodelay : {false, true}) {
    std::vector<std::vector<std::uint8_t>> to_b;
    int b_out = 0;
    Engine a(7, [&](std::uint8_t* p, std::size_t n) { to_b.emplace_back(p, p + n); });
    Engine b(7, [&](std::uint8_t*, std::size_t) { ++b_out; });
    a.send(reinterpret_cast<const std::uint8_t*>("hi"), 2);
    a.flush(false, 0);
    a.flush(false, 10);  // the first flush only opens the congestion window
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(b.input(to_b[0].data(), to_b[0].size(), true, nodelay, 10), 0);
    EXPECT_EQ(b_out, nodelay ? 1 : 0) << "ack no-delay " << nodelay;
    b.flush(false, 20);
    EXPECT_EQ(b_out, 1);  // without it, the ack waits for the flush
  }
}

TEST(KcpEngine, RejectsMalformedInput) {
  Engine e(7, [](std::uint8_t*, std::size_t) {});
  auto seg = [](std::uint32_t conv, std::uint8_t cmd, std::uint32_t len, std::size_t body) {
    std::vector<std::uint8_t> p(24 + body, 0);
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(conv >> (8 * i));
    p[4] = cmd;
    for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(20 + i)] = static_cast<std::uint8_t>(len >> (8 * i));
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pkt;
    int want;
  } cases[] = {
      {"short", std::vector<std::uint8_t>(10), -1},
      {"other conversation", seg(8, kCmdPush, 0, 0), -1},
      {"length beyond datagram", seg(7, kCmdPush, 100, 10), -2},
      {"huge length", seg(7, kCmdPush, 0xffffffffu, 10), -2},
      {"unknown command", seg(7, 99, 0, 0), -3},
      {"push", seg(7, kCmdPush, 3, 3), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(e.input(c.pkt.data(), c.pkt.size(), true, false, 0), c.want) << c.name;
}

TEST(KcpEngine, NoDelayLowersMinimumRto) {
  for (int nodelay : {0, 1}) {
    Link l;
    l.delay = 1;
    l.a.set_nodelay(nodelay, 10, 0, 1);
    l.b.set_nodelay(nodelay, 10, 0, 1);
    const char msg[] = "x";
    for (int i = 0; i < 50; ++i) {
      l.a.send(reinterpret_cast<const std::uint8_t*>(msg), 1);
      l.step();
      l.step();
      drain(l.b);
    }
    EXPECT_EQ(l.a.rto(), nodelay ? 30u : 100u) << "nodelay " << nodelay;
  }
}

TEST(KcpEngine, DeadLinkAfterRepeatedTimeouts) {
  Link l;
  l.configure(true, 32);
  l.a.set_dead_link(5);
  l.loss = 1;
  l.a.send(reinterpret_cast<const std::uint8_t*>("hello"), 5);
  for (int i = 0; i < 2000 && !l.a.dead(); ++i) l.step();
  EXPECT_TRUE(l.a.dead());
}

// ------------------------------------------------------------- sessions

std::shared_ptr<KcpListener> listen_kcp(Runtime& rt, const KcpOptions& o) {
  auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
  EXPECT_TRUE(sock.ok());
  auto l = KcpListener::serve(*sock, o, true);
  EXPECT_TRUE(l.ok());
  return *l;
}

UdpEndpoint endpoint_of(const Addr& a) { return *resolve_udp_addr(a.address); }

asio::awaitable<void> echo_one(std::shared_ptr<KcpListener> l) {
  auto s = co_await l->accept();
  if (!s) co_return;
  char buf[16384];
  for (;;) {
    auto r = co_await (*s)->read_some(asio::buffer(buf));
    if (r.err) break;
    auto w = co_await (*s)->write(asio::buffer(buf, r.n));
    if (w.err) break;
  }
  (*s)->close();
}

TEST(KcpSession, EchoBetweenOurOwnEndpoints) {
  Runtime rt(2);
  auto l = listen_kcp(rt, KcpOptions{});
  // KCP has no end-of-stream: the echo ends when the test cancels it.
  auto echo_ctx = Context::background().with_cancel();
  auto echo = spawn(rt.executor(), echo_ctx, echo_one(l));
  const auto data = pseudo_random_bytes(2 << 20, 1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(sock.ok());
    auto c = NewKCPConnFromUDP(*sock, false, l->addr().address);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto s = *c;
    EXPECT_EQ(s->remote_addr(), l->addr());
    EXPECT_EQ(s->local_addr().network, "udp");
    auto writer = [](StreamPtr s, const std::string* d) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < d->size(); i += 100000) {
        auto w = co_await s->write(asio::buffer(d->data() + i, std::min<std::size_t>(100000, d->size() - i)));
        EXPECT_FALSE(w.err);
      }
    };
    auto wt = spawn(rt.executor(), Context::background(), writer(s, &data));
    std::string back(data.size(), '\0');
    auto r = co_await read_full(s, asio::buffer(back));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(back == data);
    co_await wt.wait();
    s->close();
    // The socket was ours to begin with: still open after the session.
    auto w = co_await (*sock)->write_to(asio::buffer("x", 1), endpoint_of(l->addr()));
    EXPECT_FALSE(w.err);
    (*sock)->close();
  });
  l->close();
  echo_ctx.cancel();
  EXPECT_TRUE(echo.wait_blocking_for(5s));
}

TEST(KcpSession, CloseDeadlineAndCancel) {
  Runtime rt(1);
  auto l = listen_kcp(rt, KcpOptions{});
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_kcp(Context::background(), l->addr().address, connector_kcp_options());
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto s = *c;
    char buf[10];
    // Read deadline: a pending read fails when it passes.
    EXPECT_FALSE(s->set_read_deadline(SteadyClock::now() + 100ms));
    auto t0 = SteadyClock::now();
    auto r = co_await s->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::io_timeout())) << r.err.message();
    EXPECT_GE(SteadyClock::now() - t0, 90ms);
    EXPECT_FALSE(s->set_read_deadline(std::nullopt));

    // Cancellation of the task's context ends a pending read.
    auto ctx = Context::background().with_cancel();
    auto reader = [](StreamPtr s) -> asio::awaitable<void> {
      char b[10];
      auto r = co_await s->read_some(asio::buffer(b));
      EXPECT_TRUE(is(r.err, errs::canceled())) << r.err.message();
    };
    auto t = spawn(s->get_executor(), ctx, reader(s));
    co_await sleep_for(Context::background(), 50ms);
    ctx.cancel();
    co_await t.wait();

    // Close wakes a pending read; later calls fail the same way.
    auto t2 = spawn(rt.executor(), Context::background(), [](StreamPtr s) -> asio::awaitable<void> {
      char b[10];
      auto r = co_await s->read_some(asio::buffer(b));
      EXPECT_TRUE(is(r.err, errs::closed())) << r.err.message();
    }(s));
    co_await sleep_for(Context::background(), 50ms);
    s->close();
    s->close();
    co_await t2.wait();
    auto w = co_await s->write(asio::buffer("abc", 3));
    EXPECT_TRUE(is(w.err, errs::closed()));
  });
  l->close();
}

TEST(KcpSession, WriteWaitsForTheWindowAndTimesOut) {
  // A peer that never acknowledges: the write fills the window and then
  // waits until its deadline.
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto sink = listen_udp(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(sink.ok());
    KcpOptions o;
    o.snd_wnd = 16;
    auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
    auto s = new_kcp_session(*sock, endpoint_of((*sink)->local_addr()), o, true);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    EXPECT_FALSE((*s)->set_write_deadline(SteadyClock::now() + 200ms));
    const auto data = pseudo_random_bytes(100 * 1400, 2);
    auto w = co_await (*s)->write(asio::buffer(data));
    EXPECT_TRUE(is(w.err, errs::io_timeout())) << w.err.message();
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, data.size());
    (*s)->close();
    (*sink)->close();
  });
}

TEST(KcpSession, IgnoresDatagramsFromOtherSources) {
  // On an unconnected socket anyone can send us datagrams; only the peer's
  // count, even when a stranger speaks the same conversation.
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto ours = listen_udp(rt.executor(), "127.0.0.1", 0);
    auto peer = listen_udp(rt.executor(), "127.0.0.1", 0);
    auto stranger = listen_udp(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(ours.ok() && peer.ok() && stranger.ok());
    if (!ours.ok() || !peer.ok() || !stranger.ok()) co_return;
    const auto our_ep = endpoint_of((*ours)->local_addr());
    auto s = new_kcp_session(*ours, endpoint_of((*peer)->local_addr()), KcpOptions{}, true);
    auto from_peer = new_kcp_session(*peer, our_ep, KcpOptions{}, true);
    auto from_stranger = new_kcp_session(*stranger, our_ep, KcpOptions{}, true);
    EXPECT_TRUE(s.ok() && from_peer.ok() && from_stranger.ok());
    if (!s.ok() || !from_peer.ok() || !from_stranger.ok()) co_return;
    EXPECT_FALSE((co_await (*from_stranger)->write(asio::buffer("evil", 4))).err);
    co_await sleep_for(Context::background(), 100ms);
    EXPECT_FALSE((co_await (*from_peer)->write(asio::buffer("good", 4))).err);
    EXPECT_FALSE((*s)->set_read_deadline(SteadyClock::now() + 2s));
    char buf[16];
    auto r = co_await (*s)->read_some(asio::buffer(buf));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(buf, r.n), "good");
    for (auto* x : {&*s, &*from_peer, &*from_stranger}) (*x)->close();
  });
}

TEST(KcpSession, DialedClientSurvivesHostileFecFromTheDialledAddress) {
  // The "server" is a bare UDP socket: once the client has spoken, it
  // answers with datagrams that once crashed the FEC decoder, then a
  // normal KCP reply must still get through.
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto server = listen_udp(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(server.ok());
    if (!server.ok()) co_return;
    auto c = co_await dial_kcp(Context::background(), (*server)->local_addr().address, KcpOptions{});
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    EXPECT_FALSE((co_await (*c)->write(asio::buffer("hello", 5))).err);
    std::vector<std::uint8_t> buf(kMaxDatagram);
    auto r = co_await (*server)->read_from(asio::buffer(buf));
    EXPECT_FALSE(r.err);
    if (r.err) co_return;
    for (const auto& d : far_id_datagrams(kOverhead)) EXPECT_FALSE((co_await (*server)->write_to(asio::buffer(d), r.from)).err);

    // A real KCP peer on the server socket: the client still works.
    auto peer = new_kcp_session(*server, r.from, [&] {
      KcpOptions o;
      o.conv = static_cast<KcpSession&>(**c).conv();
      return o;
    }(), false);
    EXPECT_TRUE(peer.ok());
    if (!peer.ok()) co_return;
    EXPECT_FALSE((co_await (*peer)->write(asio::buffer("still here", 10))).err);
    EXPECT_FALSE((*c)->set_read_deadline(SteadyClock::now() + 20s));
    char got[10];
    auto rr = co_await read_full(*c, asio::buffer(got));
    EXPECT_FALSE(rr.err) << rr.err.message();
    EXPECT_EQ(std::string(got, rr.n), "still here");
    EXPECT_GE(static_cast<KcpSession&>(**c).stats().datagrams_in, 11u);
    (*peer)->close();
    (*c)->close();
    (*server)->close();
  });
}

TEST(KcpSession, ListenerCapsLiveSessions) {
  // With room for one session, a second address is heard only once the
  // first session has closed.
  Runtime rt(2);
  KcpOptions o;
  o.max_sessions = 1;
  auto l = listen_kcp(rt, o);
  run(rt, [&]() -> asio::awaitable<void> {
    auto c1 = co_await dial_kcp(Context::background(), l->addr().address, KcpOptions{});
    auto c2 = co_await dial_kcp(Context::background(), l->addr().address, KcpOptions{});
    EXPECT_TRUE(c1.ok() && c2.ok());
    if (!c1.ok() || !c2.ok()) co_return;
    EXPECT_FALSE((co_await (*c1)->write(asio::buffer("one", 3))).err);
    auto s1 = co_await l->accept();
    EXPECT_TRUE(s1.ok());
    if (!s1) co_return;
    EXPECT_FALSE((co_await (*c2)->write(asio::buffer("two", 3))).err);

    // The second client keeps retransmitting, but there is no room.
    auto ctx = Context::background().with_cancel();
    auto accept_one = [](std::shared_ptr<KcpListener> l, Result<StreamPtr>* out) -> asio::awaitable<void> {
      *out = co_await l->accept();
    };
    Result<StreamPtr> s2 = errs::closed();
    auto t = spawn(rt.executor(), ctx, accept_one(l, &s2));
    co_await sleep_for(Context::background(), 500ms);
    ctx.cancel();
    co_await t.wait();
    EXPECT_FALSE(s2.ok());

    (*s1)->close();
    s2 = co_await l->accept();
    EXPECT_TRUE(s2.ok());
    if (!s2) co_return;
    EXPECT_FALSE((*s2)->set_read_deadline(SteadyClock::now() + 20s));
    char buf[3];
    auto r = co_await read_full(*s2, asio::buffer(buf));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(buf, r.n), "two");
    for (auto* s : {&*c1, &*c2, &*s2}) (*s)->close();
  });
  l->close();
}

TEST(KcpSession, DialedSessionClosesItsOwnSocket) {
  Runtime rt(1);
  auto l = listen_kcp(rt, KcpOptions{});
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_kcp(Context::background(), l->addr().address, connector_kcp_options(), "127.0.0.1");
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto local = endpoint_of((*c)->local_addr());
    EXPECT_EQ((*c)->local_addr().network, "udp");
    (*c)->close();
    // The port is free again once the session has sent its last datagrams.
    bool rebound = false;
    for (int i = 0; i < 50 && !rebound; ++i) {
      auto again = listen_udp(rt.executor(), "127.0.0.1", local.port());
      if (again.ok()) {
        rebound = true;
        (*again)->close();
      } else {
        co_await sleep_for(Context::background(), 20ms);
      }
    }
    EXPECT_TRUE(rebound);
  });
  l->close();
}

TEST(KcpSession, DualStackListenerAnswersIPv4Clients) {
  Runtime rt(1);
  auto sock = listen_udp(rt.executor(), "::", 0);
  if (!sock.ok()) GTEST_SKIP() << "no IPv6: " << sock.error().message();
  auto l = KcpListener::serve(*sock, KcpOptions{}, true);
  ASSERT_TRUE(l.ok());
  // KCP has no end-of-stream: the echo ends when the test cancels it.
  auto echo_ctx = Context::background().with_cancel();
  auto echo = spawn(rt.executor(), echo_ctx, echo_one(*l));
  const auto port = endpoint_of((*l)->addr()).port();
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_kcp(Context::background(), "127.0.0.1:" + std::to_string(port), KcpOptions{});
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    EXPECT_FALSE((co_await (*c)->write(asio::buffer("ping", 4))).err);
    EXPECT_FALSE((*c)->set_read_deadline(SteadyClock::now() + 3s));
    char buf[4];
    auto r = co_await read_full(*c, asio::buffer(buf));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::string(buf, r.n), "ping");
    (*c)->close();
  });
  (*l)->close();
  echo_ctx.cancel();
  EXPECT_TRUE(echo.wait_blocking_for(5s));
}

TEST(KcpSession, BadRemoteAddressIsAnError) {
  Runtime rt(1);
  auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(sock.ok());
  EXPECT_FALSE(NewKCPConnFromUDP(*sock, false, "no-port-here").ok());
  EXPECT_FALSE(NewKCPConnFromUDP(*sock, false, "host.invalid:1").ok());
  (*sock)->close();
}

}  // namespace
}  // namespace orb::transport
