// The udp proxy's public side in process: outside peers on loopback UDP
// sockets, and work connections that are in-memory pipes whose far end the
// test plays as the client. Covers the lazy open, peers told apart, a
// datagram too large for a message, replies only to known peers, replies
// sent in batches and in order, a broken or silent work connection replaced on the
// next datagram, a failed open costing one datagram, the full queue, and
// Close.
// g++ 12 misreports the frames of nested coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/udp_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/channel.hpp"
#include "msg/codec.hpp"
#include "msg/udp.hpp"
#include "support/run.hpp"

namespace orb::server {
namespace {

using orb::test::run;

// Opens work connections as pipes; the test takes the client's ends.
struct FakeClient {
  std::shared_ptr<Channel<StreamPtr>> ends = std::make_shared<Channel<StreamPtr>>(16);
  std::shared_ptr<Channel<UserConnInfo>> infos = std::make_shared<Channel<UserConnInfo>>(16);
  std::atomic<int> fail_next{0};
  std::atomic<int> opens{0};  // opens asked for
  Waiter gate;  // set: opens proceed
  FakeClient() { gate.set(); }
};

asio::awaitable<Result<StreamPtr>> open_pipe(std::shared_ptr<FakeClient> fc, Context ctx, UserConnInfo info) {
  ++fc->opens;
  if (auto e = co_await fc->gate.wait(ctx)) co_return e;
  if (fc->fail_next > 0) {
    --fc->fail_next;
    co_return make_error("the client did not answer");
  }
  auto [near, far] = make_pipe(co_await asio::this_coro::executor);
  fc->infos->try_send(info);
  fc->ends->try_send(far);
  co_return near;
}

class UdpRelayTest : public ::testing::Test {
 protected:
  void start(UdpRelayOptions o = {}) {
    auto sock = listen_udp(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(sock.ok());
    port_ = (*sock)->socket().local_endpoint().port();
    o.proxy_name = "dns";
    auto fc = fc_;
    relay_ = UdpRelay::Start(rt_.executor(), Context::background(), *sock,
                             [fc](Context ctx, UserConnInfo info) { return open_pipe(fc, ctx, info); }, o);
  }
  void TearDown() override {
    if (relay_) relay_->Close();
  }
  std::shared_ptr<UdpPacketConn> peer() {
    auto s = listen_udp(rt_.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  UdpEndpoint relay_ep() const { return UdpEndpoint(asio::ip::make_address("127.0.0.1"), port_); }

  Runtime rt_{2};
  std::shared_ptr<FakeClient> fc_ = std::make_shared<FakeClient>();
  std::shared_ptr<UdpRelay> relay_;
  std::uint16_t port_ = 0;
};

UdpEndpoint endpoint_of(const std::shared_ptr<UdpPacketConn>& s) { return s->socket().local_endpoint(); }

asio::awaitable<void> send(std::shared_ptr<UdpPacketConn> from, UdpEndpoint to, std::string data) {
  co_await from->write_to(asio::buffer(data), to);
}

// One datagram within `limit`, or "" when none came.
asio::awaitable<std::string> receive(std::shared_ptr<UdpPacketConn> s, Duration limit = 10s) {
  std::string buf(70000, '\0');
  (void)s->set_read_deadline(SteadyClock::now() + limit);
  auto r = co_await s->read_from(asio::buffer(buf));
  (void)s->set_read_deadline(std::nullopt);
  if (r.err) co_return "";
  co_return buf.substr(0, r.n);
}

asio::awaitable<Result<msg::UDPPacket>> next_packet(StreamPtr end) {
  for (;;) {
    auto m = co_await msg::ReadMsg(end);
    if (!m) co_return m.error();
    if (auto* p = std::get_if<msg::UDPPacket>(&*m)) co_return *p;
  }
}

asio::awaitable<Result<StreamPtr>> next_end(std::shared_ptr<FakeClient> fc) {
  co_return co_await fc->ends->receive(Context::background().with_timeout(20s));
}

msg::UDPPacket reply(std::string data, UdpEndpoint to) {
  msg::UDPPacket p;
  p.content.data = std::move(data);
  p.remote = msg::ToUDPAddr(to);
  return p;
}

TEST_F(UdpRelayTest, PeersAreToldApartAndOnlyKnownPeersGetReplies) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto a = peer(), b = peer(), stranger = peer();
    // Nothing is opened before the first datagram.
    EXPECT_FALSE(fc_->ends->try_receive().has_value());
    co_await send(a, relay_ep(), "from a");
    auto end = co_await next_end(fc_);
    EXPECT_TRUE(end.ok());
    if (!end) co_return;
    auto info = fc_->infos->try_receive();
    EXPECT_TRUE(info && info->src_addr == "127.0.0.1" && info->src_port == endpoint_of(a).port() &&
                info->dst_port == port_);
    co_await send(b, relay_ep(), std::string(3000, 'b'));
    auto pa = co_await next_packet(*end);
    auto pb = co_await next_packet(*end);
    EXPECT_TRUE(pa.ok() && pb.ok());
    if (!pa || !pb) co_return;
    EXPECT_EQ(pa->content.data, "from a");
    EXPECT_EQ(pb->content.data, std::string(3000, 'b'));
    EXPECT_EQ(pa->remote, msg::ToUDPAddr(endpoint_of(a)));
    EXPECT_EQ(pb->remote, msg::ToUDPAddr(endpoint_of(b)));
    EXPECT_EQ(pa->local, msg::ToUDPAddr(relay_ep()));

    // A datagram too large for one message is dropped; the connection and
    // the datagrams after it are not.
    co_await send(a, relay_ep(), std::string(9000, 'L'));
    co_await send(a, relay_ep(), "after the large one");
    auto after = co_await next_packet(*end);
    EXPECT_TRUE(after.ok() && after->content.data == "after the large one");

    // A Ping from the client goes nowhere; a reply naming a host that never
    // sent here is dropped; replies to the peers reach each its own.
    // (Named: g++ 12 mishandles temporaries passed by value to coroutines.)
    msg::Ping ping;
    auto stray = reply("not for you", endpoint_of(stranger));
    auto to_b = reply("to b", endpoint_of(b));
    auto to_a = reply("to a", endpoint_of(a));
    co_await msg::WriteMsg(*end, ping);
    co_await msg::WriteMsg(*end, stray);
    co_await msg::WriteMsg(*end, to_b);
    co_await msg::WriteMsg(*end, to_a);
    EXPECT_EQ(co_await receive(b), "to b");
    EXPECT_EQ(co_await receive(a), "to a");
    EXPECT_EQ(relay_->dropped_replies(), 1u);
    EXPECT_EQ(co_await receive(stranger, 300ms), "");
  });
}

TEST_F(UdpRelayTest, InterleavedPeersInABurstAreEachTaggedWithTheirOwnAddress) {
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto a = peer(), b = peer();
    // Sent back to back, so many are taken from the socket together: each
    // packet must still name its own sender, in each sender's order.
    const int kEach = 150;
    for (int i = 0; i < kEach; ++i) {
      a->socket().send_to(asio::buffer("a" + std::to_string(i)), relay_ep());
      b->socket().send_to(asio::buffer("b" + std::to_string(i)), relay_ep());
    }
    auto end = co_await next_end(fc_);
    EXPECT_TRUE(end.ok());
    if (!end) co_return;
    std::map<char, int> next{{'a', 0}, {'b', 0}};
    for (int n = 0; n < 2 * kEach; ++n) {
      auto p = co_await next_packet(*end);
      EXPECT_TRUE(p.ok());
      if (!p) co_return;
      char who = p->content.data.at(0);
      EXPECT_EQ(p->remote, msg::ToUDPAddr(endpoint_of(who == 'a' ? a : b))) << p->content.data;
      EXPECT_EQ(p->content.data, who + std::to_string(next[who]++));
    }
    EXPECT_EQ(relay_->dropped_inbound(), 0u);
  });
}

TEST_F(UdpRelayTest, RepliesWrittenTogetherAllArriveInOrder) {
  // Replies that come many to a read leave in batches: none may be lost or
  // overtaken, Pings among them included.
  constexpr int kReplies = 200;
  start();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto a = peer();
    co_await send(a, relay_ep(), "hello");
    auto end = co_await next_end(fc_);
    EXPECT_TRUE(end.ok());
    if (!end) co_return;
    auto first = co_await next_packet(*end);
    EXPECT_TRUE(first.ok());
    std::string frames;
    for (int i = 0; i < kReplies; ++i) {
      if (i % 50 == 0) {
        msg::Ping ping;
        EXPECT_FALSE(msg::AppendFrame(frames, ping));
      }
      EXPECT_FALSE(msg::AppendFrame(frames, reply("r" + std::to_string(i), endpoint_of(a))));
    }
    EXPECT_FALSE(co_await msg::WriteFrame(*end, frames));
    for (int i = 0; i < kReplies; ++i) {
      auto got = co_await receive(a);
      EXPECT_EQ(got, "r" + std::to_string(i));
      if (got != "r" + std::to_string(i)) break;
    }
  });
}

TEST_F(UdpRelayTest, ABrokenSilentOrRefusedWorkConnectionIsReplacedOnTheNextDatagram) {
  UdpRelayOptions o;
  o.dead_after = 500ms;
  start(o);
  run(rt_, [&]() -> asio::awaitable<void> {
    auto a = peer();
    // The client drops the work connection: the next datagram opens another.
    co_await send(a, relay_ep(), "one");
    auto first = co_await next_end(fc_);
    EXPECT_TRUE(first.ok());
    if (!first) co_return;
    EXPECT_EQ((co_await next_packet(*first))->content.data, "one");
    (*first)->close();
    // Until the relay has seen the close, a datagram may still go to the
    // dead connection: send until a new one is opened.
    Result<StreamPtr> second = make_error("no second work connection");
    for (int i = 0; i < 50 && !second; ++i) {
      co_await send(a, relay_ep(), "two");
      second = co_await fc_->ends->receive(Context::background().with_timeout(500ms));
    }
    EXPECT_TRUE(second.ok());
    if (!second) co_return;
    auto two = co_await next_packet(*second);
    EXPECT_TRUE(two.ok() && two->content.data == "two");

    // A client that sends nothing (not even a Ping) for longer than the
    // bound: the relay closes the connection.
    auto gone = co_await next_packet(*second);
    EXPECT_FALSE(gone.ok());

    // A failed open costs the datagram that asked for it, no more.
    fc_->fail_next = 1;
    co_await send(a, relay_ep(), "lost");
    for (int i = 0; i < 1000 && fc_->fail_next > 0; ++i) co_await sleep_for(Context::background(), 20ms);
    EXPECT_EQ(fc_->fail_next, 0);
    co_await send(a, relay_ep(), "three");
    auto third = co_await next_end(fc_);
    EXPECT_TRUE(third.ok());
    if (!third) co_return;
    auto three = co_await next_packet(*third);
    EXPECT_TRUE(three.ok() && three->content.data == "three") << (three ? three->content.data : "");
  });
}

TEST_F(UdpRelayTest, AFullQueueDropsDatagramsAndCloseEndsEverything) {
  UdpRelayOptions o;
  o.queue_capacity = 4;
  fc_->gate = Waiter();  // opens wait until the test lets them through
  start(o);
  run(rt_, [&]() -> asio::awaitable<void> {
    auto a = peer();
    constexpr int kSent = 20;
    // The first is held by the open; four wait in the queue; the rest drop.
    co_await send(a, relay_ep(), "0");
    for (int i = 0; i < 1000 && fc_->opens == 0; ++i) co_await sleep_for(Context::background(), 20ms);
    for (int i = 1; i < kSent; ++i) co_await send(a, relay_ep(), std::to_string(i));
    auto until = SteadyClock::now() + 20s;
    while (relay_->dropped_inbound() < kSent - 5 && SteadyClock::now() < until)
      co_await sleep_for(Context::background(), 20ms);
    EXPECT_EQ(relay_->dropped_inbound(), static_cast<std::uint64_t>(kSent - 5));
    fc_->gate.set();
    auto end = co_await next_end(fc_);
    EXPECT_TRUE(end.ok());
    if (!end) co_return;
    for (const char* want : {"0", "1", "2", "3", "4"}) {
      auto p = co_await next_packet(*end);
      EXPECT_TRUE(p.ok() && p->content.data == want) << want;
    }
    relay_->Close();
    EXPECT_FALSE((co_await next_packet(*end)).ok());
    // The port is free again.
    auto again = listen_udp(rt_.executor(), "127.0.0.1", port_);
    auto until2 = SteadyClock::now() + 20s;
    while (!again && SteadyClock::now() < until2) {
      co_await sleep_for(Context::background(), 20ms);
      again = listen_udp(rt_.executor(), "127.0.0.1", port_);
    }
    EXPECT_TRUE(again.ok());
    if (again) (*again)->close();
  });
}

}  // namespace
}  // namespace orb::server
