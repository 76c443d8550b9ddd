#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "support/streams.hpp"
#include "layer/adapters.hpp"
#include "layer/internal_listener.hpp"
#include "layer/join.hpp"
#include "layer/proxy_protocol.hpp"

namespace orb::layer {
namespace {

using test::read_all;
using test::run;

// ---------------------------------------------------------------- PROXY header

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const std::string kSig = "0d0a0d0a000d0a515549540a";

TEST(ProxyProtocol, Headers) {
  struct Case {
    const char* name;
    Addr src, dst;
    const char* version;
    std::string want;  // text for v1, hex for v2
  } cases[] = {
      {"v1 tcp4", {"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "v1", "PROXY TCP4 1.2.3.4 10.0.0.1 5678 80\r\n"},
      {"v1 tcp6", {"tcp", "[2001:db8::1]:40000"}, {"tcp", "[::1]:8080"}, "v1",
       "PROXY TCP6 2001:db8::1 ::1 40000 8080\r\n"},
      {"v1 mixed families become v6",
       {"tcp", "1.2.3.4:1"},
       {"tcp", "[::1]:2"},
       "v1",
       "PROXY TCP6 ::ffff:1.2.3.4 ::1 1 2\r\n"},
      {"v1 unparsable address", {"tcp", "nonsense"}, {"tcp", "10.0.0.1:80"}, "v1", "PROXY UNKNOWN\r\n"},
      {"v2 tcp4", {"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "v2",
       kSig + "2111000c" + "01020304" + "0a000001" + "162e" + "0050"},
      {"empty version means v2", {"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "",
       kSig + "2111000c" + "01020304" + "0a000001" + "162e" + "0050"},
      {"v2 udp6",
       {"udp", "[::1]:53"},
       {"udp", "[::2]:54"},
       "v2",
       kSig + "21220024" + "00000000000000000000000000000001" + "00000000000000000000000000000002" + "0035" + "0036"},
      {"v2 v4-mapped counts as v4", {"udp", "[::ffff:1.2.3.4]:1"}, {"udp", "5.6.7.8:2"}, "v2",
       kSig + "2112000c" + "01020304" + "05060708" + "0001" + "0002"},
      {"v2 networks differ gives LOCAL", {"tcp", "1.2.3.4:1"}, {"udp", "5.6.7.8:2"}, "v2", kSig + "20000000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = BuildProxyProtocolHeader(c.src, c.dst, c.version);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(std::string(c.version) == "v1" ? *h : hex(*h), c.want);
  }
  auto udp_v1 = BuildProxyProtocolHeader({"udp", "1.2.3.4:1"}, {"udp", "5.6.7.8:2"}, "v1");
  ASSERT_FALSE(udp_v1.ok());
  EXPECT_TRUE(udp_v1.error().message().starts_with("failed to write proxy protocol header: "))
      << udp_v1.error().message();
  auto st = BuildProxyProtocolHeaderStruct({"tcp", "1.2.3.4:5678"}, {"tcp", "10.0.0.1:80"}, "v1");
  EXPECT_EQ(st.version, 1);
  EXPECT_EQ(st.transport, ProxyProtocolHeader::Transport::TCPv4);
  EXPECT_EQ(st.source_port, 5678);
}

// ---------------------------------------------------------------- join

TEST(JoinStreams, CopiesBothWaysAndEndsTogether) {
  Runtime rt(2);
  auto [client, a] = make_pipe(rt.executor());
  auto [b, server] = make_pipe(rt.executor());
  run(rt, [&, client = client, a = a, b = b, server = server]() -> asio::awaitable<void> {
    auto join = spawn_result(rt.executor(), Context::background(), [](StreamPtr x, StreamPtr y) -> asio::awaitable<Error> {
      auto r = co_await JoinStreams(x, y);
      EXPECT_EQ(r.in_bytes, 3u);       // server -> client
      EXPECT_EQ(r.out_bytes, 40000u);  // client -> server
      // The direction that did not end by itself is cut by the close.
      EXPECT_LE(r.errors.size(), 1u);
      for (auto& e : r.errors) EXPECT_TRUE(is(e, errs::closed())) << e.message();
      co_return Error{};
    }(a, b));
    std::string up = test::pseudo_random_bytes(40000, 5);
    co_await client->write(asio::buffer(up));
    std::string got(up.size(), 0);
    auto r = co_await read_full(server, asio::buffer(got));
    EXPECT_EQ(r.n, up.size());
    EXPECT_TRUE(got == up);
    co_await server->write(asio::buffer("abc", 3));
    char back[3];
    r = co_await read_full(client, asio::buffer(back));
    EXPECT_EQ(std::string(back, 3), "abc");
    // The client leaving ends both directions; the server sees end of stream.
    client->close();
    auto [rest, err] = co_await read_all(server);
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(err);
    co_await join.wait();
  });
}

// A direction switches between a small idle buffer and pooled 256 KiB and
// 1 MiB ones by what each read returned (a full read takes the next size,
// thin reads in a row give the big one back); no byte may be lost, doubled
// or reordered at a switch, whichever way the bursts fall around the sizes
// and the thin-read bound.
TEST(JoinStreams, KeepsEveryByteAcrossBurstSizes) {
  Runtime rt(2);
  auto [client, a] = make_pipe(rt.executor());
  auto [b, server] = make_pipe(rt.executor());
  run(rt, [&, client = client, a = a, b = b, server = server]() -> asio::awaitable<void> {
    auto join = spawn(rt.executor(), Context::background(),
                      [](StreamPtr x, StreamPtr y) -> asio::awaitable<void> { co_await JoinStreams(x, y); }(a, b));
    const std::size_t bursts[] = {1,     1024,  1023,   1025, 3,     16384, 16385, 2048, 100000, 1,    1024,
                                  70000, 5,     512,    511,  513,   8191,  8192, 600,  65535,  65536, 65537,
                                  8191,  16384, 131073, 513,  8191,  7000,  1,    200000, 262143, 262144,
                                  262145, 100,  600000, 1,    1048575, 1048576, 1048577, 3000000, 7, 262144, 1};
    std::uint32_t seed = 1;
    for (auto n : bursts) {
      for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        const std::string sent = test::pseudo_random_bytes(n, seed++);
        auto w = spawn(rt.executor(), Context::background(),
                       [](StreamPtr s, std::string d) -> asio::awaitable<void> { co_await s->write(asio::buffer(d)); }(from, sent));
        std::string got(n, '\0');
        auto r = co_await read_full(to, asio::buffer(got));
        co_await w.wait();
        EXPECT_EQ(r.n, n);
        EXPECT_TRUE(got == sent) << "burst of " << n;
      }
    }
    client->close();
    co_await join.wait();
  });
}

// A source that hands out a scripted series of pieces and records how big
// a buffer each read offered; a piece larger than the buffer is split. At
// the end it reports end of stream, or, when it has a `waiting` counter,
// counts itself there and waits for close().
class ScriptedSource final : public Stream {
 public:
  ScriptedSource(asio::any_io_executor ex, std::vector<std::size_t> pieces, Waiter* waiting = nullptr,
                 int* waiting_count = nullptr)
      : ex_(std::move(ex)), pieces_(pieces.begin(), pieces.end()), waiting_(waiting), waiting_count_(waiting_count) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    offered.push_back(b.size());
    if (pieces_.empty() && waiting_) {
      ++*waiting_count_;
      waiting_->notify();
      co_await closed_.wait();
      co_return IoResult{0, errs::closed()};
    }
    if (pieces_.empty()) co_return IoResult{0, errs::eof()};
    const std::size_t n = std::min(b.size(), pieces_.front());
    if ((pieces_.front() -= n) == 0) pieces_.pop_front();
    std::memset(b.data(), 'x', n);
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(asio::const_buffer b) override { co_return IoResult{b.size(), {}}; }
  void close() override { closed_.set(); }
  std::vector<std::size_t> offered;

 private:
  asio::any_io_executor ex_;
  std::deque<std::size_t> pieces_;
  Waiter* waiting_;
  int* waiting_count_;
  Waiter closed_;
};

// A destination that counts what it was given; its reads wait for close().
class CountingSink final : public Stream {
 public:
  explicit CountingSink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override {
    co_await closed_.wait();
    co_return IoResult{0, errs::closed()};
  }
  asio::awaitable<IoResult> write(asio::const_buffer b) override {
    bytes += b.size();
    co_return IoResult{b.size(), {}};
  }
  void close() override { closed_.set(); }
  std::size_t bytes = 0;

 private:
  asio::any_io_executor ex_;
  Waiter closed_;
};

// Bulk data out of an encrypted or multiplexed stream brings short reads
// now and then; one of them must not drop the direction back to 512-byte
// reads, while a stream that trickles must give the big buffer back.
TEST(JoinStreams, BulkBufferOutlastsOneShortRead) {
  constexpr std::size_t S = 512, B = 256 * 1024, D = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> offered;  // the last read is the one that meets the end
  } cases[] = {
      {"a quiet stream stays small", {100, 300, 511}, {S, S, S, S}},
      {"a full small read takes the big buffer", {S, 100}, {S, B, B}},
      {"a full big read takes the 1 MiB one", {S, B, D, 100}, {S, B, D, D, D}},
      {"a short big read keeps 256 KiB", {S, B - 1, B - 1, 100}, {S, B, B, B, B}},
      {"one short read in bulk keeps it", {S, B - 1, 3000, B - 1, B - 1}, {S, B, B, B, B, B}},
      {"one short read keeps the 1 MiB one too", {S, B, 3000, D, D}, {S, B, D, D, D, D}},
      {"two thin reads give it back", {S, B - 1, 3000, 100, 300, 200}, {S, B, B, B, S, S, S}},
      {"two thin reads give the 1 MiB one back", {S, B, 3000, 100, 300}, {S, B, D, D, S, S}},
      {"reads of 8 KiB and more count as bulk", {S, 8192, 9000, 8192, 9000, B - 1}, {S, B, B, B, B, B, B}},
      {"a burst after a quiet spell takes it again", {S, 100, 200, 2 * S, 1000}, {S, B, B, S, B, B, S}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (auto n : c.pieces) total += n;
    Runtime rt(1);
    auto src = std::make_shared<ScriptedSource>(rt.executor(), c.pieces);
    auto dst = std::make_shared<CountingSink>(rt.executor());
    run(rt, [&]() -> asio::awaitable<void> {
      auto r = co_await JoinStreams(dst, src);
      EXPECT_EQ(r.in_bytes, total);
    });
    EXPECT_EQ(src->offered, c.offered);
    EXPECT_EQ(dst->bytes, total);
  }
}

asio::awaitable<void> join_only(StreamPtr a, StreamPtr b) { co_await JoinStreams(std::move(a), std::move(b)); }

// With many directions holding big buffers while they wait (each went
// quiet straight out of bulk data), the next one gives its buffer back at
// its first short read instead of keeping it through one.
TEST(JoinStreams, ManyHeldBuffersEndTheLeniency) {
  constexpr std::size_t S = 512, B = 256 * 1024, D = 1024 * 1024;
  constexpr int kHolders = 300;  // more than the process lets hold through short reads
  Runtime rt(1);
  Waiter waiting;
  int waiting_count = 0;
  std::vector<std::shared_ptr<ScriptedSource>> holders;
  std::vector<Task> joins;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_shared<ScriptedSource>(rt.executor(), std::vector<std::size_t>{S, B - 1}, &waiting,
                                                       &waiting_count));
    joins.push_back(spawn(rt.executor(), Context::background(),
                          join_only(std::make_shared<CountingSink>(rt.executor()), holders.back())));
  }
  auto src = std::make_shared<ScriptedSource>(rt.executor(), std::vector<std::size_t>{S, B, 3000, B});
  run(rt, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto seen = waiting.epoch();
      if (waiting_count == kHolders) break;
      auto e = co_await waiting.wait(seen, Context::background().with_timeout(std::chrono::seconds(30)));
      if (e) break;
    }
    EXPECT_EQ(waiting_count, kHolders);
    co_await JoinStreams(std::make_shared<CountingSink>(rt.executor()), src);
    for (auto& h : holders) h->close();
    for (auto& j : joins) co_await j.wait();
  });
  // S: full, takes B; B: full, takes D; 3000: short with many held, back to
  // S; S of the last piece: full, takes B; its rest: short, back to S.
  EXPECT_EQ(src->offered, (std::vector<std::size_t>{S, B, D, S, B, S}));
}

// ---------------------------------------------------------------- internal listener

TEST(InternalListener, QueueFullClosedAndDrained) {
  Runtime rt(1);
  auto lis = NewInternalListener(rt.executor(), 2);
  std::vector<StreamPtr> peers;
  std::vector<std::shared_ptr<CloseNotifyConn>> conns;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i) {
    auto [x, y] = make_pipe(rt.executor());
    peers.push_back(y);
    conns.push_back(WrapCloseNotifyConn(x, [&] { ++closed; }));
  }
  EXPECT_FALSE(lis->PutConn(conns[0]));
  EXPECT_FALSE(lis->PutConn(conns[1]));
  // Full: the third is closed and dropped, and that is still a success.
  EXPECT_FALSE(lis->PutConn(conns[2]));
  EXPECT_EQ(closed.load(), 1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await lis->accept();
    EXPECT_TRUE(c.ok());
    if (c) {
      EXPECT_EQ(*c, conns[0]);
    }
    lis->close();
    lis->close();
    auto e = lis->PutConn(conns[2]);
    EXPECT_EQ(e.message(), "put conn error: listener is closed");
    // What was queued before the close can still be taken.
    c = co_await lis->accept();
    EXPECT_TRUE(c.ok());
    if (c) {
      EXPECT_EQ(*c, conns[1]);
    }
    c = co_await lis->accept();
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "listener closed");
  });
}

TEST(InternalListener, CloseWakesWaitingAccept) {
  Runtime rt(2);
  auto lis = NewInternalListener(rt.executor(), 128);
  auto t = spawn_result(rt.executor(), Context::background(), [](std::shared_ptr<InternalListener> l) -> asio::awaitable<Error> {
    auto [x, y] = make_pipe(co_await asio::this_coro::executor);
    auto c = co_await l->accept();
    co_return c.ok() ? make_error("expected an error") : c.error();
  }(lis));
  std::this_thread::sleep_for(50ms);
  lis->close();
  ASSERT_TRUE(t.wait_blocking_for(5s));
  EXPECT_EQ(t.error().message(), "listener closed");
}

// ---------------------------------------------------------------- adapters

TEST(Adapters, WrapWithoutUnderlyingConnection) {
  Runtime rt(1);
  auto [x, y] = make_pipe(rt.executor());
  auto w = WrapReadWriteCloserToConn(x, nullptr);
  EXPECT_EQ(w->local_addr(), (Addr{"tcp", ":0"}));
  EXPECT_EQ(w->remote_addr(), (Addr{"tcp", ":0"}));
  auto e = w->set_read_deadline(SteadyClock::now());
  EXPECT_EQ(e.message(), "set wrap: deadline not supported");
  EXPECT_TRUE(is(e, errs::deadline_not_supported()));
  w->SetRemoteAddr({"tcp", "9.9.9.9:9"});
  EXPECT_EQ(w->remote_addr().address, "9.9.9.9:9");

  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(lis.ok());
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", (*lis)->port());
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto wc = WrapReadWriteCloserToConn(x, *c);
    EXPECT_EQ(wc->remote_addr(), (*c)->remote_addr());
    EXPECT_FALSE(wc->set_write_deadline(std::nullopt));
    (*c)->close();
  });
}

TEST(Adapters, CloseNotifyRunsCallbackOnce) {
  Runtime rt(2);
  auto [x, y] = make_pipe(rt.executor());
  std::atomic<int> calls{0};
  auto c = WrapCloseNotifyConn(x, [&] { ++calls; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { c->close(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  WrapCloseNotifyConn(y, nullptr)->close();  // no callback is fine
}

// A session on a punched socket writes "to" whatever address its engine
// holds; on a connected socket that must reach the connected peer, while the
// bare socket refuses it rather than sending somewhere else.
TEST(Adapters, ConnectedUDPConnSendsToItsPeer) {
  Runtime rt(1);
  run(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = listen_udp(ex, "127.0.0.1", 0);
    EXPECT_TRUE(static_cast<bool>(server));
    if (!server) co_return;
    auto client = dial_udp(ex, (*server)->local_addr().address);
    EXPECT_TRUE(static_cast<bool>(client));
    if (!client) co_return;
    EXPECT_EQ((*client)->remote_addr(), (*server)->local_addr());

    const UdpEndpoint elsewhere(asio::ip::make_address("127.0.0.1"), 9);
    auto refused = co_await (*client)->write_to(asio::buffer("x", 1), elsewhere);
    EXPECT_EQ(refused.err.message(), "use of WriteTo with pre-connected connection");

    ConnectedUDPConn conn(*client);
    auto w = co_await conn.write_to(asio::buffer("hello", 5), elsewhere);
    EXPECT_FALSE(w.err);
    char buf[64];
    auto r = co_await (*server)->read_from(asio::buffer(buf));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, r.n), "hello");
    EXPECT_EQ(endpoint_text(r.from), conn.local_addr().address);

    // Replies come back through the adapter's reads.
    co_await (*server)->write_to(asio::buffer("back", 4), r.from);
    auto back = co_await conn.read_from(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, back.n), "back");
  });
}

TEST(Adapters, UdpReadDeadlineAndClose) {
  Runtime rt(1);
  run(rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = *listen_udp(ex, "127.0.0.1", 0);
    sock->set_read_deadline(SteadyClock::now() + std::chrono::milliseconds(50));
    char buf[16];
    auto r = co_await sock->read_from(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::io_timeout())) << r.err.message();
    sock->set_read_deadline(std::nullopt);
    sock->close();
    r = co_await sock->read_from(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::closed())) << r.err.message();
  });
}

}  // namespace
}  // namespace orb::layer
