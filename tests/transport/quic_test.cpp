// QUIC between our own client and listener on loopback: streams both ways,
// deadlines, resets and closes reaching pending operations, and dialling
// that honours its context.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "transport/pki.hpp"
#include "support/streams.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tls_config.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;

// Dials with its own timeout. Arguments are named objects: g++ 12 may
// destroy temporaries of a co_await expression twice.
asio::awaitable<Result<QuicConnectionPtr>> dial_within(Duration limit, const std::string& addr,
                                                       const QuicClientConfig& cfg) {
  auto ctx = Context::background().with_timeout(limit);
  co_return co_await dial_quic(ctx, addr, cfg);
}
using test::pseudo_random_bytes;
using test::read_all;

// What the server does with each stream it accepts.
using Serve = std::function<asio::awaitable<void>(QuicConnectionPtr, QuicStreamPtr)>;

// The write happens only when bytes came in, and a write error ends the loop; a read error ends it
// after any bytes it delivered have been echoed.
asio::awaitable<void> echo(QuicConnectionPtr, QuicStreamPtr s) {
  char buf[16384];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.n > 0 && (co_await s->write(asio::buffer(buf, r.n))).err) break;
    if (r.err) break;
  }
  s->close_write();
}

class QuicLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("quic_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto ca = transport::pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    auto srv = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(srv.ok());
    std::ofstream(dir_ / "ca.pem") << ca->cert_pem;
    ASSERT_FALSE(transport::pki::write_pem(*srv, dir_ / "server.pem", dir_ / "server.key"));
    // A second certificate of the same CA, presented by clients.
    auto client = transport::pki::issue_server(*ca, {.dns_names = {"client.test"}});
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE(transport::pki::write_pem(*client, dir_ / "client.pem", dir_ / "client.key"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void TearDown() override {
    // Cancelling ctx_ ends every accept loop and handler, closing the listener wakes a pending
    // accept, and only then is the accept task awaited; the reset test also calls this between
    // cases, hence the null and validity checks.
    ctx_.cancel();
    if (lis_) lis_->close();
    if (server_.valid()) {
      EXPECT_TRUE(server_.wait_blocking_for(5s));
    }
  }

  // Starts our listener; every accepted stream goes to `serve`.
  void start_server(Serve serve, std::string client_ca = "") {
    QuicServerConfig cfg;
    // A non-empty CA makes the listener demand client certificates signed by it, as
    // ClientCertificateIsPresentedOnlyWithCertAndKey expects.
    cfg.ca_file = client_ca;
    cfg.cert_file = (dir_ / "server.pem").string();
    cfg.key_file = (dir_ / "server.key").string();
    auto lis = listen_quic_addr(rt_.executor(), "127.0.0.1", 0, cfg);
    ASSERT_TRUE(lis.ok()) << lis.error().message();
    lis_ = *lis;
    // The accept loop records each connection in server_conns_, so tests can open server-side
    // streams or watch a connection close.
    server_ = spawn(rt_.executor(), ctx_, accept_loop(lis_, ctx_, rt_.executor(), std::move(serve), &server_conns_));
  }

  static asio::awaitable<void> accept_loop(QuicListenerPtr l, Context ctx, asio::any_io_executor ex, Serve serve,
                                           std::vector<QuicConnectionPtr>* conns) {
    for (;;) {
      auto c = co_await l->accept(ctx);
      if (!c) co_return;
      conns->push_back(*c);
      // One stream loop per connection; it ends when accept_stream fails, for example when ctx_ is
      // cancelled or the connection closes.
      spawn(ex, ctx, conn_loop(*c, ctx, ex, serve));
    }
  }
  static asio::awaitable<void> conn_loop(QuicConnectionPtr c, Context ctx, asio::any_io_executor ex, Serve serve) {
    for (;;) {
      auto s = co_await c->accept_stream(ctx);
      if (!s) co_return;
      // The handler also gets the connection, so it can close it, as the CloseConnection case
      // does.
      spawn(ex, ctx, serve(c, *s));
    }
  }

  QuicClientConfig client_cfg() {
    QuicClientConfig c;
    c.ca_file = (dir_ / "ca.pem").string();
    c.server_name = "127.0.0.1";
    return c;
  }

  asio::awaitable<Result<QuicConnectionPtr>> dial() {
    auto cfg = client_cfg();
    // The listener was bound to port 0; this reads back the port it actually got.
    const std::string target = lis_->addr().address;
    co_return co_await dial_within(10s, target, cfg);
  }

  template <class F>
  void run(F&& f, Duration limit = test::kRunLimit) {
    test::run(rt_, std::forward<F>(f), limit);
  }

  static inline fs::path dir_;
  Runtime rt_{2};
  Context ctx_ = Context::background().with_cancel();
  QuicListenerPtr lis_;
  Task server_;
  std::vector<QuicConnectionPtr> server_conns_;
};

TEST_F(QuicLoopback, BulkEchoAndAServerOpenedStream) {
  start_server(echo);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    auto s = co_await (*conn)->open_stream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    // 4 << 20 is 4 MiB of data with seed 7.
    const auto data = pseudo_random_bytes(4 << 20, 7);
    // The writer runs on its own task because the server echoes while it reads: writing all 4 MiB
    // before reading anything would stall once the flow-control windows fill.
    auto writer = spawn(rt_.executor(), Context::background(),
                        [](QuicStreamPtr s, const std::string* d) -> asio::awaitable<void> {
                          auto w = co_await s->write(asio::buffer(*d));
                          EXPECT_FALSE(w.err) << w.err.message();
                          s->close_write();
                        }(*s, &data));
    auto [back, err] = co_await read_all(*s);
    co_await writer.wait();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(back == data) << back.size();

    // The accepting side opens a stream of its own.
    EXPECT_EQ(server_conns_.size(), 1u);
    auto theirs = co_await server_conns_[0]->open_stream();
    EXPECT_TRUE(theirs.ok());
    if (!theirs) co_return;
    co_await (*theirs)->write(asio::buffer("hi", 2));
    (*theirs)->close_write();
    const Context wait_ctx = Context::background().with_timeout(5s);
    // 5 s limit, so a stream that never arrives fails the test instead of hanging it.
    auto mine = co_await (*conn)->accept_stream(wait_ctx);
    EXPECT_TRUE(mine.ok()) << mine.error().message();
    if (!mine) co_return;
    auto [hi, e2] = co_await read_all(*mine);
    EXPECT_EQ(hi, "hi");
    (*conn)->close(0, "");
  });
}

TEST_F(QuicLoopback, ReadDeadlineTimesOutAndCanBeCleared) {
  start_server([](QuicConnectionPtr, QuicStreamPtr s) -> asio::awaitable<void> {
    // Answers only after a pause longer than the first deadline.
    char c;
    // Reads the single byte, waits 400 ms, then echoes it back.
    co_await s->read_some(asio::buffer(&c, 1));
    const Context wait_ctx = Context::background();
    co_await sleep_for(wait_ctx, 400ms);
    co_await s->write(asio::buffer(&c, 1));
  });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    auto s = co_await (*conn)->open_stream();
    if (!s) co_return;
    co_await (*s)->write(asio::buffer("x", 1));
    char c;
    // The 100 ms deadline ends well before the 400 ms pause, so the read fails with io_timeout.
    EXPECT_FALSE((*s)->set_read_deadline(SteadyClock::now() + 100ms));
    auto r = co_await (*s)->read_some(asio::buffer(&c, 1));
    EXPECT_TRUE(is(r.err, errs::io_timeout())) << r.err.message();
    // A deadline in the past fails at once; clearing it lets the byte in.
    EXPECT_FALSE((*s)->set_read_deadline(SteadyClock::now() - 1s));
    r = co_await (*s)->read_some(asio::buffer(&c, 1));
    EXPECT_TRUE(is(r.err, errs::io_timeout()));
    // nullopt removes the deadline, so the read waits for the byte that the server sends after its
    // pause.
    EXPECT_FALSE((*s)->set_read_deadline(std::nullopt));
    r = co_await (*s)->read_some(asio::buffer(&c, 1));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(c, 'x');
    (*conn)->close(0, "");
  });
}

TEST_F(QuicLoopback, PeerResetStopAndCloseReachPendingOperations) {
  enum class Peer { ResetStream, StopSending, CloseConnection };
  struct Case {
    const char* name;
    Peer action;
    bool client_writes;  // else it waits in a read
    std::string expect;
  };
  // Resetting the server's send side with code 7 reaches a pending read; stopping its receive side
  // with code 9 reaches writes; closing with code 5 and "bye" reaches a pending read as an
  // application error.
  for (const auto& tc : {Case{"stream reset", Peer::ResetStream, false, "reset by peer (error code 7)"},
                         Case{"stop sending", Peer::StopSending, true, "peer stopped reading"},
                         Case{"connection closed", Peer::CloseConnection, false, "application error 0x5: bye"}}) {
    // Copied so the stored server handler holds the value itself.
    Peer action = tc.action;
    // Each case gets a fresh server: the old one is torn down, a new context replaces the
    // cancelled one, and the list of connections starts empty.
    if (lis_) TearDown();
    ctx_ = Context::background().with_cancel();
    server_conns_.clear();
    start_server([action](QuicConnectionPtr c, QuicStreamPtr s) -> asio::awaitable<void> {
      char ch;
      co_await s->read_some(asio::buffer(&ch, 1));
      switch (action) {
        case Peer::ResetStream:
          s->cancel_write(7);
          break;
        case Peer::StopSending:
          s->cancel_read(9);
          break;
        case Peer::CloseConnection:
          c->close(5, "bye");
          break;
      }
      const Context pause = Context::background();
      co_await sleep_for(pause, 2s);  // keeps the stream open meanwhile
    });
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await dial();
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      if (!conn) co_return;
      auto s = co_await (*conn)->open_stream();
      if (!s) co_return;
      co_await (*s)->write(asio::buffer("x", 1));
      Error err;
      if (tc.client_writes) {
        // Far more than the send buffer holds: the writer must not wait
        // for acknowledgements that will never come.
        const std::string chunk(1 << 20, 'y');
        // Up to 64 writes of 1 MiB, stopping at the first error.
        for (int i = 0; i < 64 && !err; ++i) err = (co_await (*s)->write(asio::buffer(chunk))).err;
      } else {
        char c;
        err = (co_await (*s)->read_some(asio::buffer(&c, 1))).err;
      }
      EXPECT_NE(err.message().find(tc.expect), std::string::npos) << tc.name << ": " << err.message();
      (*conn)->close(0, "");
    });
  }
}

TEST_F(QuicLoopback, DialEndsWithItsContextOrARefusedPort) {
  // A UDP socket that never answers, and a port nobody listens on.
  auto silent = listen_udp(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());
  auto refused = listen_udp(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(refused.ok());
  auto refused_addr = (*refused)->local_addr().address;
  (*refused)->close();
  run([&]() -> asio::awaitable<void> {
    auto cfg = client_cfg();
    auto start = SteadyClock::now();
    const std::string target = (*silent)->local_addr().address;
    auto r = co_await dial_within(300ms, target, cfg);
    EXPECT_TRUE(is(r.error(), errs::deadline_exceeded())) << r.error().message();
    // A generous bound: the 300 ms deadline must end the dial long before 5 s.
    EXPECT_LT(SteadyClock::now() - start, 5s);
    r = co_await dial_within(5s, refused_addr, cfg);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(is_deadline(r.error())) << r.error().message();
  });
  (*silent)->close();
}

TEST_F(QuicLoopback, DroppingTheLastHandleClosesTheConnection) {
  start_server(echo);
  QuicConnectionPtr server_side;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    auto s = co_await (*conn)->open_stream();
    if (!s) co_return;
    co_await (*s)->write(asio::buffer("x", 1));
    char c;
    co_await (*s)->read_some(asio::buffer(&c, 1));
    // Copied out so the server's connection outlives the first run, in which every client handle
    // goes out of scope.
    server_side = server_conns_.at(0);
  });
  ASSERT_TRUE(server_side);
  // The client's handles are gone: the server hears CONNECTION_CLOSE.
  run([&]() -> asio::awaitable<void> {
    // Resumes once the server's connection has ended; err() then holds the reason, an application
    // close with code 0.
    co_await server_side->wait_closed();
    EXPECT_NE(server_side->err().message().find("application error 0x0"), std::string::npos)
        << server_side->err().message();
  }, 5s);
}

TEST_F(QuicLoopback, ClientCertificateIsPresentedOnlyWithCertAndKey) {
  // The listener demands client certificates from the test CA.
  start_server(echo, (dir_ / "ca.pem").string());
  struct Case {
    const char* name;
    bool cert, key;
    bool accepted;
  };
  for (const auto& tc : {Case{"cert and key", true, true, true}, Case{"none", false, false, false},
                         Case{"cert without key", true, false, false}}) {
    run([&]() -> asio::awaitable<void> {
      auto cfg = client_cfg();
      // client.pem comes from the same CA, with the name client.test.
      if (tc.cert) cfg.cert_file = (dir_ / "client.pem").string();
      if (tc.key) cfg.key_file = (dir_ / "client.key").string();
      const std::string target = lis_->addr().address;
      auto conn = co_await dial_within(5s, target, cfg);
      // TLS 1.3: the server judges the client's certificate after the
      // client has finished, so a refusal may also end the first stream.
      Error err = conn.error();
      if (conn) {
        auto s = co_await (*conn)->open_stream();
        err = s.error();
        if (s) {
          co_await (*s)->write(asio::buffer("x", 1));
          (*s)->close_write();
          auto [back, e] = co_await read_all(*s);
          err = e;
          if (!e) {
            EXPECT_EQ(back, "x");
          }
        }
        (*conn)->close(0, "");
      }
      if (tc.accepted) {
        EXPECT_FALSE(err) << tc.name << ": " << err.message();
      } else {
        // Every refused case must end in a TLS alert, whether at the dial or on the first stream.
        EXPECT_NE(err.message().find("tls alert"), std::string::npos) << tc.name << ": " << err.message();
      }
    });
  }
}

TEST_F(QuicLoopback, GivenSocketsStayTheCallersAfterClose) {
  // As on a punched path: both sides run QUIC on sockets they already have.
  auto a = listen_udp(rt_.executor(), "127.0.0.1", 0);
  auto b = listen_udp(rt_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(a.ok() && b.ok());
  QuicServerConfig scfg;
  scfg.cert_file = (dir_ / "server.pem").string();
  scfg.key_file = (dir_ / "server.key").string();
  // The listener runs on socket a, which the test still owns and checks after the listener has
  // closed.
  auto lis = listen_quic(*a, scfg);
  ASSERT_TRUE(lis.ok()) << lis.error().message();
  lis_ = *lis;
  server_ = spawn(rt_.executor(), ctx_, accept_loop(lis_, ctx_, rt_.executor(), echo, &server_conns_));
  run([&]() -> asio::awaitable<void> {
    auto cfg = client_cfg();
    auto ctx = Context::background().with_timeout(5s);
    // Resolved from a's bound address, since the client dials from its own socket b.
    auto peer = resolve_udp_addr((*a)->local_addr().address);
    EXPECT_TRUE(peer.ok());
    if (!peer) co_return;
    auto conn = co_await quic_client_on(ctx, *b, *peer, cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    // The connection reports b's address: it runs on the socket it was given.
    EXPECT_EQ((*conn)->local_addr(), (*b)->local_addr());
    auto s = co_await (*conn)->open_stream();
    if (!s) co_return;
    co_await (*s)->write(asio::buffer("punched", 7));
    (*s)->close_write();
    auto [back, err] = co_await read_all(*s);
    EXPECT_EQ(back, "punched");
    (*conn)->close(0, "");
    // Closes the listener but leaves socket a to the test.
    lis_->close();
    co_await sleep_for(ctx, 100ms);  // let both sides tear down

    // Both sockets still carry datagrams.
    auto w = co_await (*b)->write_to(asio::buffer("raw", 3), *peer);
    EXPECT_FALSE(w.err) << w.err.message();
    // (late QUIC packets of the closed connection may come first)
    char buf[2048];
    (*a)->set_read_deadline(SteadyClock::now() + 2s);
    std::string got;
    // Reads at most 20 datagrams, skipping stray packets of the closed connection, until "raw"
    // comes; the 2 s read deadline bounds each wait.
    for (int i = 0; i < 20 && got != "raw"; ++i) {
      auto r = co_await (*a)->read_from(asio::buffer(buf));
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err) break;
      got.assign(buf, r.n);
    }
    EXPECT_EQ(got, "raw");
  });
  (*a)->close();
  (*b)->close();
}

TEST(QuicConfig, ClientConfigComesFromTheTlsBuilder) {
  // Only the server name is set; the three empty arguments leave the QUIC config with an empty
  // ca_file.
  auto tls = NewClientTLSConfig("", "", "", "example.com");
  ASSERT_TRUE(tls.ok());
  auto cfg = quic_client_config(*tls);
  EXPECT_EQ(cfg.server_name, "example.com");
  EXPECT_TRUE(cfg.ca_file.empty());
  // The ALPN is always "qrx" whatever the TLS config holds.
  EXPECT_EQ(cfg.alpn, std::vector<std::string>{"qrx"});
}

}  // namespace
}  // namespace orb::transport
