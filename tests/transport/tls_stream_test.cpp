// TLS over an in-memory pipe: both roles, server name indication, the
// verification failures with their texts, close and half-close, and a large
// transfer in both directions at once through a small pipe (the reader and
// the writer then take turns sending records). Bulk transfers (also over
// loopback TCP, for deadlines): how they end, close or drop, a deadline.
// Records from OpenSSL's own record layer on a plain socket (the stream
// opens them itself): sizes, short reads, key updates, close_notify, and a
// record altered on the way.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/run.hpp"
#include "support/streams.hpp"
#include "transport/pki.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server name a client asked for, recorded by the server's context.
int record_sni(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name ? name : "(none)";
  return SSL_TLSEXT_ERR_OK;
}

struct Sides {
  Result<StreamPtr> client = make_error("not run");
  Result<StreamPtr> server = make_error("not run");
};

asio::awaitable<void> server_side(Context ctx, StreamPtr inner, TLSConfig cfg, std::shared_ptr<Sides> out) {
  out->server = co_await tls_server(ctx, inner, cfg);
  // A failed side closes its end, as a real caller does, so the other side
  // is not left waiting for bytes that never come.
  if (!out->server) inner->close();
}

// Both handshakes at once, the client on `a`, the server on `b`.
asio::awaitable<std::shared_ptr<Sides>> connect_over(StreamPtr a, StreamPtr b, TLSConfig client, TLSConfig server) {
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Sides>();
  auto srv = spawn(ex, Context::background(), server_side(Context::background(), b, server, out));
  out->client = co_await tls_client(Context::background(), a, client);
  if (!out->client) a->close();
  co_await srv.wait();
  co_return out;
}

// Both handshakes at once over a fresh pipe.
asio::awaitable<std::shared_ptr<Sides>> connect_pair(TLSConfig client, TLSConfig server, std::size_t pipe_capacity) {
  auto [a, b] = make_pipe(co_await asio::this_coro::executor, pipe_capacity);
  co_return co_await connect_over(a, b, std::move(client), std::move(server));
}

// A connected pair of loopback TCP streams (deadlines are honoured there).
asio::awaitable<std::pair<StreamPtr, StreamPtr>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::listen(ex, "127.0.0.1", 0);
  if (!l.ok()) co_return std::pair<StreamPtr, StreamPtr>{};
  auto dialed = co_await dial_tcp(Context::background(), "127.0.0.1", (*l)->port());
  auto accepted = co_await (*l)->accept();
  (*l)->close();
  if (!dialed.ok() || !accepted.ok()) co_return std::pair<StreamPtr, StreamPtr>{};
  co_return std::pair<StreamPtr, StreamPtr>{*dialed, *accepted};
}

// An inner stream whose end is a failure instead of a clean EOF, as when
// the link is reset.
class ResetAtEnd final : public LayerStream {
 public:
  using LayerStream::LayerStream;
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    auto r = co_await inner_->read_some(buf);
    if (is(r.err, errs::eof())) r.err = make_error("link reset");
    co_return r;
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { co_return co_await inner_->write(buf); }
};

asio::awaitable<void> write_then_close_write(StreamPtr s, std::string data, Error* err) {
  auto w = co_await s->write(asio::buffer(data));
  *err = w.err ? w.err : s->close_write();
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tls_stream_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto ca = pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    std::ofstream(path("ca.crt")) << ca->cert_pem;
    auto other = pki::generate_ca({.common_name = "Other CA"});
    ASSERT_TRUE(other.ok());
    std::ofstream(path("other-ca.crt")) << other->cert_pem;
    std::ofstream(path("empty-ca.crt")) << "no certificates in here\n";
    auto server = pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(server.ok());
    ASSERT_FALSE(pki::write_pem(*server, path("server.crt"), path("server.key")));
    auto client = pki::issue_server(*ca, {.dns_names = {"client"}, .client_auth = true});
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE(pki::write_pem(*client, path("client.crt"), path("client.key")));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  TLSConfig client_cfg(const std::string& ca, const std::string& name, bool with_cert = false) {
    auto c = with_cert ? NewClientTLSConfig(path("client.crt"), path("client.key"), path(ca.c_str()), name)
                       : NewClientTLSConfig("", "", path(ca.c_str()), name);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : TLSConfig{};
  }
  TLSConfig server_cfg(bool require_client_cert = false) {
    auto s = NewServerTLSConfig(path("server.crt"), path("server.key"), require_client_cert ? path("ca.crt") : "");
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return {};
    SSL_CTX_set_tlsext_servername_callback(s->context->native_handle(), record_sni);
    SSL_CTX_set_tlsext_servername_arg(s->context->native_handle(), &sni_);
    return *s;
  }

  Runtime rt_{2};
  fs::path dir_;
  std::string sni_;
};

TEST_F(TlsStreamTest, HandshakeOutcomes) {
  struct Case {
    std::string name;
    std::string ca = "ca.crt";
    std::string server_name = "localhost";
    bool client_cert = false, require_client_cert = false;
    std::string want_client;  // substring of the client's error, "" for success
    std::string want_sni = "localhost";
  };
  std::vector<Case> cases = {
      {.name = "host name"},
      // An address is checked against the certificate's IP entries and is
      // never sent as a server name.
      {.name = "IP address", .server_name = "127.0.0.1", .want_sni = "(none)"},
      {.name = "client certificate", .client_cert = true, .require_client_cert = true},
      {.name = "wrong CA",
       .ca = "other-ca.crt",
       .want_client = "certificate verify failed: unable to get local issuer certificate"},
      {.name = "CA file without certificates",
       .ca = "empty-ca.crt",
       .want_client = "certificate verify failed: unable to get local issuer certificate"},
      {.name = "wrong host name",
       .server_name = "other.example",
       .want_client = "certificate verify failed: hostname mismatch",
       .want_sni = "other.example"},
      {.name = "wrong address", .server_name = "10.9.8.7", .want_client = "certificate verify failed: IP address mismatch",
       .want_sni = "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sni_.clear();
    auto client = client_cfg(c.ca, c.server_name, c.client_cert);
    auto server = server_cfg(c.require_client_cert);
    test::run(rt_, [&]() -> asio::awaitable<void> {
      auto sides = co_await connect_pair(client, server, 64 * 1024);
      if (!c.want_client.empty()) {
        EXPECT_FALSE(sides->client.ok());
        if (sides->client.ok()) co_return;
        EXPECT_NE(sides->client.error().message().find(c.want_client), std::string::npos)
            << sides->client.error().message();
        EXPECT_EQ(sides->client.error().message().rfind("tls handshake: ", 0), 0u) << sides->client.error().message();
        // The server learns of it from the client's alert or its close.
        EXPECT_FALSE(sides->server.ok());
        co_return;
      }
      EXPECT_TRUE(sides->client.ok()) << sides->client.error().message();
      EXPECT_TRUE(sides->server.ok()) << sides->server.error().message();
      if (!sides->client.ok() || !sides->server.ok()) co_return;
      auto cs = *sides->client, ss = *sides->server;
      // Bulk data costs least with AES-128-GCM, which the client asks for first.
      EXPECT_EQ(tls_session_info(ss)->cipher, "TLS_AES_128_GCM_SHA256");
      EXPECT_EQ(tls_session_info(cs)->cipher, "TLS_AES_128_GCM_SHA256");
      co_await cs->write(asio::buffer("ping", 4));
      char buf[4];
      auto r = co_await read_full(ss, asio::buffer(buf));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(std::string(buf, 4), "ping");
      co_await ss->write(asio::buffer("pong", 4));
      r = co_await read_full(cs, asio::buffer(buf));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(std::string(buf, 4), "pong");
      cs->close();
      ss->close();
    });
    EXPECT_EQ(sni_, c.want_sni);
  }
}

// TLS 1.3 lets the client finish before the server has checked its
// certificate: the server's handshake fails, and the client sees the
// refusal on its first read instead.
TEST_F(TlsStreamTest, MissingClientCertificate) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg(true);
  test::run(rt_, [&]() -> asio::awaitable<void> {
    auto sides = co_await connect_pair(client, server, 64 * 1024);
    EXPECT_FALSE(sides->server.ok());
    if (sides->server.ok()) co_return;
    EXPECT_NE(sides->server.error().message().find("peer did not return a certificate"), std::string::npos)
        << sides->server.error().message();
    if (!sides->client.ok()) co_return;
    char b;
    auto r = co_await (*sides->client)->read_some(asio::buffer(&b, 1));
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, 0u);
    (*sides->client)->close();
  });
}

TEST_F(TlsStreamTest, NotTlsOnTheOtherEnd) {
  auto client = client_cfg("ca.crt", "localhost");
  test::run(rt_, [&]() -> asio::awaitable<void> {
    auto [a, b] = make_pipe(co_await asio::this_coro::executor);
    // A plain-text server answers the client hello with an HTTP error.
    std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    co_await b->write(asio::buffer(answer));
    auto r = co_await tls_client(Context::background(), a, client);
    EXPECT_FALSE(r.ok());
    if (r.ok()) co_return;
    EXPECT_EQ(r.error().message().rfind("tls handshake: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("wrong version number"), std::string::npos) << r.error().message();
    a->close();
    b->close();
  });
}

// A server that never answers: ending the context ends the handshake with
// the context's error, and the inner stream is closed.
TEST_F(TlsStreamTest, HandshakeHonoursContext) {
  auto client = client_cfg("ca.crt", "localhost");
  test::run(rt_, [&]() -> asio::awaitable<void> {
    auto [a, b] = make_pipe(co_await asio::this_coro::executor);
    auto ctx = Context::background().with_timeout(200ms);
    auto r = co_await tls_client(ctx, a, client);
    EXPECT_FALSE(r.ok());
    if (r.ok()) co_return;
    EXPECT_TRUE(is(r.error(), ctx.err())) << r.error().message();
    // The client hello went out; then the closed end reads as EOF.
    char buf[512];
    IoResult rr;
    do rr = co_await b->read_some(asio::buffer(buf));
    while (!rr.err);
    EXPECT_TRUE(is(rr.err, errs::eof())) << rr.err.message();
    b->close();
  });
}

TEST_F(TlsStreamTest, CloseAndHalfClose) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  test::run(rt_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Half-close: the server reads the request to its end, then answers on
    // the still open direction.
    {
      auto sides = co_await connect_pair(client, server, 64 * 1024);
      EXPECT_TRUE(sides->client.ok() && sides->server.ok());
      if (!sides->client.ok() || !sides->server.ok()) co_return;
      auto cs = *sides->client, ss = *sides->server;
      Error werr;
      auto w = spawn(ex, Context::background(), write_then_close_write(cs, "request", &werr));
      auto [got, rerr] = co_await test::read_all(ss);
      co_await w.wait();
      EXPECT_FALSE(werr) << werr.message();
      EXPECT_FALSE(rerr) << rerr.message();
      EXPECT_EQ(got, "request");
      co_await ss->write(asio::buffer("answer", 6));
      ss->close();
      auto [back, err2] = co_await test::read_all(cs);
      EXPECT_FALSE(err2) << err2.message();
      EXPECT_EQ(back, "answer");
      cs->close();
    }
    // Close: the peer's pending read ends with EOF after the bytes already
    // sent; our own later operations fail; closing again is harmless.
    {
      auto sides = co_await connect_pair(client, server, 64 * 1024);
      EXPECT_TRUE(sides->client.ok() && sides->server.ok());
      if (!sides->client.ok() || !sides->server.ok()) co_return;
      auto cs = *sides->client, ss = *sides->server;
      co_await ss->write(asio::buffer("last words", 10));
      ss->close();
      ss->close();
      auto [got, err] = co_await test::read_all(cs);
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, "last words");
      auto w = co_await ss->write(asio::buffer("x", 1));
      EXPECT_TRUE(w.err);
      char b;
      auto r = co_await ss->read_some(asio::buffer(&b, 1));
      EXPECT_TRUE(r.err);
      // The client's writes fail once its peer is gone.
      IoResult cw;
      for (int i = 0; i < 100 && !cw.err; ++i) cw = co_await cs->write(asio::buffer("y", 1));
      EXPECT_TRUE(cw.err);
      cs->close();
    }
  });
}

asio::awaitable<void> send_all(StreamPtr s, std::string data, Error* err) {
  // Uneven pieces, so records of many sizes are made.
  std::size_t off = 0, piece = 1;
  while (off < data.size()) {
    auto n = std::min(piece, data.size() - off);
    auto w = co_await s->write(asio::buffer(data.data() + off, n));
    if (w.err) {
      *err = w.err;
      co_return;
    }
    off += n;
    piece = piece * 7 % 100003 + 1;
  }
  *err = s->close_write();
}

asio::awaitable<void> receive_all(StreamPtr s, std::string* out, Error* err) {
  std::tie(*out, *err) = co_await test::read_all(s);
}

// Both directions at full speed: each side's reader produces records (key
// updates, acknowledgements) while its writer holds the output; nothing may
// be lost, reordered or deadlocked. Through a 4 KiB pipe every read is
// short; through a 1 MiB one the inner stream runs ahead of the reader, so
// the input buffer grows in the middle of the transfer.
TEST_F(TlsStreamTest, LargeTransferBothWays) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto up = test::pseudo_random_bytes(6 << 20, 1);
  const auto down = test::pseudo_random_bytes(5 << 20, 2);
  for (std::size_t pipe : {std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(pipe);
    test::run(
        rt_,
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto sides = co_await connect_pair(client, server, pipe);
          EXPECT_TRUE(sides->client.ok() && sides->server.ok());
          if (!sides->client.ok() || !sides->server.ok()) co_return;
          auto cs = *sides->client, ss = *sides->server;
          Error e1, e2, e3, e4;
          std::string got_up, got_down;
          std::vector<Task> tasks;
          tasks.push_back(spawn(ex, Context::background(), send_all(cs, up, &e1)));
          tasks.push_back(spawn(ex, Context::background(), send_all(ss, down, &e2)));
          tasks.push_back(spawn(ex, Context::background(), receive_all(ss, &got_up, &e3)));
          tasks.push_back(spawn(ex, Context::background(), receive_all(cs, &got_down, &e4)));
          for (auto& t : tasks) co_await t.wait();
          for (auto* e : {&e1, &e2, &e3, &e4}) EXPECT_FALSE(*e) << e->message();
          EXPECT_TRUE(got_up == up) << "client to server: " << got_up.size() << " of " << up.size() << " bytes, corrupted";
          EXPECT_TRUE(got_down == down) << "server to client: " << got_down.size() << " of " << down.size()
                                        << " bytes, corrupted";
          cs->close();
          ss->close();
        },
        120s);
  }
}

asio::awaitable<void> write_then_close(StreamPtr s, std::string data, Error* err) {
  auto w = co_await s->write(asio::buffer(data));
  *err = w.err;
  s->close();
}

asio::awaitable<void> write_only(StreamPtr s, std::string data, Error* err) {
  auto w = co_await s->write(asio::buffer(data));
  *err = w.err;
}

// Closes `s` once the caller, on the same executor, had its turn to block.
asio::awaitable<void> close_soon(StreamPtr s) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  s->close();
}

// Reads in bulk-sized pieces until `want` bytes arrived or the stream ends.
asio::awaitable<std::pair<std::string, Error>> read_bulk(StreamPtr s, std::size_t want) {
  std::string got;
  std::vector<char> buf(128 * 1024);
  while (got.size() < want) {
    auto r = co_await s->read_some(asio::buffer(buf.data(), std::min(buf.size(), want - got.size())));
    got.append(buf.data(), r.n);
    if (r.err) co_return std::pair{got, r.err};
  }
  co_return std::pair{got, Error{}};
}

// A bulk transfer (the input buffer grows, many records arrive per inner
// read): whatever ends the inner stream (a clean end, a failure) must reach
// the reader after every byte sent before it, never instead of them.
TEST_F(TlsStreamTest, EndOfBulkTransferComesAfterItsBytes) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto data = test::pseudo_random_bytes(3 << 20, 3);
  struct Case {
    const char* name;
    bool reset;
    const char* want;
  };
  for (const Case& c : {Case{"clean end", false, "EOF"}, Case{"reset", true, "link reset"}}) {
    SCOPED_TRACE(c.name);
    test::run(rt_, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = make_pipe(ex, 1 << 20);
      StreamPtr inner = a;
      if (c.reset) inner = std::make_shared<ResetAtEnd>(a);
      auto sides = co_await connect_over(inner, b, client, server);
      EXPECT_TRUE(sides->client.ok() && sides->server.ok());
      if (!sides->client.ok() || !sides->server.ok()) co_return;
      auto cs = *sides->client, ss = *sides->server;
      Error werr;
      auto w = spawn(ex, Context::background(), write_then_close(ss, data, &werr));
      auto [got, err] = co_await read_bulk(cs, data.size() + 1);
      co_await w.wait();
      EXPECT_FALSE(werr) << werr.message();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data) << "corrupted";
      EXPECT_EQ(err.message(), c.want);
      // The failure stays: a later read reports it again.
      char b1;
      auto again = co_await cs->read_some(asio::buffer(&b1, 1));
      EXPECT_EQ(again.n, 0u);
      EXPECT_EQ(again.err.message(), c.want);
      cs->close();
    });
  }
}

// After a bulk transfer the sender pauses. Closing the stream then ends a
// read waiting on the inner stream; dropping the stream without closing it
// closes the inner stream all the same (the peer sees the end).
TEST_F(TlsStreamTest, CloseOrDropDuringBulkTransfer) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto data = test::pseudo_random_bytes(1 << 20, 4);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "close");
    test::run(rt_, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sides = co_await connect_pair(client, server, 2 << 20);
      EXPECT_TRUE(sides->client.ok() && sides->server.ok());
      if (!sides->client.ok() || !sides->server.ok()) co_return;
      auto cs = *sides->client, ss = *sides->server;
      sides.reset();
      auto w = co_await ss->write(asio::buffer(data));
      EXPECT_FALSE(w.err);
      auto [got, err] = co_await read_bulk(cs, data.size());
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or corrupted";
      if (drop) {
        cs.reset();
      } else {
        // The closer runs while the reader waits for more.
        auto closer = spawn(ex, Context::background(), close_soon(cs));
        char b1;
        auto r = co_await cs->read_some(asio::buffer(&b1, 1));
        co_await closer.wait();
        EXPECT_EQ(r.n, 0u);
        EXPECT_TRUE(is(r.err, errs::closed())) << r.err.message();
      }
      // Either way the server's side learns that the client is gone (its
      // read ends instead of waiting for ever).
      auto [rest, end] = co_await test::read_all(ss);
      EXPECT_TRUE(rest.empty());
      EXPECT_FALSE(end) << end.message();
      ss->close();
    });
  }
}

// A read deadline set after bulk data arrived fails the read pending when
// it passes, with nothing lost: once the deadline is cleared, the bytes
// sent later arrive.
TEST_F(TlsStreamTest, DeadlineAfterBulkTransfer) {
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto data = test::pseudo_random_bytes(1 << 20, 5);
  test::run(rt_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await tcp_pair();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto sides = co_await connect_over(a, b, client, server);
    EXPECT_TRUE(sides->client.ok() && sides->server.ok());
    if (!sides->client.ok() || !sides->server.ok()) co_return;
    auto cs = *sides->client, ss = *sides->server;
    Error werr1;
    auto w = spawn(ex, Context::background(), write_only(ss, data, &werr1));
    auto [got, err] = co_await read_bulk(cs, data.size());
    co_await w.wait();
    EXPECT_FALSE(werr1) << werr1.message();
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or corrupted";
    EXPECT_FALSE(cs->set_read_deadline(SteadyClock::now() + 200ms));
    char b1;
    auto r = co_await cs->read_some(asio::buffer(&b1, 1));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(is(r.err, errs::io_timeout())) << r.err.message();
    EXPECT_FALSE(cs->set_read_deadline(std::nullopt));
    Error werr;
    auto w2 = spawn(ex, Context::background(), write_then_close(ss, "after the pause", &werr));
    auto [tail, end] = co_await test::read_all(cs);
    co_await w2.wait();
    EXPECT_FALSE(werr) << werr.message();
    EXPECT_FALSE(end) << end.message();
    EXPECT_EQ(tail, "after the pause");
    cs->close();
  });
}

}  // namespace
}  // namespace orb::transport

namespace orb::transport {
namespace {

// A TLS end that OpenSSL runs by itself on a blocking loopback socket, in a
// thread of its own: one connection, handshake, then `script`, then
// close_notify. The server listens on a port of its own; the client dials
// `port` and checks the server's name like our client.
class OpenSslEnd {
 public:
  struct Client {};
  OpenSslEnd(Client, std::uint16_t port, const TLSConfig& cfg, std::function<void(SSL*)> script) {
    thread_ = std::thread([this, port, cfg, script = std::move(script)] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failed_ = true;
        if (fd >= 0) ::close(fd);
        return;
      }
      SSL* ssl = SSL_new(cfg.context->native_handle());
      SSL_set_connect_state(ssl);
      if (cfg.Apply(ssl)) failed_ = true;
      run(ssl, fd, script);
    });
  }

  OpenSslEnd(SSL_CTX* ctx, std::function<void(SSL*)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx, script = std::move(script)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_accept_state(ssl);
      run(ssl, fd, script);
    });
  }
  ~OpenSslEnd() {
    join();
    if (listener_ >= 0) ::close(listener_);
  }
  // Waits for the script to end (an accept that never got its connection
  // is ended first).
  void join() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool failed() const { return failed_; }

 private:
  // Handshake, script, close_notify, on `fd` (then closed).
  void run(SSL* ssl, int fd, const std::function<void(SSL*)>& script) {
    SSL_set_fd(ssl, fd);
    if (!failed_ && SSL_do_handshake(ssl) == 1) {
      script(ssl);
      SSL_shutdown(ssl);
    } else {
      failed_ = true;
    }
    SSL_free(ssl);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> failed_{false};
};

bool ssl_write_all(SSL* ssl, const std::string& data) {
  std::size_t n = 0;
  return data.empty() || (SSL_write_ex(ssl, data.data(), data.size(), &n) == 1 && n == data.size());
}

// Changes one byte of the n-th TLS record read through it (records counted
// from the first one of the handshake): in its body, its type, or the high
// byte of its length.
enum class Alter { none, body, type, length };
class AlterRecord final : public LayerStream {
 public:
  AlterRecord(StreamPtr inner, int record, Alter what) : LayerStream(std::move(inner)), record_(record), what_(what) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    auto r = co_await inner_->read_some(buf);
    auto* p = static_cast<unsigned char*>(buf.data());
    for (std::size_t i = 0; i < r.n; ++i) {
      if (body_left_ == 0) {
        // The altered byte still counts with its original value here.
        head_[head_fill_] = p[i];
        const bool target = seen_ + 1 == record_;
        if (target && ((what_ == Alter::type && head_fill_ == 0) || (what_ == Alter::length && head_fill_ == 3)))
          p[i] ^= 0x80;
        if (++head_fill_ == 5) {
          head_fill_ = 0;
          body_left_ = std::size_t{head_[3]} << 8 | head_[4];
          body_at_ = 0;
          ++seen_;
        }
        continue;
      }
      if (what_ == Alter::body && seen_ == record_ && body_at_ == 100) p[i] ^= 0x20;
      ++body_at_;
      --body_left_;
    }
    co_return r;
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { co_return co_await inner_->write(buf); }

 private:
  int record_, seen_ = 0;
  Alter what_;
  unsigned char head_[5] = {};
  std::size_t head_fill_ = 0, body_left_ = 0, body_at_ = 0;
};

// Reads with `piece`-sized reads until the stream ends; the bytes and the
// error (none for a clean end).
asio::awaitable<std::pair<std::string, Error>> read_in_pieces(StreamPtr s, std::size_t piece) {
  std::string got;
  std::vector<char> buf(piece);
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    got.append(buf.data(), r.n);
    if (r.err) co_return std::pair{got, is(r.err, errs::eof()) ? Error{} : r.err};
  }
}

// What OpenSSL's record layer sends, as our stream opens it: bulk and short
// reads (a record larger than the reader's buffer is handed out over several
// reads), the peer's key updates (when it asks for ours, the client's next
// bytes must still reach it), session tickets (OpenSSL sends two after every
// handshake), close_notify as the end. A record altered on the way fails the
// read: no byte of it reaches the reader, and the failure stays.
TEST_F(TlsStreamTest, RecordsFromOpenSsl) {
  // The server may still be writing when the client gives up.
  ::signal(SIGPIPE, SIG_IGN);
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto data = test::pseudo_random_bytes(1 << 20, 6);
  const std::string half1 = data.substr(0, 300000), half2 = data.substr(300000, 200000);
  enum class Update { none, unrequested, requested };
  struct Case {
    const char* name;
    std::string sent;
    std::size_t piece;
    Update update;  // between the first 300,000 bytes and the rest
    Alter alter;  // record 40 (past the handshake and the tickets) altered on the way
    const char* want_err;
  };
  const Case cases[] = {
      {"one megabyte, large reads", data, 256 * 1024, Update::none, Alter::none, ""},
      {"short reads", data.substr(0, 100000), 1000, Update::none, Alter::none, ""},
      {"single bytes", data.substr(0, 5000), 1, Update::none, Alter::none, ""},
      {"key update", half1 + half2, 64 * 1024, Update::unrequested, Alter::none, ""},
      {"key update requested", half1 + half2, 7000, Update::requested, Alter::none, ""},
      {"altered record", data, 64 * 1024, Update::none, Alter::body, "tls read: bad record authentication"},
      {"record type changed", data, 64 * 1024, Update::none, Alter::type, "tls read: unexpected record type 151"},
      {"record length past the limit", data, 64 * 1024, Update::none, Alter::length, "tls read: record too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    OpenSslEnd peer(server.context->native_handle(), [&](SSL* ssl) {
      if (c.update == Update::none) {
        if (!ssl_write_all(ssl, c.sent)) return;
      } else {
        if (!ssl_write_all(ssl, c.sent.substr(0, half1.size()))) return;
        const bool req = c.update == Update::requested;
        if (SSL_key_update(ssl, req ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) return;
        if (!ssl_write_all(ssl, c.sent.substr(half1.size()))) return;
        // The client answers once it has everything: readable only if its
        // keys followed ours.
        char buf[64];
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) answer.assign(buf, n);
      }
    });
    ASSERT_NE(peer.port(), 0);
    test::run(rt_, [&]() -> asio::awaitable<void> {
      auto tcp = co_await dial_tcp(Context::background(), "127.0.0.1", peer.port());
      EXPECT_TRUE(tcp.ok());
      if (!tcp.ok()) co_return;
      StreamPtr inner = *tcp;
      if (c.alter != Alter::none) inner = std::make_shared<AlterRecord>(inner, 40, c.alter);
      auto tls = co_await tls_client(Context::background(), inner, client);
      EXPECT_TRUE(tls.ok()) << tls.error().message();
      if (!tls.ok()) co_return;
      auto s = *tls;
      if (c.update != Update::none) {
        auto [got, err] = co_await read_bulk(s, c.sent.size());
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(got == c.sent) << got.size() << " of " << c.sent.size() << " bytes, or corrupted";
        auto w = co_await s->write(asio::buffer("got it", 6));
        EXPECT_FALSE(w.err);
      }
      auto [got, err] = co_await read_in_pieces(s, c.piece);
      if (c.update != Update::none) {
        EXPECT_TRUE(got.empty());
      } else if (!*c.want_err) {
        EXPECT_TRUE(got == c.sent) << got.size() << " of " << c.sent.size() << " bytes, or corrupted";
      } else {
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), c.sent.size());
        EXPECT_TRUE(got == c.sent.substr(0, got.size())) << "altered bytes were handed out";
      }
      if (!*c.want_err) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.want_err);
        char b;
        auto again = co_await s->read_some(asio::buffer(&b, 1));
        EXPECT_EQ(again.err.message(), c.want_err);
      }
      s->close();
    });
    peer.join();
    EXPECT_FALSE(peer.failed());
    if (c.update != Update::none) {
      EXPECT_EQ(answer, "got it");
    }
  }
}

}  // namespace
}  // namespace orb::transport

namespace orb::transport {
namespace {

bool ssl_read_all(SSL* ssl, std::string* out, std::size_t want) {
  out->resize(want);
  for (std::size_t got = 0; got < want;) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, out->data() + got, want - got, &n) != 1) return false;
    got += n;
  }
  return true;
}

asio::awaitable<void> write_in_pieces(StreamPtr s, std::string data, Error* err) {
  for (std::size_t off = 0; off < data.size() && !*err;) {
    const std::size_t n = std::min<std::size_t>(64 * 1024, data.size() - off);
    auto w = co_await s->write(asio::buffer(data.data() + off, n));
    *err = w.err;
    off += n;
  }
}

// A megabyte each way at once between our stream and OpenSSL's record layer,
// with us as the client and as the server (a server's own records continue
// after the session tickets OpenSSL sealed for it), with and without a key
// update OpenSSL asks us to answer in the middle.
TEST_F(TlsStreamTest, BulkBothWaysWithOpenSsl) {
  ::signal(SIGPIPE, SIG_IGN);
  auto client = client_cfg("ca.crt", "localhost");
  auto server = server_cfg();
  const auto ours = test::pseudo_random_bytes(1 << 20, 7), theirs = test::pseudo_random_bytes(1 << 20, 8);
  for (bool we_serve : {false, true}) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(std::string(we_serve ? "our server" : "our client") + (update ? ", key update" : ""));
      std::atomic<bool> they_got_ours{false};
      auto script = [&](SSL* ssl) {
        const std::size_t half = theirs.size() / 2;
        if (!ssl_write_all(ssl, theirs.substr(0, half))) return;
        if (update && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
        if (!ssl_write_all(ssl, theirs.substr(half))) return;
        std::string got;
        they_got_ours = ssl_read_all(ssl, &got, ours.size()) && got == ours;
      };
      std::unique_ptr<OpenSslEnd> peer;
      test::run(rt_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Result<StreamPtr> tls = make_error("not connected");
        if (we_serve) {
          auto l = TcpListener::listen(ex, "127.0.0.1", 0);
          EXPECT_TRUE(l.ok());
          if (!l.ok()) co_return;
          peer = std::make_unique<OpenSslEnd>(OpenSslEnd::Client{}, (*l)->port(), client, script);
          auto c = co_await (*l)->accept();
          (*l)->close();
          EXPECT_TRUE(c.ok());
          if (!c.ok()) co_return;
          tls = co_await tls_server(Context::background(), *c, server);
        } else {
          peer = std::make_unique<OpenSslEnd>(server.context->native_handle(), script);
          auto c = co_await dial_tcp(Context::background(), "127.0.0.1", peer->port());
          EXPECT_TRUE(c.ok());
          if (!c.ok()) co_return;
          tls = co_await tls_client(Context::background(), *c, client);
        }
        EXPECT_TRUE(tls.ok()) << tls.error().message();
        if (!tls.ok()) co_return;
        auto s = *tls;
        Error werr;
        auto w = spawn(ex, Context::background(), write_in_pieces(s, ours, &werr));
        auto [got, err] = co_await read_bulk(s, theirs.size());
        co_await w.wait();
        EXPECT_FALSE(err) << err.message();
        EXPECT_FALSE(werr) << werr.message();
        EXPECT_TRUE(got == theirs) << got.size() << " of " << theirs.size() << " bytes, or corrupted";
        // Their close_notify ends the stream once they have read ours.
        auto [rest, end] = co_await test::read_all(s);
        EXPECT_TRUE(rest.empty());
        EXPECT_FALSE(end) << end.message();
        s->close();
      });
      if (peer) peer->join();
      EXPECT_TRUE(peer && !peer->failed());
      EXPECT_TRUE(they_got_ours);
    }
  }
}

}  // namespace
}  // namespace orb::transport
