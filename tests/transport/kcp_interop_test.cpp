// KCP sessions against the independent Go implementation on loopback: our
// client on both socket kinds and through the connector's dial, with loss
// on either side (FEC and retransmission must repair it), and the Go client
// against our listener.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/kcp/kcp.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::env_or;
using test::pseudo_random_bytes;

fs::path bin_dir() { return test::peer_bin_dir(); }

std::string go_peer() { return test::go_peer("kcppeer"); }

// The Go echo server; its address once it has printed its port.
struct GoEcho {
  test::Peer peer;
  std::string addr;

  // Starts the Go peer in echo mode on an OS-chosen loopback port with the given send and receive
  // windows and drop percentage; the output file name includes this process's id, and `peer.ready`
  // is taken as the port, so an empty value leaves `addr` empty, which each test asserts against.
  GoEcho(int sndwnd, int rcvwnd, int drop_percent) {
    peer = test::start_peer({go_peer(), "echo", "127.0.0.1:0", std::to_string(sndwnd), std::to_string(rcvwnd),
                             std::to_string(drop_percent)},
                            bin_dir() / ("kcppeer-" + std::to_string(getpid()) + ".out"), "port ");
    if (!peer.ready.empty()) addr = "127.0.0.1:" + peer.ready;
  }
};

// Drops a share of the datagrams we send, deterministically.
class LossyConn final : public PacketConn {
 public:
  LossyConn(PacketConnPtr inner, int percent) : inner_(std::move(inner)), percent_(percent) {}
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<PacketResult> read_from(asio::mutable_buffer buf) override { return inner_->read_from(buf); }
  // The drop decision is made under the mutex because concurrent writers share `rng_`; a drawn
  // value below `percent_` drops the datagram, e.g. percent 10 drops draws 0..9 of 0..99.
  asio::awaitable<IoResult> write_to(asio::const_buffer buf, UdpEndpoint to) override {
    {
      std::lock_guard lk(mu_);
      if (static_cast<int>(rng_() % 100) < percent_) {
        ++dropped;
        // A dropped datagram still reports its full size and no error, so the session cannot tell
        // it from a sent one and must rely on FEC or retransmission.
        co_return IoResult{buf.size(), {}};
      }
    }
    // The inner block ends the lock before this suspension, so the mutex is never held across
    // `co_await`.
    co_return co_await inner_->write_to(buf, to);
  }
  void close() override { inner_->close(); }
  Addr local_addr() const override { return inner_->local_addr(); }
  std::atomic<int> dropped{0};

 private:
  PacketConnPtr inner_;
  int percent_;
  std::mutex mu_;
  // A fixed seed makes the same datagrams drop on every run.
  std::mt19937 rng_{99};
};

// Writes `data` from a second task while reading the echo back.
asio::awaitable<void> round_trip(StreamPtr s, const std::string& data) {
  // Takes the data by pointer; it stays valid because `round_trip` awaits this task before
  // returning. Writes go in 64 KiB chunks, so 4 MiB takes 64 writes.
  auto writer = [](StreamPtr s, const std::string* d) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < d->size(); i += 64 * 1024) {
      auto w = co_await s->write(asio::buffer(d->data() + i, std::min<std::size_t>(64 * 1024, d->size() - i)));
      EXPECT_FALSE(w.err) << w.err.message();
      if (w.err) co_return;
    }
  };
  // Running the writer as its own task lets the echo be read back while data is still being
  // written.
  auto wt = spawn(s->get_executor(), Context::background(), writer(s, &data));
  // The 60 s deadline bounds `read_full`, so a stalled echo fails the read instead of hanging the
  // test.
  EXPECT_FALSE(s->set_read_deadline(SteadyClock::now() + 60s));
  std::string back(data.size(), '\0');
  auto r = co_await read_full(s, asio::buffer(back));
  EXPECT_FALSE(r.err) << r.err.message() << " after " << r.n << " bytes";
  EXPECT_TRUE(back == data);
  co_await wt.wait();
}

using test::run;

TEST(KcpInterop, NewKCPConnFromUDPOnBothSocketKinds) {
  GoEcho peer(1024, 1024, 0);
  ASSERT_FALSE(peer.addr.empty());
  const auto data = pseudo_random_bytes(4 << 20, 1);
  // The same 4 MiB round trip runs once over an unconnected socket bound to an OS-chosen port and
  // once over a socket dialled to the peer; a fresh runtime is made for each pass.
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected socket" : "unconnected socket");
    Runtime rt(2);
    auto sock = connected ? dial_udp(rt.executor(), peer.addr) : listen_udp(rt.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(sock.ok());
    run(rt, [&]() -> asio::awaitable<void> {
      auto s = NewKCPConnFromUDP(*sock, connected, peer.addr);
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      // The session reports the peer string it was given, tagged as "udp".
      EXPECT_EQ((*s)->remote_addr(), (Addr{"udp", peer.addr}));
      co_await round_trip(*s, data);
      (*s)->close();
    }, 90s);
    (*sock)->close();
  }
}

TEST(KcpInterop, DialWithConnectorSettings) {
  GoEcho peer(128, 512, 0);
  ASSERT_FALSE(peer.addr.empty());
  Runtime rt(2);
  run(rt, [&]() -> asio::awaitable<void> {
    auto s = co_await dial_kcp(Context::background(), peer.addr, connector_kcp_options(), "127.0.0.1");
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s) co_return;
    co_await round_trip(*s, pseudo_random_bytes(4 << 20, 2));
    (*s)->close();
  }, 90s);
}

TEST(KcpInterop, RepairsLossOnEitherSide) {
  struct Case {
    const char* name;
    int our_drop, go_drop;
  } cases[] = {
      {"we drop 10% of what we send", 10, 0},
      {"the Go side drops 10% of what it sends", 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoEcho peer(1024, 1024, c.go_drop);
    ASSERT_FALSE(peer.addr.empty());
    Runtime rt(2);
    auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(sock.ok());
    // Only our own outgoing datagrams pass through `LossyConn`; the Go side's losses come from its
    // drop argument.
    auto lossy = std::make_shared<LossyConn>(*sock, c.our_drop);
    run(rt, [&]() -> asio::awaitable<void> {
      auto s = new_kcp_session(lossy, *resolve_udp_addr(peer.addr), KcpOptions{}, false);
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      co_await round_trip(*s, pseudo_random_bytes(1 << 20, 3));
      auto st = (*s)->stats();
      // Each check applies only to the side that drops in this case; with no loss on the Go side
      // our decoder may have nothing to rebuild.
      if (c.go_drop > 0) {
        EXPECT_GT(st.fec_recovered, 0u);  // our decoder rebuilt Go's lost datagrams
      }
      if (c.our_drop > 0) {
        EXPECT_GT(lossy->dropped.load(), 0);
      }
      (*s)->close();
    }, 120s);
    (*sock)->close();
  }
}

TEST(KcpInterop, GoClientToOurListener) {
  Runtime rt(2);
  auto sock = listen_udp(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(sock.ok());
  // Our listener takes the server role here, with the same connector options a dialling client
  // uses.
  auto l = KcpListener::serve(*sock, connector_kcp_options(), true);
  ASSERT_TRUE(l.ok());
  auto echo = [](std::shared_ptr<KcpListener> l) -> asio::awaitable<void> {
    auto s = co_await l->accept();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    char buf[16384];
    for (;;) {
      auto r = co_await (*s)->read_some(asio::buffer(buf));
      if (r.err) break;
      if ((co_await (*s)->write(asio::buffer(buf, r.n))).err) break;
    }
    (*s)->close();
  };
  // KCP has no end-of-stream: the echo ends when the test cancels it.
  auto ctx = Context::background().with_cancel();
  auto t = spawn(rt.executor(), ctx, echo(*l));
  // The Go client sends 2 MiB to the listener and exits, with a status that is expected to be
  // zero.
  Child client({go_peer(), "send", (*l)->addr().address, std::to_string(2 << 20)},
               (bin_dir() / ("kcppeer-client-" + std::to_string(getpid()) + ".out")).string());
  ASSERT_TRUE(client.started());
  EXPECT_EQ(client.wait(), 0);
  // Cancelling the context ends the echo's pending read; the wait then gives the task up to 10 s
  // to finish before the listener is closed.
  ctx.cancel();
  EXPECT_TRUE(t.wait_blocking_for(10s));
  (*l)->close();
}

}  // namespace
}  // namespace orb::transport
