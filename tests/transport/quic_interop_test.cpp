// QUIC against the independent quic-go library on loopback: our client
// against its listener (bulk streams, half-close, how a wrapped stream
// closes, the peer's stream limit, handshake failures, idle timeout), and
// its client against our listener.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "transport/pki.hpp"
#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/quic/quic.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::build_go_peer;
using test::env_or;

// Dials with its own timeout. Arguments are named objects: g++ 12 may
// destroy temporaries of a co_await expression twice.
asio::awaitable<Result<QuicConnectionPtr>> dial_within(Duration limit, const std::string& addr,
                                                       const QuicClientConfig& cfg) {
  // The context is a named local, so it lives in the coroutine frame across the co_await.
  auto ctx = Context::background().with_timeout(limit);
  co_return co_await dial_quic(ctx, addr, cfg);
}
using test::pseudo_random_bytes;
using test::read_all;

// Reads the whole file into a string; a file that cannot be opened yields "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `file` until it holds a line starting with `prefix`; returns the
// rest of that line ("" after 10 s).
std::string wait_line(const fs::path& file, const std::string& prefix, Duration limit = 10s) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    // The file is read again from the start on every poll, because the child keeps appending to it
    // while we wait.
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 only tests whether the line starts with prefix.
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// Builds the Go peer once, and a CA with a server certificate for
// 127.0.0.1 and "localhost"; a second CA stands for "someone else's".
class QuicInterop : public ::testing::Test {
 protected:
  // Runs once for all tests; if building the peer has already recorded a failure, the certificates
  // are not written.
  static void SetUpTestSuite() {
    peer_ = test::build_go_peer("quicpeer");
    if (::testing::Test::HasFailure()) return;

    dir_ = fs::temp_directory_path() / ("quic_interop_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto ca = transport::pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    auto srv = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(srv.ok());
    // The second CA signs nothing; trusted on its own, it must reject the server's chain.
    auto other = transport::pki::generate_ca({.common_name = "Someone Else"});
    ASSERT_TRUE(other.ok());
    std::ofstream(dir_ / "ca.pem") << ca->cert_pem;
    std::ofstream(dir_ / "other-ca.pem") << other->cert_pem;
    // write_pem returns an Error that is false when the files were written.
    ASSERT_FALSE(transport::pki::write_pem(*srv, dir_ / "server.pem", dir_ / "server.key"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the Go listener; returns its address.
  std::string start_go(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{peer_,
                                  "listen",
                                  "-cert",
                                  (dir_ / "server.pem").string(),
                                  "-key",
                                  (dir_ / "server.key").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // runs_ is shared by the whole suite, so each start writes a fresh log and wait_line cannot
    // pick up a LISTEN or PROBE line left by an earlier peer.
    out_ = dir_ / ("go-" + std::to_string(++runs_) + ".log");
    // Assigning replaces any earlier child object of this fixture.
    child_ = std::make_unique<Child>(argv, out_.string());
    EXPECT_TRUE(child_->started());
    // The peer prints "LISTEN <address>" once it is ready; the default 10 s wait applies.
    auto addr = wait_line(out_, "LISTEN ");
    EXPECT_FALSE(addr.empty()) << slurp(out_);
    return addr;
  }

  QuicClientConfig client_cfg() {
    QuicClientConfig c;
    c.ca_file = (dir_ / "ca.pem").string();
    // An IP literal as server name, checked against the IP addresses in the certificate.
    c.server_name = "127.0.0.1";
    return c;
  }

  template <class F>
  void run(F&& f, Duration limit = 30s) {
    // f is called here to create the coroutine, and the test thread blocks on the task for up to
    // `limit`.
    auto t = spawn(rt_.executor(), Context::background(), std::forward<F>(f)());
    ASSERT_TRUE(t.wait_blocking_for(limit)) << "test body did not finish";
    // An error carried by the finished task fails the test as well.
    ASSERT_FALSE(t.error()) << t.error().message();
  }

  static inline std::string peer_;
  static inline fs::path dir_;
  static inline int runs_ = 0;
  fs::path out_;
  std::unique_ptr<Child> child_;
  Runtime rt_{2};
};

// Writes in 100000-byte pieces, stopping at the first error, then sends FIN so the echoing peer
// sees end of stream. For 8 MiB (8388608 bytes) that is 83 full pieces plus one of 88608 bytes, 84
// writes in all.
asio::awaitable<Error> write_all_then_fin(QuicStreamPtr s, std::string data) {
  for (std::size_t i = 0; i < data.size(); i += 100000) {
    auto w = co_await s->write(asio::buffer(data.data() + i, std::min<std::size_t>(100000, data.size() - i)));
    if (w.err) co_return w.err;
  }
  co_return s->close_write();
}

TEST_F(QuicInterop, ConcurrentBulkStreamsComeBackIntact) {
  auto addr = start_go();
  run([&]() -> asio::awaitable<void> {
    const auto cfg = client_cfg();
    auto conn = co_await dial_within(10s, addr, cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    // "qrx" is the ALPN of a default client config.
    EXPECT_EQ((*conn)->alpn(), "qrx");
    // The remote address is the dialled string itself with network "udp".
    EXPECT_EQ((*conn)->remote_addr(), (Addr{"udp", addr}));
    EXPECT_EQ((*conn)->local_addr().network, "udp");

    constexpr int kStreams = 3;
    // 8 << 20 is 8 MiB per stream, 24 MiB across the three.
    constexpr std::size_t kSize = 8 << 20;
    std::vector<Task> writers;
    std::vector<QuicStreamPtr> streams;
    std::vector<std::string> data;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s.ok()) << s.error().message();
      if (!s) co_return;
      streams.push_back(*s);
      // A different seed per stream makes any crossing of streams show up as a content mismatch.
      data.push_back(pseudo_random_bytes(kSize, 100 + i));
    }
    for (int i = 0; i < kStreams; ++i) {
      // spawn_result keeps the Error the writer returns, which writers[i].error() reads below.
      writers.push_back(spawn_result(rt_.executor(), Context::background(), write_all_then_fin(streams[i], data[i])));
    }
    // Read all streams at once so no echo stalls behind another.
    std::vector<Task> readers;
    // Sized before any reader starts, so the pointers handed to the readers stay valid; growing
    // the vector later would move its elements.
    std::vector<std::pair<std::string, Error>> back(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      readers.push_back(spawn(
          rt_.executor(), Context::background(),
          [](QuicStreamPtr s, std::pair<std::string, Error>* out) -> asio::awaitable<void> {
            *out = co_await read_all(*s);
          }(streams[i], &back[i])));
    }
    // Readers are awaited before writers: a writer can only finish once the flow-control window
    // has been opened again by the echoes being read.
    for (auto& t : readers) co_await t.wait();
    for (int i = 0; i < kStreams; ++i) {
      co_await writers[i].wait();
      EXPECT_FALSE(writers[i].error()) << writers[i].error().message();
      EXPECT_FALSE(back[i].second) << back[i].second.message();
      EXPECT_EQ(back[i].first.size(), kSize);
      // EXPECT_TRUE on == keeps a mismatch from printing two 8 MiB strings.
      EXPECT_TRUE(back[i].first == data[i]) << "stream " << i << " differs";
    }
    (*conn)->close(0, "");
  }, 90s);
}

TEST_F(QuicInterop, HalfCloseStillReadsTheEcho) {
  auto addr = start_go();
  run([&]() -> asio::awaitable<void> {
    const auto cfg = client_cfg();
    auto conn = co_await dial_within(10s, addr, cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    auto s = co_await (*conn)->open_stream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    std::string msg = "half closed, still listening";
    auto w = co_await (*s)->write(asio::buffer(msg));
    EXPECT_FALSE(w.err);
    // close_write sends FIN only; the receive side stays open for the echo.
    EXPECT_FALSE((*s)->close_write());
    auto after = co_await (*s)->write(asio::buffer(msg));
    // Once the write side is closed, later writes fail with errs::closed.
    EXPECT_TRUE(is(after.err, errs::closed())) << after.err.message();
    // read_all returns only once the peer has ended its side as well, after echoing everything.
    auto [back, err] = co_await read_all(**s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(back, msg);
    (*conn)->close(0, "");
  });
}

TEST_F(QuicInterop, ClosingAWrappedStreamIsStopSendingZeroAndFin) {
  // In probe mode the peer logs a "PROBE " line describing how our side ended the stream.
  auto addr = start_go({"-mode", "probe"});
  QuicConnectionPtr keep;  // open until the peer has reported
  run([&]() -> asio::awaitable<void> {
    const auto cfg = client_cfg();
    auto conn = co_await dial_within(10s, addr, cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    // Copied outside the coroutine, so the connection outlives run() and the peer can still report
    // before it closes.
    keep = *conn;
    auto s = co_await (*conn)->open_stream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    // The wrapper reports the connection's addresses; with a null connection its remote address
    // falls back to network "tcp" and an empty address, as the next checks show.
    auto wrapped = QuicStreamToNetConn(*s, *conn);
    EXPECT_EQ(wrapped->remote_addr(), (*conn)->remote_addr());
    EXPECT_EQ(wrapped->local_addr(), (*conn)->local_addr());
    EXPECT_EQ(QuicStreamToNetConn(*s, nullptr)->remote_addr(), (Addr{"tcp", ""}));
    std::string msg = "bytes before the close";
    auto w = co_await wrapped->write(asio::buffer(msg));
    EXPECT_FALSE(w.err);
    // Closing the wrapper both FINs the write side and stops reading with code 0, which the peer
    // logs as "fin=true stop_sending=0"; after that, reads fail with errs::closed.
    wrapped->close();
    char c;
    auto r = co_await wrapped->read_some(asio::buffer(&c, 1));
    EXPECT_TRUE(is(r.err, errs::closed())) << r.err.message();
  });
  // Checked after run() returns, once the stream has been closed from our side.
  EXPECT_EQ(wait_line(out_, "PROBE "), "fin=true stop_sending=0") << slurp(out_);
  if (keep) keep->close(0, "");
}

TEST_F(QuicInterop, OpenWaitsWhileThePeersStreamLimitIsReached) {
  // The peer allows the client only two open streams at a time.
  auto addr = start_go({"-maxstreams", "2"});
  run([&]() -> asio::awaitable<void> {
    const auto cfg = client_cfg();
    auto conn = co_await dial_within(10s, addr, cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn) co_return;
    auto a = co_await (*conn)->open_stream();
    auto b = co_await (*conn)->open_stream();
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a || !b) co_return;

    // A waiting open honours its context.
    const Context wait_ctx = Context::background().with_timeout(200ms);
    // A third open has to wait for a slot; the 200 ms context makes it fail with deadline_exceeded
    // instead of blocking.
    auto cancelled = co_await (*conn)->open_stream(wait_ctx);
    EXPECT_TRUE(is(cancelled.error(), errs::deadline_exceeded())) << cancelled.error().message();

    // Starts as an error, so third.ok() becomes true only once the spawned open has succeeded.
    Result<QuicStreamPtr> third = make_error("not yet");
    Waiter opened;
    spawn(rt_.executor(), Context::background(),
          [](QuicConnectionPtr c, Result<QuicStreamPtr>* out, Waiter done) -> asio::awaitable<void> {
            *out = co_await c->open_stream();
            done.set();
          }(*conn, &third, opened));
    const Context pause_ctx = Context::background();
    // Still unset after 300 ms shows the open really waits rather than failing.
    co_await sleep_for(pause_ctx, 300ms);
    EXPECT_FALSE(opened.is_set());
    // Finishing stream a both ways frees one slot at the peer.
    std::string msg = "done";
    co_await (*a)->write(asio::buffer(msg));
    (*a)->close_write();
    // Reading to end of stream finishes the receive side as well; only then is the stream done
    // both ways at the peer.
    auto [back, err] = co_await read_all(**a);
    EXPECT_EQ(back, msg);
    auto ctx = Context::background().with_timeout(10s);
    while (!opened.is_set() && !ctx.done()) co_await sleep_for(ctx, 20ms);
    EXPECT_TRUE(opened.is_set());
    EXPECT_TRUE(third.ok()) << third.error().message();

    // b and the third stream fill the limit again: a fourth open waits
    // until the connection goes, then fails.
    Result<QuicStreamPtr> fourth = make_error("not yet");
    Waiter failed;
    spawn(rt_.executor(), Context::background(),
          [](QuicConnectionPtr c, Result<QuicStreamPtr>* out, Waiter done) -> asio::awaitable<void> {
            *out = co_await c->open_stream();
            done.set();
          }(*conn, &fourth, failed));
    co_await sleep_for(pause_ctx, 200ms);
    EXPECT_FALSE(failed.is_set());
    (*conn)->close(0, "");
    while (!failed.is_set() && !ctx.done()) co_await sleep_for(ctx, 20ms);
    // Closing the connection wakes the waiting open, which then fails with errs::closed.
    EXPECT_TRUE(is(fourth.error(), errs::closed())) << fourth.error().message();
  });
}

// The defaults describe a dial that succeeds; each case changes one field to make it fail in one
// way.
struct HandshakeCase {
  const char* name;
  std::string alpn = "qrx";
  std::string ca = "ca.pem";  // "" means the system store
  std::string server_name = "127.0.0.1";
  std::string expect;
};

TEST_F(QuicInterop, HandshakeFailuresSayWhy) {
  auto addr = start_go();
  const std::vector<HandshakeCase> cases = {
      {.name = "wrong ALPN", .alpn = "nope", .expect = "tls alert 120"},
      {.name = "untrusted CA", .ca = "other-ca.pem", .expect = "certificate verification failed"},
      {.name = "system store", .ca = "", .expect = "certificate verification failed"},
      {.name = "wrong name", .server_name = "example.com", .expect = "name in the certificate does not match"},
      {.name = "wrong IP", .server_name = "127.0.0.2", .expect = "name in the certificate does not match"},
      {.name = "no name", .server_name = "", .expect = "no server name"},
      {.name = "host name ok", .server_name = "localhost", .expect = ""},
  };
  for (const auto& tc : cases) {
    // Each case runs on its own and makes a fresh dial to the same peer.
    run([&]() -> asio::awaitable<void> {
      auto cfg = client_cfg();
      cfg.alpn = {tc.alpn};
      // An empty ca_file selects the system store, which does not hold the test CA.
      cfg.ca_file = tc.ca.empty() ? "" : (dir_ / tc.ca).string();
      cfg.server_name = tc.server_name;
      auto conn = co_await dial_within(8s, addr, cfg);
      if (tc.expect.empty()) {
        EXPECT_TRUE(conn.ok()) << tc.name << ": " << conn.error().message();
        if (conn) (*conn)->close(0, "");
        co_return;
      }
      EXPECT_FALSE(conn.ok()) << tc.name;
      EXPECT_NE(conn.error().message().find(tc.expect), std::string::npos) << tc.name << ": " << conn.error().message();
      // Each failure has to name its cause within 8 s; one that ends only by the deadline would
      // mean the reason never came back.
      EXPECT_FALSE(is_deadline(conn.error())) << tc.name << ": failed only by time";
    });
  }
}

TEST_F(QuicInterop, IdleTimeoutEndsTheConnectionUnlessKeptAlive) {
  auto addr = start_go();
  struct Case {
    const char* name;
    Duration keepalive;
    bool survives;
  };
  for (const auto& tc : {Case{"no keep-alive", Duration::zero(), false}, Case{"keep-alive", 200ms, true}}) {
    run([&]() -> asio::awaitable<void> {
      auto cfg = client_cfg();
      // 1 s of idleness ends the connection; 200 ms keep-alive packets keep traffic flowing so
      // that it outlives the idle timeout.
      cfg.max_idle_timeout = 1s;
      cfg.keepalive_period = tc.keepalive;
      auto conn = co_await dial_within(10s, addr, cfg);
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      if (!conn) co_return;
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      // A read that waits through the idle period (or 2.5 s).
      (*s)->set_read_deadline(SteadyClock::now() + 2500ms);
      char c;
      auto r = co_await (*s)->read_some(asio::buffer(&c, 1));
      if (tc.survives) {
        EXPECT_TRUE(is(r.err, errs::io_timeout())) << tc.name << ": " << r.err.message();
        EXPECT_FALSE((*conn)->err());
        (*s)->set_read_deadline(std::nullopt);
        co_await (*s)->write(asio::buffer("ping", 4));
        char buf[4];
        auto back = co_await read_full(**s, asio::buffer(buf));
        EXPECT_FALSE(back.err) << tc.name << ": " << back.err.message();
        (*conn)->close(0, "");
      } else {
        EXPECT_NE(r.err.message().find("idle timeout"), std::string::npos) << tc.name << ": " << r.err.message();
        // The dead connection refuses new streams with the same cause.
        auto again = co_await (*conn)->open_stream();
        EXPECT_NE(again.error().message().find("idle timeout"), std::string::npos);
        auto w = co_await (*s)->write(asio::buffer("x", 1));
        EXPECT_TRUE(w.err);
      }
    });
  }
}

// Echoes every chunk it reads until a read fails, end of stream included, then sends FIN so the Go
// client sees its echo end.
asio::awaitable<void> echo_stream(QuicStreamPtr s) {
  char buf[16384];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    // Bytes that arrive together with an error are still echoed before the loop stops.
    if (r.n > 0) {
      auto w = co_await s->write(asio::buffer(buf, r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  s->close_write();
}

TEST_F(QuicInterop, GoClientAgainstOurListener) {
  QuicServerConfig scfg;
  scfg.cert_file = (dir_ / "server.pem").string();
  scfg.key_file = (dir_ / "server.key").string();
  auto lis = listen_quic_addr(rt_.executor(), "127.0.0.1", 0, scfg);
  ASSERT_TRUE(lis.ok()) << lis.error().message();
  // One cancellable context is shared by the accept loop and every connection and stream task, so
  // a single cancel ends them all.
  auto ctx = Context::background().with_cancel();
  auto server = spawn(rt_.executor(), ctx,
                      [](QuicListenerPtr l, Context ctx, asio::any_io_executor ex) -> asio::awaitable<void> {
                        for (;;) {
                          auto c = co_await l->accept(ctx);
                          if (!c) co_return;
                          spawn(ex, ctx, [](QuicConnectionPtr c, Context ctx, asio::any_io_executor ex) -> asio::awaitable<void> {
                            for (;;) {
                              auto s = co_await c->accept_stream(ctx);
                              if (!s) co_return;
                              spawn(ex, ctx, echo_stream(*s));
                            }
                          }(*c, ctx, ex));
                        }
                      }(*lis, ctx, rt_.executor()));
  auto out = dir_ / "go-dial.log";
  // The Go client dials our listener and runs 4 streams of 2 << 20 = 2 MiB each; exit status 0 is
  // its pass signal.
  Child go({peer_, "dial", "-addr", (*lis)->addr().address, "-ca", (dir_ / "ca.pem").string(), "-name", "127.0.0.1",
            "-streams", "4", "-size", std::to_string(2 << 20)},
           out.string());
  ASSERT_TRUE(go.started());
  EXPECT_EQ(go.wait_for(60s), 0) << slurp(out);
  // Cancel and close together make the pending accept fail, so the server task can end within 5 s.
  ctx.cancel();
  (*lis)->close();
  EXPECT_TRUE(server.wait_blocking_for(5s));
}

}  // namespace
}  // namespace orb::transport
