// g++ 12 misreads Asio's coroutine frame allocation once this file inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/msg_util.hpp"
#include "msg/dispatcher.hpp"
#include "msg/codec.hpp"

namespace orb::msg {
namespace {

using msgtest::run;
using msgtest::ScriptStream;

// A dispatcher on one end of an in-memory pipe; the test plays the server
// on the other end.
struct PipeFixture {
  Runtime rt{2};
  StreamPtr client, server;
  DispatcherPtr d;
  explicit PipeFixture(std::size_t capacity = 64 * 1024) {
    std::tie(client, server) = make_pipe(rt.executor(), capacity);
    d = NewDispatcher(client);
  }
  ~PipeFixture() {
    client->close();
    server->close();
  }
};

TEST(Dispatcher, RoutesMessagesToHandlersAndSendsInOrder) {
  PipeFixture f;
  std::mutex mu;
  std::vector<std::string> seen;
  Waiter got_three;
  auto record = [&](Message m) {
    std::lock_guard lk(mu);
    std::string what(type_name(m));
    if (auto* r = std::get_if<NewProxyResp>(&m)) what += ":" + r->proxy_name;
    seen.push_back(what);
    if (seen.size() == 3) got_three.set();
  };
  f.d->RegisterHandler<NewProxyResp>([](Message) { ADD_FAILURE() << "replaced handler called"; });
  f.d->RegisterHandler(NewProxyResp{}, record);  // a later registration replaces the earlier one
  f.d->RegisterHandler<Pong>(record);
  f.d->Run(Context::background());

  run(f.rt, [&]() -> asio::awaitable<void> {
    NewProxyResp a{"a", "", ""}, b{"b", "", ""};
    StartWorkConn unhandled{"x", "", "", 0, 0, ""};
    Pong pong;
    EXPECT_FALSE(co_await WriteMsg(f.server, a));
    EXPECT_FALSE(co_await WriteMsg(f.server, unhandled));  // no handler: dropped
    EXPECT_FALSE(co_await WriteMsg(f.server, pong));
    EXPECT_FALSE(co_await WriteMsg(f.server, b));

    for (int i = 0; i < 5; ++i) {
      Message m = CloseProxy{"p" + std::to_string(i)};
      EXPECT_FALSE(co_await f.d->Send(std::move(m)));
    }
    for (int i = 0; i < 5; ++i) {
      CloseProxy start;
      auto got = co_await ReadMsgInto(f.server, start);
      EXPECT_TRUE(got);
      if (!got) co_return;
      EXPECT_EQ(got->proxy_name, "p" + std::to_string(i));
    }
  });
  ASSERT_TRUE(got_three.wait_blocking(5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"NewProxyResp:a", "Pong", "NewProxyResp:b"}));
  EXPECT_FALSE(f.d->Done().is_set());
}

TEST(Dispatcher, ReadFailuresEndIt) {
  // Each kind of read failure ends the dispatcher, wakes Done, and is what
  // the run task ends with.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"peer closed", "", "EOF"},
           {"unknown letter", "x", "message type error"},
           {"bad JSON", msgtest::frame_header('4', 3) + "{{{", DecodeMsg('4', "{{{").error().message()},
           {"length over limit", msgtest::frame_header('4', 10241), "message length exceed the limit"}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto s = std::make_shared<ScriptStream>(rt.executor(), c.input, 1 << 20, true);
    auto d = NewDispatcher(s);
    Task task = d->Run(Context::background());
    if (c.input.empty()) s->close();
    EXPECT_TRUE(d->Done().wait_blocking(5s));
    EXPECT_EQ(d->SendBlocking(Ping{}), errs::eof());
    ASSERT_TRUE(task.wait_blocking_for(5s));
    EXPECT_EQ(task.error().message(), c.want);
  }
}

TEST(Dispatcher, SendNeverBlocksOnceTheConnectionEnded) {
  // The peer stops reading, so the send loop is stuck in a write and the
  // queue fills up; then the peer goes away. Every waiting and later Send
  // must fail with end of stream instead of waiting for room forever.
  PipeFixture f(16);
  f.d->Run(Context::background());
  std::atomic<int> queued{0};
  std::atomic<int> failed{0};
  Waiter all_done;
  constexpr int kSenders = 130;  // more than the queue holds
  // The closure must outlive the coroutines that run its body.
  auto sender = [&](int i) -> asio::awaitable<void> {
    Message m = CloseProxy{"proxy-" + std::to_string(i)};
    Error e = co_await f.d->Send(std::move(m));
    if (!e) {
      ++queued;
    } else {
      EXPECT_EQ(e, errs::eof());
      ++failed;
    }
    if (queued + failed == kSenders) all_done.set();
  };
  for (int i = 0; i < kSenders; ++i) spawn(f.rt.executor(), Context::background(), sender(i));
  // Wait until the queue is full and senders are waiting.
  for (int i = 0; i < 500 && f.d->SendChannel()->size() < kSendQueueCapacity; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.d->SendChannel()->size(), kSendQueueCapacity);
  EXPECT_FALSE(all_done.is_set());

  f.server->close();
  ASSERT_TRUE(all_done.wait_blocking(5s)) << "Send still blocked after the connection ended";
  EXPECT_TRUE(f.d->Done().wait_blocking(5s));
  EXPECT_GT(failed.load(), 0);
  run(f.rt, [&]() -> asio::awaitable<void> {
    Message m = Ping{};
    EXPECT_EQ(co_await f.d->Send(std::move(m)), errs::eof());
  });
}

TEST(Dispatcher, WriteErrorClosesTheConnection) {
  // A connection that accepts no more writes but never reports a read
  // error would otherwise keep the session alive forever.
  Runtime rt(1);
  auto s = std::make_shared<ScriptStream>(rt.executor(), "", 1 << 20, true);
  s->fail_writes = true;
  auto d = NewDispatcher(s);
  d->Run(Context::background());
  EXPECT_FALSE(d->SendBlocking(Ping{"", 1}));
  EXPECT_TRUE(d->Done().wait_blocking(5s));
  EXPECT_GE(s->closes.load(), 1);
}

TEST(Dispatcher, EndingTheContextEndsIt) {
  PipeFixture f;
  auto ctx = Context::background().with_cancel();
  Task task = f.d->Run(ctx);
  EXPECT_TRUE(f.d->Run(ctx).valid()) << "a second Run hands back the same task";
  EXPECT_FALSE(f.d->SendBlocking(Ping{}));
  ctx.cancel();
  ASSERT_TRUE(task.wait_blocking_for(5s));
  EXPECT_EQ(task.error(), errs::canceled());
  EXPECT_TRUE(f.d->Done().is_set());
  EXPECT_EQ(f.d->SendBlocking(Ping{}), errs::eof());
}

TEST(Dispatcher, AThrowingHandlerEndsItWithTheFailure) {
  // Run on the read loop or on a task of its own, a handler that throws must
  // neither terminate the program nor leave the connection half-served.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async handler" : "plain handler");
    PipeFixture f;
    MsgHandler boom = [](Message) { throw std::runtime_error("handler exploded"); };
    f.d->RegisterHandler<Pong>(async ? AsyncHandler(boom) : boom);
    Task task = f.d->Run(Context::background());
    run(f.rt, [&]() -> asio::awaitable<void> {
      Pong p;
      EXPECT_FALSE(co_await WriteMsg(f.server, p));
    });
    ASSERT_TRUE(task.wait_blocking_for(5s));
    EXPECT_NE(task.error().message().find("handler exploded"), std::string::npos) << task.error().message();
    EXPECT_TRUE(f.d->Done().is_set());
    EXPECT_EQ(f.d->SendBlocking(Ping{}), errs::eof());
  }
}

TEST(Dispatcher, RunEndsOnlyAfterItsHandlerTasks) {
  PipeFixture f;
  Waiter started, release;
  f.d->RegisterHandler<ReqWorkConn>(AsyncHandler([&](Message) {
    started.set();
    release.wait_blocking(10s);
  }));
  Task task = f.d->Run(Context::background());
  run(f.rt, [&]() -> asio::awaitable<void> {
    ReqWorkConn r;
    EXPECT_FALSE(co_await WriteMsg(f.server, r));
  });
  ASSERT_TRUE(started.wait_blocking(5s));
  f.server->close();
  ASSERT_TRUE(f.d->Done().wait_blocking(5s));
  EXPECT_FALSE(task.wait_blocking_for(100ms)) << "the run task ended while a handler still ran";
  release.set();
  ASSERT_TRUE(task.wait_blocking_for(5s));
  EXPECT_EQ(task.error(), errs::eof());
}

TEST(Dispatcher, OversizedMessageIsDroppedNotSent) {
  PipeFixture f;
  f.d->Run(Context::background());
  EXPECT_FALSE(f.d->SendBlocking(CloseProxy{std::string(20000, 'a')}));
  EXPECT_FALSE(f.d->SendBlocking(CloseProxy{"small"}));
  run(f.rt, [&]() -> asio::awaitable<void> {
    CloseProxy start;
    auto got = co_await ReadMsgInto(f.server, start);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_EQ(got->proxy_name, "small");
  });
  EXPECT_FALSE(f.d->Done().is_set());
}

TEST(Dispatcher, AsyncHandlerDoesNotStallReading) {
  // The ReqWorkConn handler waits for the Pong that follows it. Run on the
  // read loop it would wait forever; through AsyncHandler both complete.
  PipeFixture f;
  Waiter pong_seen, work_done;
  f.d->RegisterHandler<ReqWorkConn>(AsyncHandler([&](Message) {
    if (pong_seen.wait_blocking(5s)) work_done.set();
  }));
  f.d->RegisterHandler<Pong>([&](Message) { pong_seen.set(); });
  f.d->Run(Context::background());
  run(f.rt, [&]() -> asio::awaitable<void> {
    ReqWorkConn r;
    Pong p;
    EXPECT_FALSE(co_await WriteMsg(f.server, r));
    EXPECT_FALSE(co_await WriteMsg(f.server, p));
  });
  EXPECT_TRUE(work_done.wait_blocking(5s));
}

}  // namespace
}  // namespace orb::msg
