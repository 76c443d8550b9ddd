#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/streams.hpp"
#include "transport/dns.hpp"

namespace orb::transport {
namespace {

using test::run;

// A minimal DNS server on loopback: answers every A question with
// 10.1.2.3 and every other question with an empty answer.
class FakeDns {
 public:
  FakeDns() : sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    th_ = std::thread([this] { serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    asio::ip::udp::socket s(io_, asio::ip::udp::v4());
    s.send_to(asio::buffer("x", 1), sock_.local_endpoint());
    th_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  int queries() const { return queries_; }

 private:
  void serve() {
    std::uint8_t q[512];
    while (!stop_) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock_.receive_from(asio::buffer(q), from, 0, ec);
      if (ec || stop_ || n < 12) continue;
      ++queries_;
      std::size_t i = 12;
      while (i < n && q[i] != 0) i += q[i] + 1;
      std::size_t qend = i + 5;  // zero label, type, class
      if (qend > n) continue;
      bool a = q[i + 1] == 0 && q[i + 2] == 1;
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);  // response, recursion desired
      r[3] = static_cast<char>(0x80);  // recursion available, no error
      r[6] = 0;
      r[7] = a ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      if (a) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x02\x03", 16);
      sock_.send_to(asio::buffer(r), from, 0, ec);
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread th_;
};

TEST(Dns, AddressForms) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"8.8.8.8", "8.8.8.8:53"},
      {" 1.1.1.1:5353 ", "1.1.1.1:5353"},
      {"2001:4860:4860::8888", "[2001:4860:4860::8888]:53"},
      {"[::1]", "[::1]:53"},
      {"[::1]:5300", "[::1]:5300"},
      {"dns.example", "dns.example:53"},
      {"  ", ""},
      {"", ""},
  };
  for (auto c : cases) {
    EXPECT_EQ(NormalizeDNSAddress(c.in), c.want) << c.in;
    EXPECT_EQ(Resolver(c.in).server(), c.want) << c.in;
  }
  EXPECT_EQ(Resolver().server(), "");
}

TEST(Dns, EachResolverKeepsItsOwnServer) {
  // Two nodes with different settings at once: one resolver asks the
  // configured server, the other the platform, and neither affects the
  // other.
  FakeDns dns;
  Runtime rt(1);
  Resolver node_a("127.0.0.1:" + std::to_string(dns.port()));
  Resolver node_b;
  run(rt, [&]() -> asio::awaitable<void> {
    auto r = co_await node_a.LookupHost(Context::background().with_timeout(5s), "tunnel.example.test");
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r) {
      EXPECT_EQ(*r, std::vector<std::string>{"10.1.2.3"});
    }
    EXPECT_GE(dns.queries(), 1);
    // IP literals are not looked up.
    int before = dns.queries();
    auto lit = co_await node_a.LookupHost(Context::background(), "192.0.2.1");
    EXPECT_TRUE(lit.ok());
    EXPECT_EQ(dns.queries(), before);
    // The platform resolver: the server sees nothing.
    auto local = co_await node_b.LookupHost(Context::background().with_timeout(5s), "localhost");
    EXPECT_TRUE(local.ok()) << local.error().message();
    EXPECT_EQ(dns.queries(), before);
    // And node A still asks its own server afterwards.
    auto again = co_await node_a.LookupHost(Context::background().with_timeout(5s), "other.example.test");
    EXPECT_TRUE(again.ok()) << again.error().message();
    EXPECT_GT(dns.queries(), before);
  });
}

TEST(Dns, SilentServerHonoursContext) {
  // A bound socket that never answers.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Resolver r("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  Runtime rt(1);
  auto start = SteadyClock::now();
  run(rt, [&]() -> asio::awaitable<void> {
    auto res = co_await r.LookupHost(Context::background().with_timeout(300ms), "tunnel.example.test");
    EXPECT_FALSE(res.ok());
    EXPECT_TRUE(is_deadline(res.error())) << res.error().message();
  });
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST(Dns, LookupWithDescriptorNumbersAbove1024) {
  // A client holding thousands of connections uses descriptor numbers that
  // select cannot watch; the lookup's own socket must be one of those here.
  constexpr int kFirstFree = 1100;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kFirstFree + 100) {
    rl.rlim_cur = kFirstFree + 100;
    if (rl.rlim_max < rl.rlim_cur) rl.rlim_max = rl.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  }
  FakeDns dns;
  Runtime rt(1);
  Resolver resolver("127.0.0.1:" + std::to_string(dns.port()));
  // Fill every number below kFirstFree, so whatever the lookup opens next
  // is numbered above it.
  std::vector<int> held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
    if (fd >= kFirstFree) break;
  }
  run(rt, [&]() -> asio::awaitable<void> {
    auto r = co_await resolver.LookupHost(Context::background().with_timeout(10s), "tunnel.example.test");
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r) {
      EXPECT_EQ(*r, std::vector<std::string>{"10.1.2.3"});
    }
  });
  for (int fd : held) ::close(fd);
  EXPECT_GE(dns.queries(), 1);
}

}  // namespace
}  // namespace orb::transport
