// The UDP forwarder and the udp/sudp proxies against a local UDP echo
// service; the tunnel side speaks the message codec over in-memory pipes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>

#include "core/text.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "msg/codec.hpp"
#include "proxy/udp_proxy.hpp"
#include "proxy_fixtures.hpp"

namespace orb::proxy {
namespace {

using asio::ip::udp;
using test::eventually;
using test::kWaitLimit;
using test::LogCapture;

// Echoes every datagram back to its sender, except "quiet" (no answer),
// "big" (2000 bytes back) and "huge" (9000 bytes back). Remembers each
// datagram and its source port.
class UdpEcho {
 public:
  explicit UdpEcho(Runtime& rt) : sock_(std::make_shared<udp::socket>(rt.io(), udp::endpoint(udp::v4(), 0))) {
    sock_->set_option(udp::socket::reuse_address(true));
    // Room for a whole test burst while the echo waits for a thread.
    sock_->set_option(asio::socket_base::receive_buffer_size(1 << 20));
    task_ = spawn(rt.executor(), ctx_, serve(this, sock_));
  }
  ~UdpEcho() {
    ctx_.cancel();
    task_.wait_blocking_for(kWaitLimit);
  }
  udp::endpoint endpoint() const { return udp::endpoint(asio::ip::make_address("127.0.0.1"), sock_->local_endpoint().port()); }
  struct Got {
    std::uint16_t from;
    std::string data;
  };
  std::vector<Got> got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  static asio::awaitable<void> serve(UdpEcho* self, std::shared_ptr<udp::socket> s) {
    std::string buf(65536, '\0');
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string data = buf.substr(0, n);
      {
        std::lock_guard lk(self->mu_);
        self->got_.push_back({from.port(), data});
      }
      if (data == "quiet") continue;
      std::string reply = data == "big" ? std::string(2000, 'b') : data == "huge" ? std::string(9000, 'h') : data;
      co_await s->async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  Context ctx_ = Context::background().with_cancel();
  std::shared_ptr<udp::socket> sock_;
  Task task_;
  std::mutex mu_;
  std::vector<Got> got_;
};

msg::UDPAddr peer(std::string ip, std::int64_t port) { return msg::UDPAddr{std::move(ip), port, ""}; }

struct ForwarderFixture {
  explicit ForwarderFixture(std::string pp = "", Duration idle = kUDPPeerIdle, std::size_t out_cap = kUDPQueueCapacity) {
    log::Options o;
    o.level = log::Level::Trace;
    (void)log::init(o);
    out = std::make_shared<Channel<msg::Message>>(out_cap);
    task = Forwarder(ForwarderArgs{.ex = rt.executor(),
                                   .ctx = ctx,
                                   .local = echo.endpoint(),
                                   .in = in,
                                   .out = out,
                                   .buffer_size = 1500,
                                   .proxy_protocol_version = std::move(pp),
                                   .idle = idle,
                                   .xl = {}});
  }
  ~ForwarderFixture() {
    in->close();
    out->close();
    ctx.cancel();
    task.wait_blocking_for(kWaitLimit);
  }
  void push(std::string data, msg::UDPAddr from) {
    auto p = NewUDPPacket(std::move(data), std::nullopt, from);
    ASSERT_EQ(in->try_send(p), ChannelStatus::sent);
  }
  // The next packet the forwarder sends towards the tunnel.
  msg::UDPPacket next() {
    for (auto end = SteadyClock::now() + kWaitLimit; SteadyClock::now() < end;) {
      if (auto m = out->try_receive()) {
        if (auto* p = std::get_if<msg::UDPPacket>(&*m)) return *p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no packet from the forwarder";
    return {};
  }

  LogCapture log;
  Runtime rt{2};
  UdpEcho echo{rt};
  Context ctx = Context::background().with_cancel();
  UDPPacketQueue in = std::make_shared<Channel<msg::UDPPacket>>(kUDPQueueCapacity);
  MessageQueue out;
  Task task;
};

TEST(UdpForwarder, OneLocalSocketPerPeer) {
  ForwarderFixture f;
  auto a = peer("198.51.100.1", 1000), b = peer("2001:db8::2", 2000);
  f.push("a1", a);
  EXPECT_EQ(f.next(), NewUDPPacket("a1", std::nullopt, a));
  f.push("b1", b);
  EXPECT_EQ(f.next(), NewUDPPacket("b1", std::nullopt, b));
  f.push("a2", a);
  EXPECT_EQ(f.next(), NewUDPPacket("a2", std::nullopt, a));
  auto got = f.echo.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].from, got[1].from);  // two peers, two sockets
  EXPECT_EQ(got[0].from, got[2].from);  // the same peer keeps its socket
}

TEST(UdpForwarder, InterleavedPeersInOneBurstKeepTheirSocketsOrderAndTags) {
  ForwarderFixture f;
  // Queued before the forwarder looks, more than one send's worth: packets
  // for one peer leave together, so interleaving must not mix up sockets,
  // reorder a peer's datagrams or mistag the replies.
  const int kEach = 100;
  auto a = peer("198.51.100.1", 1000), b = peer("198.51.100.2", 2000);
  for (int i = 0; i < kEach; ++i) {
    f.push("a" + std::to_string(i), a);
    f.push("b" + std::to_string(i), b);
    if (i % 3 == 0) f.push("a" + std::to_string(i) + "+", a);
  }
  std::map<std::string, std::vector<std::string>> replies;  // by the tag
  std::size_t total = 0;
  const std::size_t want = 2 * kEach + (kEach + 2) / 3;
  for (; total < want; ++total) {
    auto p = f.next();
    if (!p.remote) break;
    replies[std::to_string(p.remote->Port)].push_back(p.content.data);
  }
  ASSERT_EQ(total, want);
  std::map<std::uint16_t, std::vector<std::string>> by_port;
  for (auto& g : f.echo.got()) by_port[g.from].push_back(g.data);
  ASSERT_EQ(by_port.size(), 2u);
  for (auto& [port, data] : by_port) {
    // Each local socket carries one peer's datagrams, in the order queued,
    // and that peer's tag comes back on the replies.
    auto tag = data.at(0)[0] == 'a' ? "1000" : "2000";
    std::vector<std::string> sent;
    for (int i = 0; i < kEach; ++i) {
      sent.push_back(std::string(1, data.at(0)[0]) + std::to_string(i));
      if (data.at(0)[0] == 'a' && i % 3 == 0) sent.push_back("a" + std::to_string(i) + "+");
    }
    EXPECT_EQ(data, sent) << "local port " << port;
    EXPECT_EQ(replies[tag], sent) << "replies tagged " << tag;
  }
}

TEST(UdpForwarder, LongRepliesAreCutAndLogged) {
  ForwarderFixture f;
  f.push("big", peer("198.51.100.1", 1000));
  auto p = f.next();
  EXPECT_EQ(p.content.data, std::string(1500, 'b'));
  EXPECT_TRUE(eventually([&] { return f.log.contains("udp datagram of 2000 bytes from local service cut to 1500 bytes"); }));
}

TEST(UdpForwarder, SilentServiceEndsThePeerSocket) {
  ForwarderFixture f("", std::chrono::milliseconds(100));
  auto a = peer("198.51.100.1", 1000);
  f.push("quiet", a);
  ASSERT_TRUE(eventually([&] { return f.echo.got().size() == 1; }));
  auto first = f.echo.got()[0].from;
  // The service never answers: once the socket has been idle long enough a
  // datagram from the same peer comes from a new local port.
  EXPECT_TRUE(eventually([&] {
    f.push("quiet", a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = f.echo.got();
    return got.back().from != first;
  }));
}

TEST(UdpForwarder, AnsweringServiceKeepsThePeerSocketPastTheIdleTime) {
  // The idle timer is armed once per idle period: a peer whose service keeps
  // answering must keep its socket through several of them.
  const auto idle = std::chrono::seconds(2);
  ForwarderFixture f("", idle);
  auto a = peer("198.51.100.1", 1000);
  const auto end = SteadyClock::now() + 3 * idle;
  int sent = 0;
  while (SteadyClock::now() < end) {
    f.push("x" + std::to_string(sent++), a);
    f.next();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto got = f.echo.got();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sent));
  for (const auto& g : got) EXPECT_EQ(g.from, got.front().from);
}

TEST(UdpForwarder, ProxyProtocolHeaderOnEveryDatagram) {
  ForwarderFixture f("v2");
  auto a = peer("198.51.100.7", 4321);
  f.push("one", a);
  f.push("two", a);
  ASSERT_TRUE(eventually([&] { return f.echo.got().size() == 2; }));
  const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
  for (const auto& [i, want] : {std::pair{0, "one"}, {1, "two"}}) {
    auto d = f.echo.got()[i].data;
    ASSERT_GT(d.size(), 28u);
    EXPECT_EQ(d.substr(0, 12), sig);
    EXPECT_EQ(static_cast<unsigned char>(d[12]), 0x21u);  // version 2, PROXY
    EXPECT_EQ(static_cast<unsigned char>(d[13]), 0x12u);  // IPv4 over datagrams
    EXPECT_EQ(d.substr(16, 4), std::string("\xc6\x33\x64\x07", 4));  // source 198.51.100.7
    EXPECT_TRUE(d.ends_with(want));
  }
}

TEST(UdpForwarder, FullTunnelDropsRepliesWithoutStalling) {
  ForwarderFixture f("", kUDPPeerIdle, 1);  // room for one reply
  auto a = peer("198.51.100.1", 1000);
  for (int i = 0; i < 5; ++i) f.push("p" + std::to_string(i), a);
  // Every datagram reached the service although only one reply fits.
  ASSERT_TRUE(eventually([&] { return f.echo.got().size() == 5; }));
  // The drops are counted and logged once for the run, not once each.
  EXPECT_TRUE(eventually([&] { return f.log.contains("replies are dropped (1 so far)"); }));
  EXPECT_EQ(f.next().content.data, "p0");
  auto text = f.log.text();
  EXPECT_EQ(text.find("replies are dropped"), text.rfind("replies are dropped"));
}

TEST(UdpForwarder, ClosingTheQueueEndsIt) {
  ForwarderFixture f;
  f.push("a", peer("198.51.100.1", 1000));
  f.next();
  f.in->close();
  EXPECT_TRUE(f.task.wait_blocking_for(kWaitLimit));
}

TEST(UdpForwarder, UserSideTagsSendersAndRepliesToThem) {
  LogCapture log;
  Runtime rt{2};
  auto sock = std::make_shared<udp::socket>(asio::make_strand(rt.executor()),
                                            udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto in = std::make_shared<Channel<msg::UDPPacket>>(kUDPQueueCapacity);
  auto out = std::make_shared<Channel<msg::Message>>(kUDPQueueCapacity);
  std::promise<void> ended;
  auto run = [](std::shared_ptr<udp::socket> s, UDPPacketQueue in, MessageQueue out,
                std::promise<void>* ended) -> asio::awaitable<void> {
    co_await ForwardUserConn(s, in, out, 1500);
    ended->set_value();
  };
  spawn(sock->get_executor(), Context::background(), run(sock, in, out, &ended));

  asio::io_context io;
  udp::socket user(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  user.send_to(asio::buffer(std::string("ping")), sock->local_endpoint());
  std::optional<msg::Message> got;
  ASSERT_TRUE(eventually([&] { return (got = out->try_receive()).has_value(); }));
  auto* p = std::get_if<msg::UDPPacket>(&*got);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->content.data, "ping");
  ASSERT_TRUE(p->remote);
  EXPECT_EQ(p->remote->Port, user.local_endpoint().port());

  auto reply = NewUDPPacket("pong", std::nullopt, *p->remote);
  ASSERT_EQ(in->try_send(reply), ChannelStatus::sent);
  std::string buf(64, '\0');
  auto n = user.receive(asio::buffer(buf));
  EXPECT_EQ(buf.substr(0, n), "pong");

  // A closed tunnel side ends it at the next datagram.
  out->close();
  in->close();
  user.send_to(asio::buffer(std::string("late")), sock->local_endpoint());
  EXPECT_EQ(ended.get_future().wait_for(kWaitLimit), std::future_status::ready);
}

// ---------------------------------------------------------------- the proxies

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::promise<T>* p) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    p->set_value();
  } else {
    p->set_value(co_await std::move(op));
  }
}

// Runs one coroutine on the runtime and waits for its result.
template <class T>
T run_sync(Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  spawn(rt.executor(), Context::background(), deliver(std::move(op), &p));
  EXPECT_EQ(f.wait_for(kWaitLimit), std::future_status::ready);
  return f.get();
}

// The server's end of one work connection.
struct Tunnel {
  StreamPtr client, server;
  void send(std::string data, msg::UDPAddr from) {
    EXPECT_FALSE(run_sync(rt, msg::WriteMsg(server, NewUDPPacket(std::move(data), std::nullopt, from))));
  }
  // The next UDP packet (Pings are counted and skipped); none when the
  // connection ended, or at the first Ping when asked.
  std::optional<msg::UDPPacket> next(bool until_ping = false) {
    for (;;) {
      auto m = run_sync(rt, msg::ReadMsg(server));
      if (!m) return std::nullopt;
      if (std::holds_alternative<msg::Ping>(*m)) {
        ++pings;
        if (until_ping) return std::nullopt;
        continue;
      }
      if (auto* p = std::get_if<msg::UDPPacket>(&*m)) return *p;
    }
  }
  Runtime& rt;
  int pings = 0;
};

struct ProxyFixture {
  explicit ProxyFixture(bool secret, bool layers = false, std::string pp = "", std::int64_t packet_size = 0) {
    log::Options o;
    o.level = log::Level::Trace;
    (void)log::init(o);
    BaseProxy b;
    b.cfg = test::make_proxy(secret ? "sudp" : "udp", "u", echo.endpoint().port());
    b.cfg.GetBaseConfig().transport.useEncryption = layers;
    b.cfg.GetBaseConfig().transport.useCompression = layers;
    b.cfg.GetBaseConfig().transport.proxyProtocolVersion = std::move(pp);
    b.clientCfg.auth.token = "tok";
    if (packet_size > 0) b.clientCfg.udpPacketSize = packet_size;
    b.xl = log::Logger().with_prefix("proxy", "u");
    this->layers = layers;
    pxy = std::make_shared<UDPProxy>(std::move(b), secret, UDPTimings{.heartbeat = std::chrono::milliseconds(50)});
    EXPECT_FALSE(pxy->Run());
  }
  ~ProxyFixture() { pxy->Close(); }
  // A new work connection handed to the proxy.
  Tunnel connect() {
    auto [a, b] = make_pipe(rt.executor());
    StreamPtr server = b;
    if (layers) {
      server = *layer::NewCryptoReadWriter(server, "tok");
      server = layer::CompressStream(server);
    }
    run_sync(rt, pxy->InWorkConn(a, msg::StartWorkConn{.proxy_name = "u"}));
    return Tunnel{a, server, rt};
  }
  LogCapture log;
  Runtime rt{2};
  UdpEcho echo{rt};
  bool layers = false;
  std::shared_ptr<UDPProxy> pxy;
};

TEST(UdpProxy, CarriesDatagramsBothWays) {
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "encrypted and compressed" : "plain");
    ProxyFixture f(false, layers);
    auto t = f.connect();
    auto a = peer("198.51.100.1", 1000), b = peer("198.51.100.2", 2000);
    t.send("hello", a);
    t.send("world", b);
    auto r1 = t.next(), r2 = t.next();
    ASSERT_TRUE(r1 && r2);
    std::map<std::string, std::string> by_peer{{r1->remote->IP, r1->content.data}, {r2->remote->IP, r2->content.data}};
    EXPECT_EQ(by_peer["198.51.100.1"], "hello");
    EXPECT_EQ(by_peer["198.51.100.2"], "world");
    // The heartbeat keeps pinging an idle connection.
    while (t.pings < 2) t.next(true);
  }
  // The texts operators look for.
  ProxyFixture f(false);
  auto t = f.connect();
  t.send("x", peer("198.51.100.1", 1000));
  ASSERT_TRUE(t.next());
  EXPECT_TRUE(eventually([&] {
    return f.log.contains("incoming a new work connection for udp tunnel [u]") &&
           f.log.contains("get udp package from workConn: " + base64_encode("x")) &&
           f.log.contains("send udp package to workConn: " + base64_encode("x")) &&
           f.log.contains("send ping message to udp workConn");
  }));
}

TEST(UdpProxy, NewWorkConnectionReplacesTheOld) {
  ProxyFixture f(false);
  auto old = f.connect();
  old.send("one", peer("198.51.100.1", 1000));
  ASSERT_TRUE(old.next());
  auto t = f.connect();
  // The old connection ends (its reader sees the end, Pings or not).
  while (old.next()) {
  }
  t.send("two", peer("198.51.100.1", 1000));
  auto r = t.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.data, "two");
}

TEST(UdpProxy, UndecodableFrameIsSkipped) {
  ProxyFixture f(false);
  auto t = f.connect();
  std::string body = R"({"c":"not base64!","r":{"IP":"198.51.100.1","Port":1000,"Zone":""}})";
  std::string frame(1, msg::msg_letter<msg::UDPPacket>);
  for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  frame += body;
  ASSERT_FALSE(run_sync(f.rt, msg::WriteFrame(t.server, frame)));
  t.send("after", peer("198.51.100.1", 1000));
  auto r = t.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.data, "after");
}

TEST(UdpProxy, BurstsCrossInOrderAndComplete) {
  // Many frames to a write one way, many replies queued at once the other:
  // the reader must split them and the sender must batch them without
  // losing or reordering one.
  constexpr int kBurst = 200;
  for (bool layers : {false, true}) {
    SCOPED_TRACE(layers ? "encrypted and compressed" : "plain");
    ProxyFixture f(false, layers);
    auto t = f.connect();
    auto a = peer("198.51.100.1", 1000);
    std::string frames;
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_FALSE(msg::AppendFrame(frames, NewUDPPacket("d" + std::to_string(i), std::nullopt, a)));
    }
    ASSERT_FALSE(run_sync(f.rt, msg::WriteFrame(t.server, frames)));
    for (int i = 0; i < kBurst; ++i) {
      auto r = t.next();
      ASSERT_TRUE(r) << "reply " << i << " missing";
      ASSERT_EQ(r->content.data, "d" + std::to_string(i));
    }
  }
}

TEST(UdpProxy, ReplyTooLargeForAMessageIsDroppedAlone) {
  // A 9000-byte reply is 12000 bytes of base64: over the message limit.
  ProxyFixture f(false, false, "", 10000);
  auto t = f.connect();
  auto a = peer("198.51.100.1", 1000);
  t.send("huge", a);
  ASSERT_TRUE(eventually([&] { return f.echo.got().size() == 1; }));
  t.send("after", a);
  auto r = t.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.data, "after");
  EXPECT_TRUE(f.log.contains("a udp packet that does not fit in a message is dropped"));
}

TEST(SudpProxy, ServesSeveralVisitorsUntilClosed) {
  ProxyFixture f(true);
  auto v1 = f.connect(), v2 = f.connect();
  v1.send("from v1", peer("198.51.100.1", 1000));
  v2.send("from v2", peer("198.51.100.1", 1000));
  auto r1 = v1.next(), r2 = v2.next();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->content.data, "from v1");
  EXPECT_EQ(r2->content.data, "from v2");
  f.pxy->Close();
  while (v1.next()) {
  }
  while (v2.next()) {
  }
  EXPECT_TRUE(eventually([&] {
    return f.log.contains("incoming a new work connection for sudp tunnel [u]") &&
           f.log.contains("rizu sudp proxy is closed") && f.log.contains("rizu send udp packet over tunnel [u]");
  }));
  // A work connection after the close is ended at once.
  auto late = f.connect();
  EXPECT_FALSE(late.next());
}

}  // namespace
}  // namespace orb::proxy
