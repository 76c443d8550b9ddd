#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <array>
#include <atomic>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/packet.hpp"
#include "support/run.hpp"

namespace orb {
namespace {

using namespace std::chrono_literals;
using test::run;
using udp = asio::ip::udp;

std::shared_ptr<UdpPacketConn> listen_loopback(Runtime& rt) {
  auto s = listen_udp(rt.executor(), "127.0.0.1", 0);
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

UdpEndpoint endpoint_of(const std::shared_ptr<UdpPacketConn>& c) { return c->socket().local_endpoint(); }

// Receives until `want` datagrams have arrived (or 20 s pass), in order.
std::vector<std::string> receive_n(udp::socket& s, UdpBatchReceiver& b, std::size_t want) {
  std::vector<std::string> got;
  auto until = SteadyClock::now() + 20s;
  while (got.size() < want && SteadyClock::now() < until) {
    s.wait(udp::socket::wait_read);
    boost::system::error_code ec;
    auto n = b.receive(s, ec);
    EXPECT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < n; ++i) got.emplace_back(b.data(i));
  }
  return got;
}

TEST(UdpBatch, ReceivesManyInOrderWithSenderAndCutsLongOnes) {
  Runtime rt(1);
  auto rx = listen_loopback(rt);
  auto tx = listen_loopback(rt);
  UdpBatchReceiver b(4, 8);
  boost::system::error_code ec;
  EXPECT_EQ(b.receive(rx->socket(), ec), 0u) << "nothing queued yet";
  EXPECT_FALSE(ec);

  std::vector<std::string> sent = {"one", "two", "a datagram longer than a slot", "", "five", "six"};
  for (auto& d : sent) tx->socket().send_to(asio::buffer(d), endpoint_of(rx));
  std::vector<std::string> got;
  std::vector<std::size_t> full;
  auto until = SteadyClock::now() + 20s;
  while (got.size() < sent.size() && SteadyClock::now() < until) {
    rx->socket().wait(udp::socket::wait_read);
    auto n = b.receive(rx->socket(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(n, b.slots());
    for (std::size_t i = 0; i < n; ++i) {
      got.emplace_back(b.data(i));
      full.push_back(b.full_size(i));
      EXPECT_EQ(b.from(i), endpoint_of(tx));
      EXPECT_EQ(b.truncated(i), sent[got.size() - 1].size() > 8);
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i], sent[i].substr(0, 8));
    EXPECT_EQ(full[i], sent[i].size());
  }
}

TEST(UdpBatch, SendsToEachDatagramsOwnAddressAndSkipsOnesTheKernelRefuses) {
  Runtime rt(1);
  auto a = listen_loopback(rt);
  auto b = listen_loopback(rt);
  auto tx = listen_loopback(rt);
  std::string x = "to a 1", y = "to b", z = "to a 2", bad = "nowhere";
  // An IPv6 destination on an IPv4 socket: refused for itself alone.
  UdpEndpoint v6(asio::ip::make_address("::1"), 9);
  std::vector<OutDatagram> out = {{asio::buffer(x), endpoint_of(a)},
                                  {asio::buffer(bad), v6},
                                  {asio::buffer(y), endpoint_of(b)},
                                  {asio::buffer(z), endpoint_of(a)}};
  std::size_t failed = 0;
  boost::system::error_code ec = asio::error::fault;
  run(rt, [&]() -> asio::awaitable<void> { ec = co_await send_all(tx->socket(), out, &failed); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(failed, 1u);
  UdpBatchReceiver r(8, 64);
  EXPECT_EQ(receive_n(a->socket(), r, 2), (std::vector<std::string>{x, z}));
  EXPECT_EQ(receive_n(b->socket(), r, 1), (std::vector<std::string>{y}));
}

TEST(UdpBatch, ConnectedSocketSendsMoreThanOneCallsWorth) {
  Runtime rt(1);
  auto rx = listen_loopback(rt);
  auto tx = dial_udp(rt.executor(), endpoint_text(endpoint_of(rx)));
  ASSERT_TRUE(tx);
  // More than one sendmmsg call carries; the receiver's buffer holds them all.
  std::vector<std::string> data;
  for (int i = 0; i < 150; ++i) data.push_back("datagram " + std::to_string(i));
  std::vector<OutDatagram> out;
  for (auto& d : data) out.push_back({asio::buffer(d), std::nullopt});
  boost::system::error_code ec = asio::error::fault;
  run(rt, [&]() -> asio::awaitable<void> { ec = co_await send_all((*tx)->socket(), out); });
  EXPECT_FALSE(ec) << ec.message();
  UdpBatchReceiver r(64, 64);
  EXPECT_EQ(receive_n(rx->socket(), r, data.size()), data);
}

int receive_buffer_of(udp::socket& s) {
  asio::socket_base::receive_buffer_size v;
  s.get_option(v);
  return v.value();
}

// Past the kernel's cap only where the process may; never less than a
// plain request would get.
TEST(UdpReceiveBuffer, PassesTheCapWhenPrivilegedAndNeverGetsLess) {
  asio::io_context io;
  int cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  ASSERT_GT(cap, 0);
  const int want = 2 * cap;
  udp::socket sized(io, udp::v4()), plain(io, udp::v4()), probe(io, udp::v4());
  size_receive_buffer(sized, want);
  plain.set_option(asio::socket_base::receive_buffer_size(want));
  EXPECT_GE(receive_buffer_of(sized), receive_buffer_of(plain));
  int v = want;
  bool privileged = ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) == 0;
  if (privileged) {
    // The kernel doubles what it grants either way; capped, both are 2 * cap.
    EXPECT_GT(receive_buffer_of(sized), receive_buffer_of(plain)) << "the cap still applied";
  } else {
    EXPECT_EQ(receive_buffer_of(sized), receive_buffer_of(plain));
  }
}

// Each lets the test's read start waiting first, as far as the scheduler allows.
asio::awaitable<void> send_after_a_turn(std::shared_ptr<UdpPacketConn> tx, UdpEndpoint to, std::string d) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_await tx->write_to(asio::buffer(d), to);
}

asio::awaitable<void> close_after_a_turn(std::shared_ptr<UdpPacketConn> c) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  c->close();
}

TEST(UdpPacketConnBatch, ReadBatchWaitsForDataAndEndsOnDeadlineOrClose) {
  Runtime rt(2);
  auto rx = listen_loopback(rt);
  auto tx = listen_loopback(rt);
  UdpBatchReceiver b(16, 32);
  // Waits for a datagram that arrives later.
  run(rt, [&]() -> asio::awaitable<void> {
    co_await asio::post(rx->get_executor(), asio::use_awaitable);
    auto later = spawn(rt.executor(), Context::background(), send_after_a_turn(tx, endpoint_of(rx), "late"));
    auto n = co_await rx->read_batch(b);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, 1u);
      EXPECT_EQ(b.data(0), "late");
    }
    co_await later.wait();
  });
  // A deadline in the past ends the wait with a timeout.
  rx->set_read_deadline(SteadyClock::now());
  run(rt, [&]() -> asio::awaitable<void> {
    co_await asio::post(rx->get_executor(), asio::use_awaitable);
    auto n = co_await rx->read_batch(b);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(is(n.error(), errs::io_timeout())) << n.error().message();
    }
  });
  rx->set_read_deadline(std::nullopt);
  // A close from another thread ends a pending read with errs::closed().
  run(rt, [&]() -> asio::awaitable<void> {
    co_await asio::post(rx->get_executor(), asio::use_awaitable);
    auto closer = spawn(rt.executor(), Context::background(), close_after_a_turn(rx));
    auto n = co_await rx->read_batch(b);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_TRUE(is(n.error(), errs::closed())) << n.error().message();
    }
    co_await closer.wait();
  });
}

// Reads and writes start from tasks on other strands than the socket's
// while close() comes from the test's thread: no crash, no operation left
// waiting (a read that starts after the close's cancel must end too), every
// one reports the close, and the port is free again.
TEST(UdpPacketConnClose, RacingOperationsOnOtherStrandsAllEnd) {
  Runtime rt(2);
  auto reader_loop = [](std::shared_ptr<UdpPacketConn> c, std::atomic<int>* n, Error* last) -> asio::awaitable<void> {
    std::array<char, 2048> buf{};
    for (;;) {
      auto r = co_await c->read_from(asio::buffer(buf));
      n->fetch_add(1);
      if (r.err) {
        *last = r.err;
        co_return;
      }
    }
  };
  auto writer_loop = [](std::shared_ptr<UdpPacketConn> c, UdpEndpoint to, std::atomic<int>* n,
                        Error* last) -> asio::awaitable<void> {
    std::array<char, 1200> buf{};
    for (;;) {
      auto r = co_await c->write_to(asio::buffer(buf), to);
      n->fetch_add(1);
      if (r.err) {
        *last = r.err;
        co_return;
      }
    }
  };
  for (int i = 0; i < 200; ++i) {
    auto c = listen_loopback(rt);
    ASSERT_TRUE(c);
    const auto self = endpoint_of(c);
    std::atomic<int> reads{0}, writes{0};
    Error rerr, werr;
    // It sends to itself, so the reads find datagrams too.
    auto r = spawn(rt.executor(), Context::background(), reader_loop(c, &reads, &rerr));
    auto w = spawn(rt.executor(), Context::background(), writer_loop(c, self, &writes, &werr));
    const int after = i % 40;
    for (int k = 0; k < 100000 && writes.load() < after; ++k) std::this_thread::yield();
    c->close();
    ASSERT_TRUE(r.wait_blocking_for(20s)) << "a read outlived the close";
    ASSERT_TRUE(w.wait_blocking_for(20s)) << "a write outlived the close";
    EXPECT_TRUE(is(rerr, errs::closed())) << rerr.message();
    EXPECT_TRUE(is(werr, errs::closed())) << werr.message();
    // The port is given back once nothing runs on the socket any more.
    Result<std::shared_ptr<UdpPacketConn>> again = errorf("not tried");
    for (auto until = SteadyClock::now() + 20s; !again && SteadyClock::now() < until;) {
      again = listen_udp(rt.executor(), "127.0.0.1", self.port());
      if (!again) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(again.ok()) << again.error().message();
    (*again)->close();
  }
}

}  // namespace
}  // namespace orb
