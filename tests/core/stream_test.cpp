#include <gtest/gtest.h>

#include "core/stream.hpp"

namespace orb {
namespace {

template <class F>
void run(Runtime& rt, F&& f) {
  auto t = spawn(rt.executor(), Context::background(), std::forward<F>(f)());
  ASSERT_TRUE(t.wait_blocking_for(10s));
  ASSERT_FALSE(t.error()) << t.error().message();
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
    auto r = co_await read_full(*b, asio::buffer(got));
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
    auto r = co_await read_full(*b, asio::buffer(buf));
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
      co_await copy(**s, **s);
      (*s)->close();
    }(*lis));
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto s = *c;
    co_await s->write(asio::buffer("hello", 5));
    char buf[5];
    auto r = co_await read_full(*s, asio::buffer(buf));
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
