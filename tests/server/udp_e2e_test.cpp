// udp proxies end to end: the built `orbelund-tool run` logged in to the
// built orbelund-serverd on loopback, outside peers sending datagrams to the
// server's udp port and a local UDP service behind the client. Several peers
// at once (each seen by the service from its own source port), replies
// longer than the client's packet size cut to it, a PROXY protocol v2 header
// naming the outside peer in front of every datagram, and (slow) the client's
// local socket closed after 30 s without a reply and a new one for the
// peer's next datagram. Also an sudp proxy of the same client reached by a
// visitor built from the message records: its datagrams reach the local
// service and the answers come back with the visitor's peer addresses.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "core/packet.hpp"
#include "support/peer_process.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/serverd.hpp"
#include "test_client.hpp"

namespace orb::server {
namespace {

namespace fs = std::filesystem;
using orb::test::run;
using namespace std::chrono_literals;

constexpr const char* kToken = "udp-e2e-token-51be07";
constexpr const char* kSecret = "sudp-secret-9d2e";

// 1100-3999: clear of the other tests' ranges and below the ports
// outgoing connections use (32768 and up).
std::uint16_t free_port() { return orb::test::port_below_ephemeral(1100, 2900); }

using orb::test::wait_text;

// What a local service saw: for every tag (the text before the first
// space of a datagram), the source ports it came from.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::set<std::uint16_t>> ports;
  std::set<std::uint16_t> of(const std::string& tag) {
    std::lock_guard lk(mu);
    return ports[tag];
  }
};

std::string tag_of(std::string_view d) { return std::string(d.substr(0, d.find(' '))); }

// The service behind the udp proxy: "big ..." is answered with 2000 bytes,
// "quiet ..." not at all, anything else with itself.
asio::awaitable<void> echo_service(std::shared_ptr<UdpPacketConn> s, std::shared_ptr<Seen> seen) {
  std::string buf(65536, '\0');
  for (;;) {
    auto r = co_await s->read_from(asio::buffer(buf));
    if (r.err) co_return;
    std::string d = buf.substr(0, r.n);
    {
      std::lock_guard lk(seen->mu);
      seen->ports[tag_of(d)].insert(r.from.port());
    }
    if (d.starts_with("quiet")) continue;
    std::string out = d.starts_with("big") ? std::string(2000, 'B') : d;
    co_await s->write_to(asio::buffer(out), r.from);
  }
}

// The service behind the PROXY protocol proxy: parses the v2 header and
// answers "IP:PORT|payload" with the source it names, or "bad header".
std::string parse_v2(std::string_view d) {
  static const std::string_view kSig("\r\n\r\n\0\r\nQUIT\n", 12);
  if (d.size() < 16 || d.substr(0, 12) != kSig) return "bad header";
  auto ver_cmd = static_cast<unsigned char>(d[12]), fam = static_cast<unsigned char>(d[13]);
  auto len = (static_cast<unsigned char>(d[14]) << 8) | static_cast<unsigned char>(d[15]);
  // PROXY command, IPv4 over UDP: addresses 4+4, ports 2+2.
  if (ver_cmd != 0x21 || fam != 0x12 || len < 12 || d.size() < 16u + len) return "bad header";
  auto* a = reinterpret_cast<const unsigned char*>(d.data() + 16);
  auto src = format("%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], (a[8] << 8) | a[9]);
  return src + "|" + std::string(d.substr(16 + len));
}

asio::awaitable<void> pp2_service(std::shared_ptr<UdpPacketConn> s) {
  std::string buf(65536, '\0');
  for (;;) {
    auto r = co_await s->read_from(asio::buffer(buf));
    if (r.err) co_return;
    auto out = parse_v2(std::string_view(buf.data(), r.n));
    co_await s->write_to(asio::buffer(out), r.from);
  }
}

// Sends `data` and waits for `expect` to come back, passing over late
// answers to earlier datagrams; returns `expect`, else the last datagram
// that came (or "") when the limit passed.
asio::awaitable<std::string> ask(std::shared_ptr<UdpPacketConn> peer, std::uint16_t port, std::string data,
                                 std::string expect, Duration limit = 2s) {
  auto to = UdpEndpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await peer->write_to(asio::buffer(data), to);
  std::string buf(65536, '\0'), last;
  (void)peer->set_read_deadline(SteadyClock::now() + limit);
  for (;;) {
    auto r = co_await peer->read_from(asio::buffer(buf));
    if (r.err) break;
    last = buf.substr(0, r.n);
    if (last == expect) break;
  }
  (void)peer->set_read_deadline(std::nullopt);
  co_return last;
}

class UdpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = listen_udp(rt_.executor(), "127.0.0.1", 0);
    auto pp2 = listen_udp(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(echo.ok() && pp2.ok());
    echo_ = *echo;
    pp2_ = *pp2;
    spawn(rt_.executor(), Context::background(), echo_service(echo_, seen_));
    spawn(rt_.executor(), Context::background(), pp2_service(pp2_));
    server_port_ = free_port();
    echo_port_ = free_port();
    pp2_port_ = free_port();
    ASSERT_EQ((std::set<std::uint16_t>{server_port_, echo_port_, pp2_port_}.size()), 3u);

    server_.configure(orb::test::server_settings({.bind_port = server_port_,
                                                 .allow_ports = {echo_port_, pp2_port_},
                                                 .token = kToken,
                                                 .log_level = "debug",
                                                 .log_to = "serverd.log"}));
    server_.start(server_port_);
    if (HasFatalFailure()) return;

    const std::string proxies = format(R"(
[[proxies]]
name = "echo"
type = "udp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
transport.useEncryption = true
transport.useCompression = true

[[proxies]]
name = "pp2"
type = "udp"
localIP = "127.0.0.1"
localPort = %d
remotePort = %d
transport.proxyProtocolVersion = "v2"

[[proxies]]
name = "secret"
type = "sudp"
secretKey = "%s"
localIP = "127.0.0.1"
localPort = %d
transport.useEncryption = true
)",
                                       echo_->socket().local_endpoint().port(), echo_port_,
                                       pp2_->socket().local_endpoint().port(), pp2_port_, kSecret,
                                       echo_->socket().local_endpoint().port());
    std::ofstream(dir_ / "client.toml") << orb::test::client_settings({.server_port = server_port_,
                                                                       .token = kToken,
                                                                       .ca_file = server_.ca_file().string(),
                                                                       .log_level = "trace",
                                                                       .tables = proxies});
    tool_ = orb::test::start_tool(dir_ / "client.toml", out_);
    ASSERT_NE(tool_, nullptr);
    for (auto port : {echo_port_, pp2_port_})
      ASSERT_TRUE(wait_text(out_, "-> running, remote :" + std::to_string(port))) << orb::test::slurp(out_);
  }
  void TearDown() override {
    tool_.reset();
    (void)server_.stop();
    if (echo_) echo_->close();
    if (pp2_) pp2_->close();
  }
  std::shared_ptr<UdpPacketConn> peer() {
    auto p = listen_udp(rt_.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  // Asks until an answer comes (the first datagrams may meet a work
  // connection still being set up), at most `tries` times.
  std::string ask_until_answered(std::shared_ptr<UdpPacketConn> p, std::uint16_t port, const std::string& data,
                                 std::string expect = "", int tries = 20) {
    if (expect.empty()) expect = data;
    std::string got;
    for (int i = 0; i < tries && got != expect; ++i)
      run(rt_, [&]() -> asio::awaitable<void> { got = co_await ask(p, port, data, expect); });
    return got;
  }

  Runtime rt_{2};
  orb::test::ScratchDir scratch_{"server_udp_e2e"};
  fs::path dir_ = scratch_.path;
  fs::path out_ = dir_ / "tool.out";
  orb::test::Serverd server_{dir_};
  std::uint16_t server_port_ = 0, echo_port_ = 0, pp2_port_ = 0;
  std::shared_ptr<UdpPacketConn> echo_, pp2_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<orb::test::Child> tool_;
};

TEST_F(UdpE2E, PeersRepliesCutsAndProxyProtocol) {
  // Several peers at once: each is answered with its own datagrams, and the
  // service sees each from one source port of its own.
  std::vector<std::shared_ptr<UdpPacketConn>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(peer());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto d = format("p%d hello", i);
    EXPECT_EQ(ask_until_answered(peers[i], echo_port_, d), d);
  }
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      auto d = format("p%d round %d ", i, round) + std::string(1200, 'r');
      EXPECT_EQ(ask_until_answered(peers[i], echo_port_, d), d);
    }
  }
  std::set<std::uint16_t> all;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto ports = seen_->of(format("p%d", i));
    EXPECT_EQ(ports.size(), 1u) << "peer " << i << " came from more than one local socket";
    all.insert(ports.begin(), ports.end());
  }
  EXPECT_EQ(all.size(), peers.size()) << "peers shared a local socket";

  // A 2000-byte reply is cut to the default packet size of 1500, and the
  // client says so once at debug level.
  EXPECT_EQ(ask_until_answered(peers[0], echo_port_, "big please", std::string(1500, 'B')), std::string(1500, 'B'));
  EXPECT_TRUE(wait_text(out_, "udp datagram of 2000 bytes from local service cut to 1500 bytes"))
      << orb::test::slurp(out_);

  // PROXY protocol v2: the service reads the outside peer as the source.
  auto pp = peer();
  auto self = format("127.0.0.1:%d", pp->socket().local_endpoint().port());
  EXPECT_EQ(ask_until_answered(pp, pp2_port_, "who am i", self + "|who am i"), self + "|who am i");

  auto log = orb::test::slurp(dir_ / "serverd.log");
  EXPECT_NE(log.find("proxy [echo] (udp) registered at :" + std::to_string(echo_port_)), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(orb::test::slurp(out_).find(kToken), std::string::npos);
  for (auto& p : peers) p->close();
  pp->close();
}

msg::UDPPacket packet(std::string data, std::string ip, std::int64_t port) {
  msg::UDPPacket p;
  p.content.data = std::move(data);
  p.remote = msg::UDPAddr{std::move(ip), port, ""};
  return p;
}

// The next UDPPacket on a visitor stream (the proxy's Pings passed over).
asio::awaitable<Result<msg::UDPPacket>> next_packet(StreamPtr s) {
  for (;;) {
    auto m = co_await msg::ReadMsg(s);
    if (!m) co_return m.error();
    if (auto* p = std::get_if<msg::UDPPacket>(&*m)) co_return *p;
  }
}

TEST_F(UdpE2E, AVisitorReachesTheSudpProxysService) {
  ASSERT_TRUE(wait_text(out_, "proxy secret: ")) << orb::test::slurp(out_);
  auto ca = (dir_ / "state" / "ca.crt").string();
  run(rt_, [&]() -> asio::awaitable<void> {
    auto dialer = std::make_shared<test::MuxDialer>("127.0.0.1", server_port_, ca);
    auto visitor = std::make_shared<test::TestClient>(test::MuxDialer::dialer(dialer), kToken);
    auto login = co_await test::TestClient::login(visitor, "", 0);
    EXPECT_TRUE(login.ok() && login->error.empty());
    auto wrong = co_await test::TestClient::visit(visitor, "secret", "not the secret", false, false);
    EXPECT_TRUE(!wrong.ok() && wrong.error().message() == "invalid sign key");
    // The proxy may still be registering: ask again while it is not found.
    Result<StreamPtr> v = make_error("not tried");
    for (int i = 0; i < 100; ++i) {
      v = co_await test::TestClient::visit(visitor, "secret", kSecret, true, true);
      if (v || v.error().message() != "proxy [secret] not found") break;
      co_await sleep_for(Context::background(), 100ms);
    }
    EXPECT_TRUE(v.ok()) << (v ? "" : v.error().message());
    if (!v) co_return;
    // Two of the visitor's users, told apart by their addresses.
    auto one = packet("v1 first", "127.0.0.1", 40001);
    auto two = packet("v2 " + std::string(1400, 'z'), "127.0.0.1", 40002);
    EXPECT_FALSE(co_await msg::WriteMsg(*v, one));
    EXPECT_FALSE(co_await msg::WriteMsg(*v, two));
    std::map<std::int64_t, std::string> back;
    for (int i = 0; i < 2; ++i) {
      auto p = co_await next_packet(*v);
      EXPECT_TRUE(p.ok());
      if (!p) break;
      if (p->remote) back[p->remote->Port] = p->content.data;
    }
    EXPECT_EQ(back[40001], one.content.data);
    EXPECT_EQ(back[40002], two.content.data);
    (*v)->close();
    if (visitor->ctl) visitor->ctl->close();
    dialer->close();
  });
  EXPECT_EQ(seen_->of("v1").size(), 1u);
  EXPECT_EQ(seen_->of("v2").size(), 1u);
}

// The client keeps a peer's local socket while the service answers within
// 30 s; after 30 s of silence it is closed and the peer's next datagram
// comes from a new one. Real time: the client's interval is fixed.
TEST_F(UdpE2E, ASilentServiceLosesThePeersSocketAfterThirtySeconds) {
  auto p = peer();
  // The path is up once an echo comes back.
  EXPECT_EQ(ask_until_answered(p, echo_port_, "warm up"), "warm up");
  auto first = seen_->of("warm");
  ASSERT_EQ(first.size(), 1u);
  // From now on the service stays silent; the peer keeps sending.
  auto until = std::chrono::steady_clock::now() + 120s;
  std::set<std::uint16_t> quiet;
  int n = 0;
  while (std::chrono::steady_clock::now() < until) {
    run(rt_, [&]() -> asio::awaitable<void> { co_await ask(p, echo_port_, format("quiet %d", n++), "-", 2s); });
    quiet = seen_->of("quiet");
    if (quiet.size() > 1) break;
  }
  EXPECT_TRUE(quiet.contains(*first.begin()));
  EXPECT_EQ(quiet.size(), 2u) << "no new local socket after the service's silence";
  p->close();
}

}  // namespace
}  // namespace orb::server
