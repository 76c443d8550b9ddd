// The stream layers against independent implementations on loopback: Go's
// AES-CFB and PBKDF2, Go's snappy framing, and haproxy's PROXY protocol
// parser.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/proxy_protocol.hpp"

namespace orb::layer {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::go_peer;
using test::env_or;
using test::read_all;
using test::run;

// Accepts one connection from a peer process and hands it to `body`.
template <class Body>
void with_peer_connection(Runtime& rt, std::vector<std::string> argv_prefix, Body body) {
  // Port 0 lets the OS choose. The peer learns the actual port from its command line, not from a
  // fixed number.
  auto lis = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(lis.ok());
  argv_prefix.insert(argv_prefix.begin() + 1, "127.0.0.1:" + std::to_string((*lis)->port()));
  Child peer(argv_prefix);
  ASSERT_TRUE(peer.started());
  // Exactly one connection is accepted, and run returns only after body has finished with it.
  run(rt, [&]() -> asio::awaitable<void> {
    auto ctx = Context::background().with_timeout(15s);
    auto c = co_await (*lis)->accept();
    EXPECT_TRUE(c.ok());
    // If accept failed, body is skipped. The peer's exit status is still checked below.
    if (!c) co_return;
    co_await body(*c);
  });
  // The peer must exit with status 0, so a failure detected inside the Go or other peer process
  // also fails this test.
  EXPECT_EQ(peer.wait(), 0);
}

// 150000 bytes of text followed by 100000 pseudo-random bytes from seed 42. Both compressible and
// incompressible data therefore cross several chunk and write boundaries.
std::string payload() { return test::text_bytes(150000) + test::pseudo_random_bytes(100000, 42); }

TEST(EncryptionInterop, GoPeerReadsOurStreamAndWeReadItsStream) {
  auto peer = go_peer("cryptopeer");
  Runtime rt(1);
  const auto data = payload();
  with_peer_connection(rt, {peer, "shared-token"}, [&](StreamPtr conn) -> asio::awaitable<void> {
    auto s = NewCryptoReadWriter(conn, "shared-token");
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    // 250000 bytes go out in 30000-byte writes. The last write is cut to 10000 bytes by the min.
    for (std::size_t i = 0; i < data.size(); i += 30000) {
      auto w = co_await (*s)->write(asio::buffer(data.data() + i, std::min<std::size_t>(30000, data.size() - i)));
      EXPECT_FALSE(w.err);
    }
    // Half-closing our side lets the peer see end of input. back must equal data, so the peer
    // returns the same bytes, and read_all runs until the peer closes.
    EXPECT_FALSE((*s)->close_write());
    auto [back, err] = co_await read_all(*s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    (*s)->close();
  });
}

TEST(EncryptionInterop, OneShotFormBothWays) {
  auto peer = go_peer("cryptopeer");
  Runtime rt(1);
  const std::string msg = "hole punch packet \x01\x02\x03";
  with_peer_connection(rt, {peer, "tok"}, [&](StreamPtr conn) -> asio::awaitable<void> {
    // The one-shot form is a 16-byte IV followed by cipher text of the same length as the input,
    // as the size check below relies on.
    auto sealed = EncryptBytes(msg, "tok");
    EXPECT_TRUE(sealed.ok());
    co_await conn->write(asio::buffer(*sealed));
    conn->close_write();
    auto [back, err] = co_await read_all(conn);
    EXPECT_FALSE(err);
    // The peer answers with msg sealed under its own IV, so the reply is the message length plus
    // 16.
    EXPECT_EQ(back.size(), msg.size() + 16);
    auto plain = DecryptBytes(back, "tok");
    EXPECT_TRUE(plain.ok());
    if (plain) {
      EXPECT_EQ(*plain, msg);
    }
    conn->close();
  });
}

TEST(CompressionInterop, GoReaderAndWriterAgreeWithOurs) {
  auto peer = go_peer("snappypeer");
  Runtime rt(1);
  const auto data = payload();
  with_peer_connection(rt, {peer}, [&](StreamPtr conn) -> asio::awaitable<void> {
    // Compression straight on the socket, with no encryption layer, against the Go snappy framing
    // reader and writer.
    auto s = CompressStream(conn);
    // One write larger than a chunk, then smaller ones.
    auto w = co_await s->write(asio::buffer(data.data(), 120000));
    EXPECT_FALSE(w.err);
    for (std::size_t i = 120000; i < data.size(); i += 10000) {
      w = co_await s->write(asio::buffer(data.data() + i, std::min<std::size_t>(10000, data.size() - i)));
      EXPECT_FALSE(w.err);
    }
    EXPECT_FALSE(s->close_write());
    auto [back, err] = co_await read_all(s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    s->close();
  });
}

TEST(WorkConnectionInterop, CompressionInsideEncryptionBothWays) {
  auto peer = go_peer("workconnpeer");
  Runtime rt(1);
  const auto data = payload();
  with_peer_connection(rt, {peer, "work-token"}, [&](StreamPtr conn) -> asio::awaitable<void> {
    // Written data is compressed first, then encrypted.
    auto enc = NewCryptoReadWriter(conn, "work-token");
    EXPECT_TRUE(enc.ok());
    if (!enc) co_return;
    auto s = CompressStream(*enc);
    // 250000 bytes in 70000-byte writes: three full ones, then 40000 bytes.
    for (std::size_t i = 0; i < data.size(); i += 70000) {
      auto w = co_await s->write(asio::buffer(data.data() + i, std::min<std::size_t>(70000, data.size() - i)));
      EXPECT_FALSE(w.err);
    }
    EXPECT_FALSE(s->close_write());
    auto [back, err] = co_await read_all(s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(back == data);
    s->close();
  });
}

// ---------------------------------------------------------------- haproxy

std::uint16_t free_port() {
  // Same approach as elsewhere: bind to port 0, read the chosen port, then release it when the
  // acceptor is destroyed.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(ProxyProtocolInterop, HaproxyAcceptsHeadersAndSeesOriginalAddresses) {
  // Two threads, so the echo service's accept loop and the test coroutine can progress at the same
  // time.
  Runtime rt(2);
  // A local echo service behind haproxy's TCP frontend.
  auto echo = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(echo.ok());
  // The coroutine lambda is called at once with the listener and spawn runs the resulting
  // awaitable. The loop ends when accept fails, which closing the listener at the end of the test
  // causes.
  auto echo_task = spawn(rt.executor(), Context::background(), [](ListenerPtr l) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      // Each accepted connection is echoed by copying the stream onto itself until it ends, then
      // closed.
      spawn(co_await asio::this_coro::executor, Context::background(), [](StreamPtr s) -> asio::awaitable<void> {
        co_await copy(s, s);
        s->close();
      }(*c));
    }
  }(*echo));

  // The process id in the directory name keeps concurrent runs from sharing a config file.
  auto dir = fs::temp_directory_path() / ("orb-haproxy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both ports are released again before haproxy binds them from the config.
  auto http_port = free_port(), tcp_port = free_port();
  {
    std::ofstream cfg(dir / "haproxy.cfg");
    // accept-proxy makes both frontends require a PROXY protocol header. The http frontend answers
    // each request itself with source address, source port, destination address and destination
    // port, space-separated, as taken from that header. The tcp frontend relays the remaining
    // bytes to the echo listener.
    cfg << "global\n  maxconn 64\n"
        << "defaults\n  timeout connect 2s\n  timeout client 5s\n  timeout server 5s\n"
        << "frontend report\n  mode http\n  bind 127.0.0.1:" << http_port << " accept-proxy\n"
        << "  http-request return status 200 content-type text/plain lf-string \"%[src] %[src_port] %[dst] "
           "%[dst_port]\"\n"
        << "frontend relay\n  mode tcp\n  bind 127.0.0.1:" << tcp_port << " accept-proxy\n"
        << "  default_backend echo\n"
        << "backend echo\n  mode tcp\n  server local 127.0.0.1:" << (*echo)->port() << "\n";
  }
  // -db keeps haproxy in the foreground under the Child handle, with its output going to
  // haproxy.log in the temp directory.
  Child haproxy({"haproxy", "-db", "-f", (dir / "haproxy.cfg").string()}, (dir / "haproxy.log").string());
  ASSERT_TRUE(haproxy.started());

  // Each case pairs a PROXY protocol version with IPv4 or IPv6 addresses from documentation ranges
  // and the exact line the http frontend must report for them. Both versions are tried for each
  // address family.
  struct Case {
    const char* version;
    Addr src, dst;
    std::string report;
  } cases[] = {
      {"v1", {"tcp", "192.0.2.10:40001"}, {"tcp", "198.51.100.7:8080"}, "192.0.2.10 40001 198.51.100.7 8080"},
      {"v2", {"tcp", "192.0.2.11:40002"}, {"tcp", "198.51.100.8:443"}, "192.0.2.11 40002 198.51.100.8 443"},
      {"v1", {"tcp", "[2001:db8::1]:5000"}, {"tcp", "[2001:db8::2]:80"}, "2001:db8::1 5000 2001:db8::2 80"},
      {"v2", {"tcp", "[2001:db8::3]:5001"}, {"tcp", "[2001:db8::4]:81"}, "2001:db8::3 5001 2001:db8::4 81"},
  };
  run(rt, [&]() -> asio::awaitable<void> {
    // Wait for haproxy to listen (bounded).
    for (int i = 0; i < 100; ++i) {
      // Up to 100 probes 50 ms apart, about 5 s. A probe sends no header and is closed at once.
      auto c = co_await dial_tcp(Context::background(), "127.0.0.1", tcp_port);
      if (c) {
        (*c)->close();
        break;
      }
      co_await sleep_for(Context::background(), 50ms);
    }
    for (auto& c : cases) {
      // (gtest traces are per thread; a coroutine may move between threads)
      const std::string where = std::string(c.version) + " " + c.src.address;
      auto hdr = BuildProxyProtocolHeader(c.src, c.dst, c.version);
      EXPECT_TRUE(hdr.ok()) << where;
      if (!hdr) continue;
      // HTTP frontend: reports the addresses it took from the header.
      auto conn = co_await dial_tcp(Context::background(), "127.0.0.1", http_port);
      EXPECT_TRUE(conn.ok());
      if (!conn) continue;
      // The header and the HTTP request go in one write, as a proxy sends them. HTTP/1.0 has
      // haproxy close after the response, which ends read_all.
      std::string req = *hdr + "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
      co_await (*conn)->write(asio::buffer(req));
      auto [resp, err] = co_await read_all(*conn);
      // Either status-line version is accepted, since the version haproxy uses in its reply is not
      // fixed by the request.
      EXPECT_TRUE(resp.starts_with("HTTP/1.0 200") || resp.starts_with("HTTP/1.1 200")) << where << resp;
      // The report is the whole body, so ends_with on the full response compares it exactly.
      EXPECT_TRUE(resp.ends_with(c.report)) << where << resp;
      (*conn)->close();
      // TCP frontend: data after the header reaches the echo service intact.
      auto relay = co_await dial_tcp(Context::background(), "127.0.0.1", tcp_port);
      EXPECT_TRUE(relay.ok());
      if (!relay) continue;
      // Header and payload share one write. Getting back exactly "ping" shows that haproxy
      // consumed the header and forwarded only what followed it.
      co_await (*relay)->write(asio::buffer(*hdr + "ping"));
      char buf[4];
      // read_full keeps reading until all four bytes have arrived or an error occurs.
      auto r = co_await read_full(*relay, asio::buffer(buf));
      EXPECT_EQ(r.n, 4u);
      EXPECT_EQ(std::string(buf, r.n), "ping") << where;
      (*relay)->close();
    }
    // Without a header haproxy drops the connection.
    auto bare = co_await dial_tcp(Context::background(), "127.0.0.1", tcp_port);
    if (bare) {
      co_await (*bare)->write(asio::buffer("ping", 4));
      char buf[4];
      auto r = co_await (*bare)->read_some(asio::buffer(buf));
      // Any error counts, whether a reset or end of stream, as long as nothing is echoed back.
      EXPECT_TRUE(r.err);
      (*bare)->close();
    }
  });
  (*echo)->close();
  // Closing the listener makes accept fail and ends the accept loop. Waits up to 5 s for that.
  echo_task.wait_blocking_for(5s);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace orb::layer
