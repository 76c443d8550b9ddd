// yamux sessions against the independent Go implementation on loopback
// TCP, in both roles: many parallel streams with large transfers both
// ways, window growth to 6 MiB, FIN and RST, go-away both ways, keep-alive
// pings both ways, and the open timeout when the peer never accepts.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::transport::yamux {
namespace {

using test::Child;

constexpr std::uint32_t kConnectorWindow = 6 * 1024 * 1024;

const std::string& go_peer() {
  static const std::string out = test::build_go_peer("yamuxpeer");
  return out;
}

// The Go program; in the server role its address once it printed its port.
struct GoPeer {
  std::string out;
  std::unique_ptr<Child> child;
  std::string addr;

  GoPeer(std::vector<std::string> flags, const std::string& role, const std::string& where, const std::string& mode) {
    static std::atomic<int> seq{0};
    out = (test::peer_bin_dir() / ("yamuxpeer-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".out")).string();
    std::vector<std::string> argv{go_peer()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {role, where, mode});
    child = std::make_unique<Child>(argv, out);
    EXPECT_TRUE(child->started());
    if (role == "server") {
      EXPECT_TRUE(wait_for("port "));
      std::istringstream in(output().substr(output().find("port ")));
      std::string word;
      int port = 0;
      in >> word >> port;
      addr = "127.0.0.1:" + std::to_string(port);
    }
  }
  std::string output() const {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Polls the program's output for `text` (bounded; returns at once when found).
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

Config our_config() {
  Config c;
  c.max_stream_window = kConnectorWindow;
  return c;
}

// Our session with the Go peer: we dial a Go server, or a Go client dials us.
std::shared_ptr<Session> connect(Runtime& rt, GoPeer& peer, bool we_are_client, Config cfg,
                                 std::shared_ptr<TcpListener> ln = nullptr) {
  std::shared_ptr<Session> s;
  test::run(rt, [&]() -> asio::awaitable<void> {
    StreamPtr conn;
    if (we_are_client) {
      auto [host, port] = *split_host_port(peer.addr);
      auto c = co_await dial_tcp(Context::background(), host, port);
      EXPECT_TRUE(c) << c.error().message();
      if (!c) co_return;
      conn = *c;
    } else {
      auto c = co_await ln->accept();
      EXPECT_TRUE(c);
      if (!c) co_return;
      conn = *c;
    }
    s = we_are_client ? Session::client(conn, cfg) : Session::server(conn, cfg);
  });
  return s;
}

asio::awaitable<void> echo_stream(StreamPtr st) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto r = co_await st->read_some(asio::buffer(buf));
    if (r.n && (co_await st->write(asio::buffer(buf.data(), r.n))).err) break;
    if (r.err) break;
  }
  st->close();
}

asio::awaitable<void> echo_all(std::shared_ptr<Session> s) {
  for (;;) {
    auto st = co_await s->accept(Context::background());
    if (!st) co_return;
    spawn(co_await asio::this_coro::executor, Context::background(), echo_stream(*st));
  }
}

// Opens `n` streams at once, sends `size` bytes on each (then FIN) and
// checks the echo; returns how many matched.
int open_and_check(Runtime& rt, std::shared_ptr<Session> s, int n, std::size_t size) {
  std::atomic<int> ok{0};
  TaskGroup group;
  for (int i = 0; i < n; ++i) {
    group.add(spawn(rt.executor(), Context::background(),
                    [](std::shared_ptr<Session> s, int i, std::size_t size, std::atomic<int>& ok) -> asio::awaitable<void> {
                      auto st = co_await s->open_stream(Context::background());
                      if (!st) co_return;
                      auto data = test::pseudo_random_bytes(size, i + 1);
                      auto w = spawn(co_await asio::this_coro::executor, Context::background(),
                                     [](StreamPtr s, const std::string& d) -> asio::awaitable<void> {
                                       co_await s->write(asio::buffer(d));
                                       s->close_write();
                                     }(*st, data));
                      auto [got, err] = co_await test::read_all(*st);
                      co_await w.wait();
                      if (!err && got == data) ++ok;
                      (*st)->close();
                    }(s, i, size, ok)));
  }
  EXPECT_TRUE(std::async(std::launch::async, [&] { group.wait_blocking(); }).wait_for(std::chrono::seconds(100)) ==
              std::future_status::ready);
  return ok.load();
}

TEST(YamuxInterop, ParallelLargeTransfersBothRolesBothDirections) {
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  const std::vector<std::string> flags{"-window", std::to_string(kConnectorWindow), "-streams",
                                       std::to_string(kStreams), "-size", std::to_string(kSize)};
  struct Case {
    bool we_are_client;
    bool we_open;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.we_are_client ? "our client" : "our server") + (c.we_open ? ", we open" : ", Go opens"));
    Runtime rt(2);
    const std::string mode = c.we_open ? "echo" : "open";
    std::shared_ptr<TcpListener> ln;
    std::unique_ptr<GoPeer> peer;
    if (c.we_are_client) {
      peer = std::make_unique<GoPeer>(flags, "server", "127.0.0.1:0", mode);
    } else {
      ln = *TcpListener::listen(rt.executor(), "127.0.0.1", 0);
      peer = std::make_unique<GoPeer>(flags, "client", "127.0.0.1:" + std::to_string(ln->port()), mode);
    }
    auto s = connect(rt, *peer, c.we_are_client, our_config(), ln);
    ASSERT_TRUE(s);
    if (c.we_open) {
      EXPECT_EQ(open_and_check(rt, s, kStreams, kSize), kStreams);
    } else {
      auto echo = spawn(rt.executor(), Context::background(), echo_all(s));
      EXPECT_TRUE(peer->wait_for("open ")) << peer->output();
      EXPECT_NE(peer->output().find("open ok"), std::string::npos) << peer->output();
    }
    s->close();
  }
}

// The Go side writes 6 MiB on a stream we do not read: that only completes
// when our window grew from 256 KiB to 6 MiB. Then all of it arrives.
TEST(YamuxInterop, WindowGrowsTo6MiB) {
  Runtime rt(2);
  GoPeer peer({"-window", std::to_string(kConnectorWindow), "-size", std::to_string(kConnectorWindow)}, "server",
              "127.0.0.1:0", "hold");
  auto s = connect(rt, peer, true, our_config());
  ASSERT_TRUE(s);
  StreamPtr st;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto r = co_await s->open_stream(Context::background());
    EXPECT_TRUE(r);
    if (r) st = *r;
  });
  ASSERT_TRUE(st);
  EXPECT_TRUE(peer.wait_for("wrote " + std::to_string(kConnectorWindow))) << peer.output();
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto [got, err] = co_await test::read_all(st);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.size(), std::size_t{kConnectorWindow});
  });
  s->close();
}

// A Go server that never accepts: its backlog of 2 resets the third stream
// at once (RST), the first two are never acknowledged and fail after our
// open timeout. The session itself stays up.
TEST(YamuxInterop, OpenTimeoutAndBacklogReset) {
  Runtime rt(2);
  GoPeer peer({"-backlog", "2"}, "server", "127.0.0.1:0", "noaccept");
  Config cfg = our_config();
  cfg.stream_open_timeout = std::chrono::milliseconds(500);
  auto s = connect(rt, peer, true, cfg);
  ASSERT_TRUE(s);
  test::run(rt, [&]() -> asio::awaitable<void> {
    std::vector<StreamPtr> st;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await s->open_stream(Context::background());
      EXPECT_TRUE(r);
      if (!r) co_return;
      st.push_back(*r);
    }
    char buf[16];
    auto r3 = co_await st[2]->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r3.err, errors::stream_reset())) << r3.err.message();
    for (int i = 0; i < 2; ++i) {
      auto r = co_await st[i]->read_some(asio::buffer(buf));
      EXPECT_TRUE(is(r.err, errors::open_timeout())) << r.err.message();
    }
    EXPECT_FALSE(s->is_closed());
  });
  s->close();
}

TEST(YamuxInterop, GoAwayBothWays) {
  {
    // The Go server sends go-away after accepting our first stream: that
    // stream still works, opening another fails.
    Runtime rt(2);
    GoPeer peer({}, "server", "127.0.0.1:0", "goaway");
    auto s = connect(rt, peer, true, our_config());
    ASSERT_TRUE(s);
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto st = co_await s->open_stream(Context::background());
      EXPECT_TRUE(st);
      if (!st) co_return;
      co_await (*st)->write(asio::buffer(std::string("hi")));
      char buf[2];
      auto r = co_await read_full(*st, asio::buffer(buf));
      EXPECT_FALSE(r.err);
      auto again = co_await s->open_stream(Context::background());
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_TRUE(is(again.error(), errors::remote_go_away())) << again.error().message();
      }
    });
    s->close();
  }
  {
    // Our server sends go-away; the Go client's next open is refused.
    Runtime rt(2);
    auto ln = *TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    GoPeer peer({}, "client", "127.0.0.1:" + std::to_string(ln->port()), "opengoaway");
    auto s = connect(rt, peer, false, our_config(), ln);
    ASSERT_TRUE(s);
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto st = co_await s->accept(Context::background());
      EXPECT_TRUE(st);
      if (!st) co_return;
      char b;
      co_await read_full(*st, asio::buffer(&b, 1));
      s->go_away();
      co_await (*st)->write(asio::buffer(&b, 1));
    });
    EXPECT_TRUE(peer.wait_for("refused", std::chrono::seconds(30))) << peer.output();
    s->close();
  }
}

// Keep-alive pings every 50 ms both ways for a second: each side answers
// the other's (a missed answer would end the Go session, or ours), and
// the session still carries a stream afterwards.
TEST(YamuxInterop, KeepAliveBothWays) {
  Runtime rt(2);
  auto ln = *TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  GoPeer peer({"-keepalive", "50", "-writetimeout", "2000", "-wait", "1000"}, "client",
              "127.0.0.1:" + std::to_string(ln->port()), "alive");
  Config cfg = our_config();
  cfg.keepalive_interval = std::chrono::milliseconds(50);
  cfg.connection_write_timeout = std::chrono::seconds(2);
  auto s = connect(rt, peer, false, cfg, ln);
  ASSERT_TRUE(s);
  auto echo = spawn(rt.executor(), Context::background(), echo_all(s));
  EXPECT_TRUE(peer.wait_for("alive ")) << peer.output();
  EXPECT_NE(peer.output().find("alive ok"), std::string::npos) << peer.output();
  EXPECT_FALSE(s->is_closed()) << s->error().message();
  EXPECT_GT(s->stats().ping_replies, 2u);
  s->close();
}

}  // namespace
}  // namespace orb::transport::yamux
