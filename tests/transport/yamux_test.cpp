// yamux: the engine fed exact frames (header layout, windows, the faults
// that end a session, FIN/RST, go-away, ping, open and close timeouts,
// received data kept across later input and partial reads, and the memory
// it holds), and sessions of both roles over an in-memory pipe with many
// parallel streams.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/streams.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::transport::yamux {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = Engine::Clock;

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, std::string_view payload = {}) {
  Bytes b(kHeaderSize);
  encode_header(b.data(), Header{kVersion, type, flags, id, length});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(YamuxHeader, ExactBytes) {
  struct Case {
    Header h;
    const char* bytes;
  } cases[] = {
      {{0, kTypeData, 0, 1, 5}, "000000000000000100000005"},
      {{0, kTypeWindowUpdate, kFlagSyn, 1, 0}, "000100010000000100000000"},
      {{0, kTypeWindowUpdate, kFlagAck, 2, 0x5c0000}, "0001000200000002005c0000"},
      {{0, kTypeData, kFlagFin | kFlagRst, 0x01020304, 0xfffffffe}, "0000000c01020304fffffffe"},
      {{0, kTypePing, kFlagSyn, 0, 0xdeadbeef}, "0002000100000000deadbeef"},
      {{0, kTypeGoAway, 0, 0, kGoAwayProtocolError}, "000300000000000000000001"},
  };
  for (const auto& c : cases) {
    Bytes b(kHeaderSize);
    encode_header(b.data(), c.h);
    EXPECT_EQ(hex(b), c.bytes);
    EXPECT_EQ(decode_header(b.data()), c.h);
  }
}

// Records what the engine reports.
struct Recorder : Engine::Observer {
  std::vector<std::uint32_t> changed;
  int accepts = 0;
  std::vector<std::uint32_t> replies;
  std::vector<std::string> logs;
  void on_stream(std::uint32_t id) override { changed.push_back(id); }
  void on_accept() override { ++accepts; }
  void on_ping_reply(std::uint32_t v) override { replies.push_back(v); }
  void on_log(std::string_view l) override { logs.emplace_back(l); }
};

struct Side {
  explicit Side(Role role, std::uint32_t max_window = kInitialWindow, std::size_t backlog = 256)
      : engine(Engine::Options{role, max_window, backlog, std::chrono::seconds(5), std::chrono::seconds(10)}, rec) {}
  Bytes out() {
    Bytes b;
    engine.take_output(b);
    return b;
  }
  void in(const Bytes& b) { engine.input(b.data(), b.size()); }
  std::string read(std::uint32_t id, std::size_t max, StreamStatus* st = nullptr) {
    std::string s(max, '\0');
    std::size_t n = 0;
    auto r = engine.read(id, reinterpret_cast<std::uint8_t*>(s.data()), max, n);
    if (st) *st = r;
    s.resize(n);
    return s;
  }
  StreamStatus write(std::uint32_t id, std::string_view data, std::size_t* n = nullptr) {
    std::size_t k = 0;
    auto r = engine.write(id, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), k);
    if (n) *n = k;
    return r;
  }
  Recorder rec;
  Engine engine;
};

// Moves everything queued on `a` into `b`.
void pump(Side& a, Side& b) { b.in(a.out()); }

TEST(YamuxEngine, OpenAcceptAndExchange) {
  Side c(Role::client), s(Role::server);
  auto now = Clock::now();
  std::uint32_t id = c.engine.open(now);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(hex(c.out()), "000100010000000100000000");  // window update, SYN, no extra window
  EXPECT_EQ(c.engine.unacknowledged(), 1u);

  // Data may follow the SYN before the acknowledgement.
  EXPECT_EQ(c.write(id, "hello"), StreamStatus::ok);
  auto wire = c.out();
  EXPECT_EQ(hex(wire), "00000000000000010000000568656c6c6f");
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
  s.in(wire);
  EXPECT_EQ(s.rec.accepts, 1);
  EXPECT_EQ(s.engine.accept(), 1u);
  auto ack = s.out();
  EXPECT_EQ(hex(ack), "000100020000000100000000");  // ACK
  EXPECT_EQ(s.read(1, 100), "hello");

  c.in(ack);
  EXPECT_EQ(c.engine.unacknowledged(), 0u);
  EXPECT_EQ(s.write(1, "world"), StreamStatus::ok);
  pump(s, c);
  EXPECT_EQ(c.read(1, 3), "wor");
  EXPECT_EQ(c.read(1, 100), "ld");
  StreamStatus st;
  EXPECT_EQ(c.read(1, 100, &st), "");
  EXPECT_EQ(st, StreamStatus::would_block);

  // Ids go up by two on each side.
  EXPECT_EQ(c.engine.open(now), 3u);
  EXPECT_EQ(s.engine.open(now), 2u);
}

TEST(YamuxEngine, SendWindowLimitsWritesUntilUpdated) {
  Side c(Role::client);
  auto id = c.engine.open(Clock::now());
  c.out();
  std::string big(kInitialWindow + 1000, 'x');
  std::size_t n = 0;
  EXPECT_EQ(c.write(id, big, &n), StreamStatus::ok);
  EXPECT_EQ(n, kInitialWindow);
  // Cut in frames of at most 64 KiB.
  auto out = c.out();
  EXPECT_EQ(out.size(), kInitialWindow + 4 * kHeaderSize);
  EXPECT_EQ(c.write(id, "y", &n), StreamStatus::would_block);
  c.in(frame(kTypeWindowUpdate, kFlagAck, id, 10));
  EXPECT_EQ(c.engine.send_window(id), 10u);
  EXPECT_EQ(c.write(id, big, &n), StreamStatus::ok);
  EXPECT_EQ(n, 10u);
}

TEST(YamuxEngine, WindowUpdateOnceHalfTheWindowIsConsumed) {
  Side s(Role::server);
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
  s.engine.accept();
  s.out();
  std::string half(kInitialWindow / 2, 'a');
  s.in(frame(kTypeData, 0, 1, static_cast<std::uint32_t>(half.size()), half));
  EXPECT_EQ(s.engine.recv_window(1), kInitialWindow / 2);
  EXPECT_EQ(s.read(1, half.size() - 1).size(), half.size() - 1);
  EXPECT_TRUE(s.out().empty());  // less than half consumed and released
  EXPECT_EQ(s.read(1, 1), "a");
  EXPECT_EQ(hex(s.out()), "000100000000000100020000");  // +128 KiB
  EXPECT_EQ(s.engine.recv_window(1), kInitialWindow);
}

TEST(YamuxEngine, WindowGrowsToTheConfiguredMaximum) {
  constexpr std::uint32_t kMax = 6 * 1024 * 1024;
  Side c(Role::client, kMax), s(Role::server, kMax);
  auto id = c.engine.open(Clock::now());
  // The SYN grants the extra window at once.
  auto syn = c.out();
  EXPECT_EQ(hex(syn), "000100010000000100" "5c0000");
  s.in(syn);
  s.engine.accept();
  pump(s, c);
  EXPECT_EQ(c.engine.send_window(id), kMax);
  EXPECT_EQ(s.engine.send_window(id), kMax);
  EXPECT_EQ(c.engine.recv_window(id), kMax);

  // The peer may fill all of it; reading it back refills it.
  std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 6; ++i) {
    std::size_t n = 0;
    ASSERT_EQ(s.write(id, chunk, &n), StreamStatus::ok);
    ASSERT_EQ(n, chunk.size());
  }
  pump(s, c);
  EXPECT_TRUE(c.engine.ended() == false);
  EXPECT_EQ(c.engine.buffered(id), std::size_t{kMax});
  EXPECT_EQ(c.engine.recv_window(id), 0u);
  EXPECT_EQ(c.read(id, kMax).size(), std::size_t{kMax});
  pump(c, s);
  EXPECT_EQ(s.engine.send_window(id), kMax);
}

// The faults that end a session: each one queues a go-away with the
// protocol-error code and no further input is taken.
TEST(YamuxEngine, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* text;
  } cases[] = {
      {"more data than the window",
       {frame(kTypeData, 0, 1, kInitialWindow - 1, std::string(kInitialWindow - 1, 'a')), frame(kTypeData, 0, 1, 2, "bc")},
       "stream 1 sent 2 bytes, window is 1"},
      // Refused on the header alone: no payload needs to arrive.
      {"frame longer than the window", {frame(kTypeData, 0, 1, kInitialWindow + 1)}, "stream 1 sent 262145 bytes, window is 262144"},
      {"unknown frame type", {frame(4, 0, 1, 0)}, "unknown frame type 4"},
      {"version", {Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, "invalid protocol version 1"},
      {"duplicate stream", {frame(kTypeWindowUpdate, kFlagSyn, 1, 0)}, "duplicate stream 1"},
      {"our parity", {frame(kTypeWindowUpdate, kFlagSyn, 2, 0)}, "stream 2 opened with the wrong parity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s(Role::server);
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
    s.engine.accept();
    s.out();
    for (const auto& f : c.frames) s.in(f);
    ASSERT_TRUE(s.engine.ended());
    EXPECT_TRUE(is(s.engine.error(), errors::protocol()));
    EXPECT_EQ(s.engine.error().message(), std::string("yamux protocol error: ") + c.text);
    EXPECT_EQ(hex(s.out()), "000300000000000000000001");
    EXPECT_EQ(s.write(1, "x"), StreamStatus::session_ended);
    s.in(frame(kTypePing, kFlagSyn, 0, 7));
    EXPECT_TRUE(s.out().empty());
  }
}

TEST(YamuxEngine, FinAndRst) {
  Side s(Role::server);
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 3, 0));
  s.engine.accept();
  s.engine.accept();
  s.out();
  // Data then FIN in one frame: the data is read, then end of stream.
  s.in(frame(kTypeData, kFlagFin, 1, 3, "bye"));
  StreamStatus st;
  EXPECT_EQ(s.read(1, 10, &st), "bye");
  s.read(1, 10, &st);
  EXPECT_EQ(st, StreamStatus::eof);
  // We can still write after the peer's FIN; no window update for a
  // finished direction.
  EXPECT_EQ(s.write(1, "ok"), StreamStatus::ok);
  s.out();
  // RST drops what was buffered.
  s.in(frame(kTypeData, 0, 3, 3, "abc"));
  s.in(frame(kTypeWindowUpdate, kFlagRst, 3, 0));
  s.read(3, 10, &st);
  EXPECT_EQ(st, StreamStatus::reset);
  EXPECT_EQ(s.write(3, "x"), StreamStatus::reset);
  EXPECT_EQ(s.engine.buffered(3), 0u);

  // Half-close here: FIN goes out, writes fail, reads go on.
  EXPECT_EQ(s.engine.close_write(1), StreamStatus::ok);
  EXPECT_EQ(hex(s.out()), "000100040000000100000000");
  EXPECT_EQ(s.write(1, "x"), StreamStatus::closed);
  // Frames for unknown streams are read and dropped.
  s.in(frame(kTypeData, 0, 99, 4, "lost"));
  s.in(frame(kTypeWindowUpdate, 0, 99, 4));
  EXPECT_FALSE(s.engine.ended());
}

TEST(YamuxEngine, CloseSendsFinDropsLaterDataAndForgetsTheStream) {
  Side c(Role::client);
  auto now = Clock::now();
  auto a = c.engine.open(now), b = c.engine.open(now);
  c.out();
  c.in(frame(kTypeWindowUpdate, kFlagAck, a, 0));
  c.in(frame(kTypeWindowUpdate, kFlagAck, b, 0));
  c.engine.close(a, now);
  EXPECT_EQ(hex(c.out()), "000100040000000100000000");
  StreamStatus st;
  c.read(a, 10, &st);
  EXPECT_EQ(st, StreamStatus::closed);
  EXPECT_EQ(c.write(a, "x"), StreamStatus::closed);
  // Data still in flight is counted against the window but not kept.
  c.in(frame(kTypeData, 0, a, 5, "late!"));
  EXPECT_EQ(c.engine.buffered(a), 0u);
  EXPECT_EQ(c.engine.recv_window(a), kInitialWindow - 5);
  EXPECT_EQ(c.engine.stream_count(), 2u);
  // The peer's FIN completes the close.
  c.in(frame(kTypeWindowUpdate, kFlagFin, a, 0));
  EXPECT_EQ(c.engine.stream_count(), 1u);

  // A peer that never closes: the close timeout resets the stream.
  c.engine.close(b, now);
  c.out();
  c.engine.tick(now + std::chrono::seconds(9));
  EXPECT_TRUE(c.out().empty());
  c.engine.tick(now + std::chrono::seconds(10));
  EXPECT_EQ(hex(c.out()), "000100080000000300000000");
  EXPECT_EQ(c.engine.stream_count(), 0u);
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Received data is kept where it landed in the input (large pieces) or
// copied into blocks (small ones); the reader must see every byte in order
// whatever the frame sizes, the input splits, the read sizes and a waiting
// reader taking part of it, and later input must never overwrite what a
// stream still holds. Stream 3's last frame carries FIN.
TEST(YamuxEngine, BufferedDataSurvivesLaterInputAndAnyReads) {
  struct Case {
    const char* name;
    std::size_t split;     // bytes per input call
    std::size_t read_max;  // bytes per read between inputs
    bool waiting_reader;   // stream 1's reader lends its buffer before each input
  } cases[] = {
      {"whole frames, big reads", 1 << 20, 1 << 20, false},
      {"chunk-sized input, partial reads", 128 * 1024, 7000, false},
      {"odd splits, tiny reads", 5001, 7, false},
      {"header-sized splits", 12, 4096, false},
      {"waiting reader takes part", 30000, 16383, true},
      // 70000 - 53620 leaves a rest a few bytes over a 16 KiB block's room.
      {"rests around the block size", 1 << 20, 53620, false},
  };
  const std::size_t sizes[] = {70000, 5, 16384, 16383, 40000, 1, 20000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s(Role::server);
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 3, 0));
    s.engine.accept();
    s.engine.accept();
    s.out();
    std::string sent[2], got[2];
    Bytes wire;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      for (int k = 0; k < 2; ++k) {
        std::string p = pattern(sizes[i], static_cast<std::uint32_t>(i * 2 + k + 1));
        const bool last = i + 1 == std::size(sizes);
        auto f = frame(kTypeData, (k == 1 && last) ? kFlagFin : 0, k == 0 ? 1 : 3, static_cast<std::uint32_t>(p.size()), p);
        wire.insert(wire.end(), f.begin(), f.end());
        sent[k] += p;
      }
    std::string lent(c.read_max, '\0');
    for (std::size_t off = 0; off < wire.size(); off += c.split) {
      if (c.waiting_reader) s.engine.set_read_target(1, reinterpret_cast<std::uint8_t*>(lent.data()), lent.size());
      s.engine.input(wire.data() + off, std::min(c.split, wire.size() - off));
      ASSERT_FALSE(s.engine.ended()) << s.engine.error().message();
      if (c.waiting_reader) got[0].append(lent.data(), s.engine.clear_read_target(1));
      for (int k = 0; k < 2; ++k) got[k] += s.read(k == 0 ? 1 : 3, c.read_max);
    }
    for (int k = 0; k < 2; ++k)
      for (std::string r; !(r = s.read(k == 0 ? 1 : 3, c.read_max)).empty();) got[k] += r;
    EXPECT_TRUE(got[0] == sent[0]) << "stream 1: " << got[0].size() << " of " << sent[0].size() << " bytes, or out of order";
    EXPECT_TRUE(got[1] == sent[1]) << "stream 3: " << got[1].size() << " of " << sent[1].size() << " bytes, or out of order";
    StreamStatus st;
    s.read(3, 1, &st);
    EXPECT_EQ(st, StreamStatus::eof);
    s.read(1, 1, &st);
    EXPECT_EQ(st, StreamStatus::would_block);
    // What was read went back to the peer as window; only less than half
    // the window waits for more reading.
    EXPECT_LT(kInitialWindow - s.engine.recv_window(1), kInitialWindow / 2);
    EXPECT_EQ(s.engine.buffered(1), 0u);
    // Only the input chunk is left.
    EXPECT_EQ(s.engine.receive_memory(), 128u * 1024);
  }
}

// What the receive buffers hold follows what is buffered: stray bytes do
// not pin input chunks, a short rest left by a partial read lets its chunk
// go, and a stream that is reset, closed or read to its FIN gives back all
// it held.
TEST(YamuxEngine, ReceiveMemoryFollowsWhatIsBuffered) {
  constexpr std::size_t kChunk = 128 * 1024, kBlock = 16 * 1024 - 16;
  {
    SCOPED_TRACE("a few bytes on many streams, one input each");
    Side s(Role::server);
    for (std::uint32_t id = 1; id < 32; id += 2) {
      s.in(frame(kTypeWindowUpdate, kFlagSyn, id, 0));
      s.in(frame(kTypeData, 0, id, 3, "abc"));
    }
    EXPECT_EQ(s.engine.receive_memory(), kChunk + 16 * kBlock);
  }
  {
    SCOPED_TRACE("a short rest after a partial read");
    Side s(Role::server);
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 3, 0));
    std::string big = pattern(60000, 9);
    s.in(frame(kTypeData, 0, 1, 60000, big));
    s.in(frame(kTypeData, 0, 3, 2, "xy"));  // the next input needs a fresh chunk
    EXPECT_EQ(s.engine.receive_memory(), 2 * kChunk + kBlock);
    EXPECT_EQ(s.read(1, 50000), big.substr(0, 50000));
    EXPECT_EQ(s.engine.receive_memory(), kChunk + 2 * kBlock);
    EXPECT_EQ(s.read(1, 1 << 20), big.substr(50000));
  }
  struct Case {
    const char* name;
    std::uint16_t flags;                   // on a frame after the data
    bool close_here, read_all;
    StreamStatus after;
  } cases[] = {
      {"reset by the peer", kFlagRst, false, false, StreamStatus::reset},
      {"closed here", 0, true, false, StreamStatus::closed},
      {"FIN, read to the end", kFlagFin, false, true, StreamStatus::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s(Role::server);
    s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
    s.engine.accept();
    std::string data = pattern(100000, 3);
    Bytes wire = frame(kTypeData, 0, 1, 100000, data);
    if (c.flags) {
      auto f = frame(kTypeWindowUpdate, c.flags, 1, 0);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    s.engine.input(wire.data(), wire.size());
    if (c.close_here) s.engine.close(1, Clock::now());
    std::string got;
    if (c.read_all)
      for (std::string r; !(r = s.read(1, 30000)).empty();) got += r;
    EXPECT_EQ(got.size(), c.read_all ? data.size() : 0u);
    EXPECT_TRUE(!c.read_all || got == data);
    StreamStatus st;
    s.read(1, 10, &st);
    EXPECT_EQ(st, c.after);
    EXPECT_EQ(s.engine.buffered(1), 0u);
    EXPECT_EQ(s.engine.receive_memory(), kChunk);
  }
}

TEST(YamuxEngine, OpenTimeoutResetsAnUnacknowledgedStream) {
  Side c(Role::client);
  auto now = Clock::now();
  auto a = c.engine.open(now);
  auto b = c.engine.open(now);
  c.out();
  c.in(frame(kTypeWindowUpdate, kFlagAck, b, 0));
  c.engine.tick(now + std::chrono::seconds(5));
  EXPECT_EQ(hex(c.out()), "000100080000000100000000");  // RST for the first only
  StreamStatus st;
  c.read(a, 10, &st);
  EXPECT_EQ(st, StreamStatus::reset);
  EXPECT_TRUE(is(c.engine.stream_error(a), errors::open_timeout()));
  EXPECT_EQ(c.engine.unacknowledged(), 0u);
  c.read(b, 10, &st);
  EXPECT_EQ(st, StreamStatus::would_block);
  // A late ACK changes nothing.
  c.in(frame(kTypeWindowUpdate, kFlagAck, a, 0));
  c.read(a, 10, &st);
  EXPECT_EQ(st, StreamStatus::reset);
}

TEST(YamuxEngine, AcceptBacklogBoundsUnacceptedStreams) {
  Side s(Role::server, kInitialWindow, 2);
  for (std::uint32_t id : {1u, 3u, 5u}) s.in(frame(kTypeWindowUpdate, kFlagSyn, id, 0));
  EXPECT_EQ(s.engine.accept_queue_size(), 2u);
  EXPECT_EQ(hex(s.out()), "000100080000000500000000");  // the third is reset
  EXPECT_FALSE(s.engine.ended());
  // Its in-flight data is dropped.
  s.in(frame(kTypeData, 0, 5, 3, "abc"));
  EXPECT_EQ(s.engine.stream_count(), 2u);
  EXPECT_EQ(s.engine.accept(), 1u);
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 7, 0));
  EXPECT_EQ(s.engine.accept_queue_size(), 2u);
}

TEST(YamuxEngine, GoAwayAndPing) {
  Side c(Role::client), s(Role::server);
  // Ping requests are answered with the same value.
  s.in(frame(kTypePing, kFlagSyn, 0, 0x01020304));
  EXPECT_EQ(hex(s.out()), "000200020000000001020304");
  c.engine.ping(9);
  pump(c, s);
  pump(s, c);
  EXPECT_EQ(c.rec.replies, std::vector<std::uint32_t>{9});

  // After our go-away, new streams are refused with RST.
  s.engine.go_away();
  EXPECT_EQ(hex(s.out()), "000300000000000000000000");
  s.in(frame(kTypeWindowUpdate, kFlagSyn, 1, 0));
  EXPECT_EQ(hex(s.out()), "000100080000000100000000");
  EXPECT_EQ(s.engine.accept(), 0u);

  // After the peer's go-away, opening fails; other codes end the session.
  c.in(frame(kTypeGoAway, 0, 0, kGoAwayNormal));
  Error why;
  EXPECT_EQ(c.engine.open(Clock::now(), &why), 0u);
  EXPECT_TRUE(is(why, errors::remote_go_away()));
  EXPECT_FALSE(c.engine.ended());
  c.in(frame(kTypeGoAway, 0, 0, kGoAwayInternalError));
  EXPECT_TRUE(c.engine.ended());
}

// ---- sessions over an in-memory pipe

struct PipeSessions {
  explicit PipeSessions(Runtime& rt, Config cc = {}, Config sc = {}) {
    auto [a, b] = make_pipe(rt.executor(), 256 * 1024);
    client = Session::client(a, std::move(cc));
    server = Session::server(b, std::move(sc));
  }
  std::shared_ptr<Session> client, server;
};

asio::awaitable<void> echo_all(std::shared_ptr<Session> s, Context ctx) {
  std::vector<Task> tasks;
  for (;;) {
    auto st = co_await s->accept(ctx);
    if (!st) break;
    tasks.push_back(spawn(co_await asio::this_coro::executor, ctx, [](StreamPtr st) -> asio::awaitable<void> {
      std::vector<char> buf(32 * 1024);
      for (;;) {
        auto r = co_await st->read_some(asio::buffer(buf));
        if (r.n && (co_await st->write(asio::buffer(buf.data(), r.n))).err) break;
        if (r.err) break;
      }
      st->close_write();
    }(*st)));
  }
}

TEST(YamuxSession, ManyParallelStreamsEchoBothRoles) {
  Runtime rt(2);
  Config cfg;
  cfg.max_stream_window = 1024 * 1024;
  PipeSessions p(rt, cfg, cfg);
  auto ctx = Context::background().with_cancel();
  // The server echoes what the client opens and vice versa.
  auto e1 = spawn(rt.executor(), ctx, echo_all(p.server, ctx));
  auto e2 = spawn(rt.executor(), ctx, echo_all(p.client, ctx));

  std::atomic<int> ok{0};
  TaskGroup group;
  constexpr int kStreams = 32;
  for (int i = 0; i < kStreams; ++i) {
    auto opener = i % 2 ? p.server : p.client;
    group.add(spawn(rt.executor(), Context::background(),
                    [](std::shared_ptr<Session> s, int i, std::atomic<int>& ok) -> asio::awaitable<void> {
                      auto st = co_await s->open_stream(Context::background());
                      if (!st) co_return;
                      auto data = test::pseudo_random_bytes(200 * 1024 + i * 1000, i);
                      auto w = spawn(co_await asio::this_coro::executor, Context::background(),
                                     [](StreamPtr s, const std::string& d) -> asio::awaitable<void> {
                                       co_await s->write(asio::buffer(d));
                                       s->close_write();
                                     }(*st, data));
                      auto [got, err] = co_await test::read_all(*st);
                      co_await w.wait();
                      if (!err && got == data) ++ok;
                      (*st)->close();
                    }(opener, i, ok)));
  }
  group.wait_blocking();
  EXPECT_EQ(ok.load(), kStreams);
  ctx.cancel();
  p.client->close();
  p.server->close();
  e1.wait_blocking();
  e2.wait_blocking();
}

asio::awaitable<void> write_one(StreamPtr s, std::string data, IoResult* out) {
  *out = co_await s->write(asio::buffer(data));
}

asio::awaitable<void> drain_stream(StreamPtr s) {
  co_await test::read_all(s);
}

// While nobody reads the connection, writers queue for room in the
// session's output. One of them gives up at its deadline; once the peer
// reads again, every other writer must still be handed its turn and
// finish, however the queue was ordered.
TEST(YamuxSession, WriterGivingUpDoesNotStallTheQueue) {
  Runtime rt(2);
  auto [a, raw] = make_pipe(rt.executor(), 16 * 1024);
  Config cfg;
  cfg.max_stream_window = 1024 * 1024;
  auto client = Session::client(a, cfg);
  std::shared_ptr<Session> server;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kWriters = 8;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < kWriters; ++i) {
      auto s = co_await client->open_stream(Context::background());
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      streams.push_back(*s);
    }
    // 8 x 256 KiB of initial windows is more than the output holds.
    const auto data = test::pseudo_random_bytes(256 * 1024, 5);
    std::vector<IoResult> results(kWriters);
    std::vector<Task> writers;
    for (int i = 1; i < kWriters; ++i) writers.push_back(spawn(ex, Context::background(), write_one(streams[i], data, &results[i])));
    (void)streams[0]->set_write_deadline(SteadyClock::now() + 300ms);
    auto quitter = spawn(ex, Context::background(), write_one(streams[0], data, &results[0]));
    co_await quitter.wait();
    EXPECT_TRUE(!results[0].err || is(results[0].err, errs::io_timeout())) << results[0].err.message();

    server = Session::server(raw, cfg);
    std::vector<Task> readers;
    for (int i = 0; i < kWriters; ++i) {
      auto s = co_await server->accept(Context::background());
      EXPECT_TRUE(s.ok());
      if (!s) break;
      readers.push_back(spawn(ex, Context::background(), drain_stream(*s)));
    }
    for (auto& w : writers) co_await w.wait();
    for (int i = 1; i < kWriters; ++i) {
      EXPECT_FALSE(results[i].err) << i << ": " << results[i].err.message();
      EXPECT_EQ(results[i].n, data.size()) << i;
    }
    for (auto& s : streams) s->close();
    for (auto& r : readers) co_await r.wait();
  });
  client->close();
  if (server) server->close();
}

TEST(YamuxSession, CloseDeadlinesAndCancel) {
  Runtime rt(2);
  Config cfg;
  cfg.stream_open_timeout = std::chrono::milliseconds(300);
  PipeSessions p(rt, cfg, cfg);
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->open_stream(Context::background());
    EXPECT_TRUE(a);
    auto b = co_await p.server->accept(Context::background());
    EXPECT_TRUE(b);
    // close() on one end: the peer reads the end of the stream, writes here fail.
    EXPECT_FALSE((co_await (*a)->write(asio::buffer(std::string("last")))).err);
    (*a)->close();
    auto [got, err] = co_await test::read_all(*b);
    EXPECT_EQ(got, "last");
    EXPECT_FALSE(err);
    auto w = co_await (*a)->write(asio::buffer(std::string("x")));
    EXPECT_TRUE(is(w.err, errs::closed()));

    // A read deadline ends a pending read with i/o timeout.
    auto c = co_await p.client->open_stream(Context::background());
    EXPECT_FALSE((*c)->set_read_deadline(SteadyClock::now() + std::chrono::milliseconds(50)));
    char buf[8];
    auto r = co_await (*c)->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::io_timeout()));

    // The server never accepts it: after the open timeout the stream fails.
    (*c)->set_read_deadline(std::nullopt);
    r = co_await (*c)->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errors::open_timeout())) << r.err.message();

    // Ending the caller's context ends a waiting accept.
    auto ctx = Context::background().with_timeout(std::chrono::milliseconds(50));
    auto acc = co_await p.client->accept(ctx);
    EXPECT_FALSE(acc);
  });
  // Closing the session fails every stream and both sides end.
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto a = co_await p.client->open_stream(Context::background());
    p.client->close();
    char buf[8];
    auto r = co_await (*a)->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errors::session_shutdown())) << r.err.message();
    co_await p.server->wait();
    EXPECT_FALSE(co_await p.client->open_stream(Context::background()));
  });
}

// A cancelled read must give back the buffer it lent for incoming data:
// what arrives later goes to the next read, none of it lost.
TEST(YamuxSession, CancelledReadLosesNothing) {
  Runtime rt(2);
  PipeSessions p(rt);
  StreamPtr a, b;
  test::run(rt, [&]() -> asio::awaitable<void> {
    a = *co_await p.client->open_stream(Context::background());
    b = *co_await p.server->accept(Context::background());
  });
  auto ctx = Context::background().with_cancel();
  Error read_err;
  auto reader = spawn(rt.executor(), ctx, [](StreamPtr s, Error* err) -> asio::awaitable<void> {
    std::vector<char> buf(64);
    auto r = co_await s->read_some(asio::buffer(buf));
    *err = r.err;
  }(b, &read_err));
  // Cancel it while it waits (generous bound; ends at once when it does).
  for (int i = 0; i < 100 && !reader.done(); ++i) {
    ctx.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reader.wait_blocking_for(std::chrono::seconds(20)));
  EXPECT_TRUE(is_canceled(read_err)) << read_err.message();
  test::run(rt, [&]() -> asio::awaitable<void> {
    co_await a->write(asio::buffer(std::string("after")));
    a->close();
    auto [got, err] = co_await test::read_all(b);
    EXPECT_EQ(got, "after");
    EXPECT_FALSE(err);
  });
}

// A raw peer on the other end of the pipe: what our session does when the
// other side breaks the rules or goes silent.
TEST(YamuxSession, MisbehavingPeerEndsTheSession) {
  Runtime rt(2);
  {
    auto [a, raw] = make_pipe(rt.executor());
    auto s = Session::server(a, Config{});
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto f = frame(9, 0, 1, 0);
      co_await raw->write(asio::buffer(f));
      co_await s->wait();
      EXPECT_TRUE(is(s->error(), errors::protocol()));
      Bytes got(kHeaderSize);
      co_await read_full(raw, asio::buffer(got));
      EXPECT_EQ(hex(got), "000300000000000000000001");
    });
  }
  {
    auto [a, raw] = make_pipe(rt.executor());
    Config cfg;
    cfg.keepalive_interval = std::chrono::milliseconds(20);
    cfg.connection_write_timeout = std::chrono::milliseconds(200);
    std::vector<std::string> lines;
    std::mutex mu;
    cfg.log = [&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    auto s = Session::client(a, cfg);
    test::run(rt, [&]() -> asio::awaitable<void> {
      // The first ping arrives; it is never answered.
      Bytes got(kHeaderSize);
      co_await read_full(raw, asio::buffer(got));
      EXPECT_EQ(hex(got), "000200010000000000000001");
      co_await s->wait();
      EXPECT_TRUE(is(s->error(), errors::keepalive_timeout()));
    });
    std::lock_guard lk(mu);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("keepalive"), std::string::npos);
  }
  {
    // A peer that floods pings and never reads our answers: we stop
    // reading once the unsent answers reach their bound, and the write
    // timeout ends the session. What it got us to take stays bounded.
    auto [a, raw] = make_pipe(rt.executor());
    Config cfg;
    cfg.enable_keepalive = false;
    cfg.connection_write_timeout = std::chrono::milliseconds(300);
    auto s = Session::server(a, cfg);
    Bytes pings;
    for (int i = 0; i < 64 * 1024; ++i) {
      auto f = frame(kTypePing, kFlagSyn, 0, i);
      pings.insert(pings.end(), f.begin(), f.end());
    }
    std::size_t sent = 0;
    test::run(rt, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {  // 150 MiB at most
        auto r = co_await raw->write(asio::buffer(pings));
        sent += r.n;
        if (r.err) break;
      }
      co_await s->wait();
    });
    EXPECT_TRUE(is(s->error(), errors::write_timeout())) << s->error().message();
    EXPECT_LT(sent, std::size_t{16} << 20);
  }
}

}  // namespace
}  // namespace orb::transport::yamux
