/*
 * Tests for MessageTransporter, which sits on a shared SendQueue. Do puts a request on that queue
 * and then waits on a lane named by a key until DispatchWithType or Dispatch hands it a response
 * for that key. Each test plays the control session itself: it takes requests off the queue with
 * receive, answers them through the dispatch calls, or closes the queue to stand in for a lost
 * connection. The cases cover concurrent lanes, deadlines, dispatch with no waiter, a closed full
 * queue and a lane taken over by a second Do.
 */
#include <gtest/gtest.h>

#include "support/msg_util.hpp"
#include "msg/transporter.hpp"

namespace orb::msg {
namespace {

using msgtest::run;

// The transporter and the test share this one queue, so whatever Do sends can be read back by the
// test with receive.
struct TransporterFixture {
  Runtime rt{2};
  SendQueuePtr sendq = std::make_shared<SendQueue>(kSendQueueCapacity);
  MessageTransporterPtr t = NewMessageTransporter(sendq);
};

TEST(MessageTransporter, ConcurrentRequestsGetOnlyTheirOwnResponse) {
  TransporterFixture f;
  run(f.rt, [&]() -> asio::awaitable<void> {
    auto ctx = Context::background().with_timeout(10s);
    // Both results start as errors, so a Do that never assigns its result leaves the later ok()
    // check failing.
    Result<Message> r1 = Error{}, r2 = Error{};
    TaskGroup g;
    // out points at r1 or r2 in this coroutine's frame; the frame outlives the spawned tasks
    // because g.wait() is awaited before the results are read.
    for (auto [id, out] : {std::pair{"tid-1", &r1}, std::pair{"tid-2", &r2}}) {
      // Coroutine state goes in parameters: a lambda's captures die with
      // the lambda object, before the coroutine runs.
      g.add(spawn(f.rt.executor(), ctx,
                  [](TransporterFixture& f, Context ctx, std::string id, Result<Message>* out)
                      -> asio::awaitable<void> {
                    // The same id goes into the request and is used as the lane key for Do, and
                    // the test's response is later dispatched under that id.
                    Message req = NatHoleVisitor{id, "p2p", false, "", "", 0, {}, {}};
                    *out = co_await f.t->Do(ctx, std::move(req), id, "NatHoleResp");
                  }(f, ctx, id, out)));
    }
    // Play the control session: take both requests off the queue, answer
    // them in reverse order.
    std::vector<std::string> ids;
    // Each Do queues its request before waiting, so two receives collect both requests; the order
    // of the two spawned tasks is not fixed, hence the sort.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await f.sendq->receive(ctx);
      EXPECT_TRUE(m.ok());
      if (m) ids.push_back(std::get<NatHoleVisitor>(*m).transaction_id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"tid-1", "tid-2"}));
    // Answering tid-2 first shows that responses are matched by key rather than by the order of
    // the requests; true means a waiting lane took the message.
    for (const char* id : {"tid-2", "tid-1"}) {
      NatHoleResp resp;
      resp.transaction_id = id;
      resp.sid = std::string("sid-for-") + id;
      EXPECT_TRUE(co_await f.t->DispatchWithType(resp, "NatHoleResp", id));
    }
    co_await g.wait();
    for (auto [id, out] : {std::pair{"tid-1", &r1}, std::pair{"tid-2", &r2}}) {
      EXPECT_TRUE(out->ok()) << out->error().message();
      if (*out) {
        EXPECT_EQ(std::get<NatHoleResp>(**out).sid, std::string("sid-for-") + id);
      }
    }
    // Lanes are gone once their Do returned.
    NatHoleResp late;
    EXPECT_FALSE(co_await f.t->Dispatch(late, "tid-1"));
  });
}

TEST(MessageTransporter, DeadlineEndsTheWaitAndDropsALateResponse) {
  TransporterFixture f;
  run(f.rt, [&]() -> asio::awaitable<void> {
    // Nobody answers this request; the queue is empty, so the send inside Do succeeds, and the
    // 200ms deadline is what ends the wait.
    auto ctx = Context::background().with_timeout(200ms);
    Message req = NatHoleClient{"tid", "p", "", {}, {}};
    auto r = co_await f.t->Do(ctx, std::move(req), "tid", "NatHoleResp");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errs::deadline_exceeded());
    Message late = NatHoleResp{"tid", "", "", {}, {}, std::nullopt, ""};
    // The lane was removed when Do returned, so the late response is refused with false rather
    // than kept for a later caller.
    EXPECT_FALSE(co_await f.t->DispatchWithType(late, "NatHoleResp", "tid"));
  });
}

TEST(MessageTransporter, DispatchWithoutALane) {
  TransporterFixture f;
  run(f.rt, [&]() -> asio::awaitable<void> {
    Message m = NatHoleResp{};
    // With no lane under "nobody", both calls return false, whichever type name is given.
    EXPECT_FALSE(co_await f.t->DispatchWithType(m, "NatHoleResp", "nobody"));
    EXPECT_FALSE(co_await f.t->DispatchWithType(m, "OtherType", "nobody"));
  });
}

TEST(MessageTransporter, EndedConnectionFailsAtOnceEvenWhenFull) {
  // With a full queue and the control connection gone, Send and Do must not
  // wait for room nobody will make.
  TransporterFixture f;
  // Filling exactly kSendQueueCapacity slots with try_send means the next Send has to wait for
  // room.
  for (std::size_t i = 0; i < kSendQueueCapacity; ++i) {
    Message m = Ping{};
    ASSERT_EQ(f.sendq->try_send(m), ChannelStatus::sent);
  }
  Waiter waiting_started;
  // waiting_started is set just before Send is awaited; together with the 50ms sleep, this lets
  // the done() check show that the task is parked in Send rather than already returned.
  auto body = [&]() -> asio::awaitable<Error> {
    waiting_started.set();
    Message m = Ping{};
    co_return co_await f.t->Send(std::move(m));
  };
  Task waiter = spawn_result(f.rt.executor(), Context::background(), body());
  ASSERT_TRUE(waiting_started.wait_blocking(5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiter.done());
  // Closing the queue with eof must wake the parked sender with that same error.
  f.sendq->close(errs::eof());
  ASSERT_TRUE(waiter.wait_blocking_for(5s));
  EXPECT_EQ(waiter.error(), errs::eof());
  run(f.rt, [&]() -> asio::awaitable<void> {
    Message req = NatHoleVisitor{};
    // The background context has no deadline, so if Do waited on its lane instead of failing on
    // the closed queue, this run would never finish.
    auto r = co_await f.t->Do(Context::background(), std::move(req), "k", "NatHoleResp");
    EXPECT_EQ(r.error(), errs::eof());
  });
}

TEST(MessageTransporter, ReplacedLaneKeepsTheNewerWaiter) {
  // Two Do calls on the same lane key: the second replaces the first. When
  // the first gives up, the second must still receive its response.
  TransporterFixture f;
  run(f.rt, [&]() -> asio::awaitable<void> {
    auto first_ctx = Context::background().with_cancel();
    auto second_ctx = Context::background().with_timeout(10s);
    Result<Message> second_result = Error{};
    auto first_body = [&]() -> asio::awaitable<Error> {
      Message req = NatHoleVisitor{};
      auto r = co_await f.t->Do(first_ctx, std::move(req), "same", "NatHoleResp");
      co_return r.error();
    };
    auto second_body = [&]() -> asio::awaitable<void> {
      Message req = NatHoleVisitor{};
      second_result = co_await f.t->Do(second_ctx, std::move(req), "same", "NatHoleResp");
    };
    // Each receive waits until the Do just spawned has put its request on the queue, so the first
    // Do has sent before the second one is started.
    Task first = spawn_result(f.rt.executor(), Context::background(), first_body());
    (void)co_await f.sendq->receive(Context::background());
    Task second = spawn(f.rt.executor(), Context::background(), second_body());
    (void)co_await f.sendq->receive(Context::background());
    // Cancelling the first Do makes it return canceled; when it gives up, the lane now held by the
    // second Do must stay in place.
    first_ctx.cancel();
    co_await first.wait();
    EXPECT_EQ(first.error(), errs::canceled());
    Message resp = NatHoleResp{"same", "sid", "", {}, {}, std::nullopt, ""};
    // A true result shows the lane still held the second waiter after the first one left.
    EXPECT_TRUE(co_await f.t->DispatchWithType(resp, "NatHoleResp", "same"));
    co_await second.wait();
    EXPECT_TRUE(second_result.ok()) << second_result.error().message();
  });
}

}  // namespace
}  // namespace orb::msg
