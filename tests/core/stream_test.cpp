#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <array>
#include <atomic>
#include <thread>

#include "core/stream.hpp"
#include "support/run.hpp"

namespace orb {
namespace {

using test::run;

// Writes `text` from a task of its own and returns the write's error.
Error write_from_task(Runtime& rt, StreamPtr s, std::string text) {
  Error err = make_error("not finished");
  auto t = spawn(rt.executor(), Context::background(), [](StreamPtr s, std::string text, Error* out) -> asio::awaitable<void> {
    auto r = co_await s->write(asio::buffer(text));
    *out = r.err;
  }(std::move(s), std::move(text), &err));
  if (!t.wait_blocking_for(10s)) return make_error("write did not finish");
  return err;
}

TEST(Pipe, BytesFlowAndCloseGivesEof) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor(), 8);
  run(rt, [&]() -> asio::awaitable<void> {
    std::string msg(100, 'x');
    auto w = spawn(rt.executor(), Context::background(), [](StreamPtr s, std::string m) -> asio::awaitable<void> {
      auto r = co_await s->write(asio::buffer(m));
      EXPECT_FALSE(r.err);
      s->close();
    }(a, msg));
    std::string got(100, 0);
    auto r = co_await read_full(b, asio::buffer(got));
    EXPECT_EQ(r.n, 100u);
    EXPECT_EQ(got, msg);
    char c;
    auto e = co_await b->read_some(asio::buffer(&c, 1));
    EXPECT_TRUE(is(e.err, errs::eof()));
    co_await w.wait();
  });
}

TEST(Pipe, ReadFullReportsUnexpectedEof) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  run(rt, [&]() -> asio::awaitable<void> {
    co_await a->write(asio::buffer("abc", 3));
    a->close();
    char buf[8];
    auto r = co_await read_full(b, asio::buffer(buf));
    EXPECT_EQ(r.n, 3u);
    EXPECT_TRUE(is(r.err, unexpected_eof()));
  });
}

// Closing a listener and dropping it at once (a probe for a free port) must
// not leave the deferred close with a dead listener.
TEST(Tcp, ListenerClosedAndDroppedAtOnce) {
  Runtime rt(2);
  for (int i = 0; i < 200; ++i) {
    auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(lis.ok());
    (*lis)->close();
  }
  rt.stop();
}

TEST(Stream, HalfCloseWhereOffered) {
  // A stream without a half-close says so with its own error (not the
  // deadline one) and stays usable; a layer passes the call down.
  struct Plain final : Stream {
    asio::any_io_executor ex;
    explicit Plain(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor get_executor() override { return ex; }
    asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{0, errs::eof()}; }
    asio::awaitable<IoResult> write(asio::const_buffer b) override { co_return IoResult{b.size(), {}}; }
    void close() override {}
  };
  struct Layer final : LayerStream {
    using LayerStream::LayerStream;
    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override { return inner_->read_some(b); }
    asio::awaitable<IoResult> write(asio::const_buffer b) override { return inner_->write(b); }
  };
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  auto plain = std::make_shared<Plain>(rt.executor());
  struct Case {
    const char* name;
    StreamPtr s;
    Error want;
  } cases[] = {
      {"pipe", a, {}},
      {"layer over a pipe", std::make_shared<Layer>(b), {}},
      {"no half-close", plain, errs::not_supported()},
      {"layer over one without", std::make_shared<Layer>(plain), errs::not_supported()},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.s->close_write(), c.want) << c.name << ": " << c.s->close_write().message();
  }
}

// Returns once everything queued on the single-threaded runtime so far has
// run, so a task that started and then suspended is parked by then.
void settle(Runtime& rt) {
  Waiter w;
  asio::post(rt.executor(), [w]() mutable { w.set(); });
  ASSERT_TRUE(w.wait_blocking(10s));
}

// A reader that was woken normally leaves nothing behind: cancelling its
// task later must not abort the next reader parked on the same pipe end.
TEST(Pipe, CancellingAnEarlierReaderLeavesTheNextOneParked) {
  Runtime rt(1);
  auto [a, b] = make_pipe(rt.executor());
  auto ctx_a = Context::background().with_cancel();
  Waiter release_a;
  IoResult got_a{0, make_error("not finished")}, got_b{0, make_error("not finished")};
  auto reader_a = spawn(rt.executor(), ctx_a, [](StreamPtr s, Waiter release, IoResult* out) -> asio::awaitable<void> {
    char c;
    *out = co_await s->read_some(asio::buffer(&c, 1));
    // Stay alive without any operation that installs a cancellation handler.
    auto ex = co_await asio::this_coro::executor;
    while (!release.is_set()) co_await asio::post(ex, asio::use_awaitable);
  }(b, release_a, &got_a));
  settle(rt);
  ASSERT_FALSE(write_from_task(rt, a, "x"));
  auto reader_b = spawn(rt.executor(), Context::background(), [](StreamPtr s, IoResult* out) -> asio::awaitable<void> {
    char c;
    *out = co_await s->read_some(asio::buffer(&c, 1));
  }(b, &got_b));
  settle(rt);
  ctx_a.cancel();
  settle(rt);
  EXPECT_FALSE(reader_b.done()) << "B's read ended when A was cancelled: " << got_b.err.message();
  ASSERT_FALSE(write_from_task(rt, a, "y"));
  ASSERT_TRUE(reader_b.wait_blocking_for(10s));
  EXPECT_FALSE(got_b.err) << got_b.err.message();
  EXPECT_EQ(got_b.n, 1u);
  release_a.set();
  ASSERT_TRUE(reader_a.wait_blocking_for(10s));
  EXPECT_EQ(got_a.n, 1u);
}

TEST(Tcp, EchoCloseAndDeadline) {
  Runtime rt(1);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(lis.ok());
  auto port = (*lis)->port();
  run(rt, [&]() -> asio::awaitable<void> {
    auto srv = spawn(rt.executor(), Context::background(), [](ListenerPtr l) -> asio::awaitable<void> {
      auto s = co_await l->accept();
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      co_await copy(*s, *s);
      (*s)->close();
    }(*lis));
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto s = *c;
    co_await s->write(asio::buffer("hello", 5));
    char buf[5];
    auto r = co_await read_full(s, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s->remote_addr().address, "127.0.0.1:" + std::to_string(port));
    // A read deadline ends a pending read with an i/o timeout.
    s->set_read_deadline(SteadyClock::now() + 30ms);
    r = co_await s->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::io_timeout())) << r.err.message();
    s->set_read_deadline(std::nullopt);
    s->close();
    s->close();
    r = co_await s->read_some(asio::buffer(buf));
    EXPECT_TRUE(is(r.err, errs::closed()));
    co_await srv.wait();
  });
}

TEST(Tcp, ClosesAndDeadlinesAfterTheRuntimeIsGoneAreDropped) {
  // A task left suspended through its runtime's end (waiting on a peer
  // that went with it) keeps its streams and its context's callbacks; a
  // deadline firing later closes those streams from the deadline thread.
  // That must not reach into the destroyed io_context. The streams stay
  // alive here, as in such a task's frame.
  auto* kept = new std::vector<std::shared_ptr<Stream>>;
  auto* listener = new ListenerPtr;
  auto ctx = Context::background().with_timeout(std::chrono::milliseconds(200));
  Context::Registration reg;
  {
    Runtime rt(1);
    auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(lis.ok());
    *listener = *lis;
    auto port = (*lis)->port();
    run(rt, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
      auto a = co_await (*listener)->accept();
      EXPECT_TRUE(c.ok() && a.ok());
      if (c.ok() && a.ok()) kept->insert(kept->end(), {*c, *a});
    });
    ASSERT_EQ(kept->size(), 2u);
    reg = ctx.on_done([kept, listener] {
      for (auto& s : *kept) {
        s->set_read_deadline(SteadyClock::now());
        s->close();
      }
      (*listener)->close();
    });
  }
  ASSERT_TRUE(ctx.wait_blocking(std::chrono::seconds(20)));
  // Reaching here without a crash is the test; the objects are left behind
  // on purpose, since their io_context is gone.
  reg = {};
}

// Reads and writes start on their own tasks' strands, on both runtime
// threads, while close() comes from another thread: a close racing the
// start of an operation must neither crash nor leave an operation hanging,
// and every operation after it reports the close.
TEST(Tcp, CloseRacingOperationsOnOtherThreads) {
  Runtime rt(2);
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(lis.ok());
  const auto port = (*lis)->port();
  struct Ends {
    StreamPtr ours, theirs;
  };
  auto loop = [](StreamPtr s, bool write, std::atomic<int>* ops, Error* last) -> asio::awaitable<void> {
    std::array<char, 1024> buf{};
    for (;;) {
      IoResult r;
      if (write) {
        r = co_await s->write(asio::buffer(buf));
      } else {
        r = co_await s->read_some(asio::buffer(buf));
      }
      ops->fetch_add(1);
      if (r.err) {
        *last = r.err;
        co_return;
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    Ends e;
    run(rt, [&]() -> asio::awaitable<void> {
      auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
      auto a = co_await (*lis)->accept();
      EXPECT_TRUE(c.ok() && a.ok());
      if (c.ok() && a.ok()) e = {*c, *a};
    });
    ASSERT_TRUE(e.ours && e.theirs);
    std::atomic<int> writes{0}, reads{0}, drained{0};
    Error werr, rerr, perr;
    auto w = spawn(rt.executor(), Context::background(), loop(e.ours, true, &writes, &werr));
    auto r = spawn(rt.executor(), Context::background(), loop(e.ours, false, &reads, &rerr));
    auto p = spawn(rt.executor(), Context::background(), loop(e.theirs, false, &drained, &perr));
    // Close at a different point of the writer's progress each round.
    const int after = i % 40;
    for (int k = 0; k < 100000 && writes.load() < after; ++k) std::this_thread::yield();
    e.ours->close();
    ASSERT_TRUE(w.wait_blocking_for(20s)) << "a write outlived the close";
    ASSERT_TRUE(r.wait_blocking_for(20s)) << "a read outlived the close";
    EXPECT_TRUE(is(werr, errs::closed())) << werr.message();
    EXPECT_TRUE(is(rerr, errs::closed())) << rerr.message();
    // The other end learns of it.
    ASSERT_TRUE(p.wait_blocking_for(20s)) << "the peer never saw the close";
    e.theirs->close();
  }
  (*lis)->close();
}

TEST(Tcp, DialRefusedAndSplitHostPort) {
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", 1);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(find_code(c.error()), asio::error::connection_refused);
  });
  auto hp = split_host_port("[::1]:80");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 80);
  EXPECT_FALSE(split_host_port("host").ok());
  EXPECT_FALSE(split_host_port("host:99999").ok());
  EXPECT_EQ(join_host_port("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace orb
