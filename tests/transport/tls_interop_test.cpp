// TLS against Go's crypto/tls on loopback, an independent handshake and
// record layer: our client against its server and its client against our
// server, for each TLS 1.3 suite, with bulk data both ways at once in
// writes from one byte to several records, its session tickets arriving
// after the handshake, and client certificates required by either side.
// g++ 12 misreports coroutine frames of nested coroutine lambdas here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>

#include "core/format.hpp"
#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/pki.hpp"
#include "transport/tls_stream.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pseudo_random_bytes;

struct Suite {
  const char* name;  // the same standard name in OpenSSL and Go
};
constexpr Suite kSuites[] = {
    {"TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256"},
};
constexpr std::size_t kSize = 3 << 20;

// Our server accepts only `suite`, so the handshake must settle on it.
void only_suite(TLSConfig& cfg, const char* suite) {
  ASSERT_EQ(SSL_CTX_set_ciphersuites(cfg.context->native_handle(), suite), 1) << suite;
}

// Writes `data` in pieces from one byte to several records.
asio::awaitable<Error> write_pieces(StreamPtr s, const std::string* data) {
  static constexpr std::size_t kPieces[] = {1, 100, 16384, 16385, 70000, 3, 250000};
  std::size_t off = 0;
  for (std::size_t i = 0; off < data->size(); ++i) {
    const std::size_t n = std::min(kPieces[i % std::size(kPieces)], data->size() - off);
    auto w = co_await s->write(asio::buffer(data->data() + off, n));
    if (w.err) co_return w.err;
    off += n;
  }
  co_return Error{};
}

// Reads until `want` bytes arrived or the stream ends.
asio::awaitable<std::pair<std::string, Error>> read_n(StreamPtr s, std::size_t want) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (out.size() < want) {
    auto r = co_await s->read_some(asio::buffer(buf));
    out.append(buf.data(), r.n);
    if (r.err) co_return std::pair{out, r.err};
  }
  co_return std::pair{out, Error{}};
}

// Echoes one connection: handshake, then everything back until the end.
asio::awaitable<void> echo_one(std::shared_ptr<TcpListener> l, TLSConfig cfg, std::shared_ptr<Error> result) {
  auto c = co_await l->accept();
  if (!c) {
    *result = c.error();
    co_return;
  }
  auto s = co_await tls_server(Context::background().with_timeout(20s), *c, cfg);
  if (!s) {
    (*c)->close();
    *result = s.error();
    co_return;
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto r = co_await (*s)->read_some(asio::buffer(buf));
    if (r.n > 0) {
      auto w = co_await (*s)->write(asio::buffer(buf.data(), r.n));
      if (w.err) {
        *result = w.err;
        break;
      }
    }
    if (r.err) {
      if (!is(r.err, errs::eof())) *result = r.err;
      break;
    }
  }
  (*s)->close();
}

class TlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = test::go_peer("tlspeer");
    if (::testing::Test::HasFailure()) return;
    dir_ = fs::temp_directory_path() / ("tls_interop_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto ca = pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    auto srv = pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(srv.ok());
    auto cli = pki::issue_server(*ca, {.dns_names = {"client.test"}, .client_auth = true});
    ASSERT_TRUE(cli.ok());
    std::ofstream(dir_ / "ca.pem") << ca->cert_pem;
    ASSERT_FALSE(pki::write_pem(*srv, dir_ / "server.pem", dir_ / "server.key"));
    ASSERT_FALSE(pki::write_pem(*cli, dir_ / "client.pem", dir_ / "client.key"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string path(const char* name) { return (dir_ / name).string(); }

  // Starts Go's server; returns its port.
  std::uint16_t start_go_server(bool require_client_cert) {
    std::vector<std::string> argv{peer_, "listen", "-cert", path("server.pem"), "-key", path("server.key")};
    if (require_client_cert) argv.insert(argv.end(), {"-ca", path("ca.pem")});
    go_ = test::start_peer(std::move(argv), dir_ / ("go-server-" + std::to_string(++runs_) + ".log"), "LISTEN ");
    auto colon = go_.ready.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(go_.ready.substr(colon + 1)));
  }

  // Our client sends kSize bytes while reading the echo back. Returns the
  // suite the handshake settled, or the failure.
  Result<std::string> echo_through_go(std::uint16_t port, bool with_cert) {
    auto cfg = with_cert ? NewClientTLSConfig(path("client.pem"), path("client.key"), path("ca.pem"), "localhost")
                         : NewClientTLSConfig("", "", path("ca.pem"), "localhost");
    EXPECT_TRUE(cfg.ok());
    if (!cfg) return cfg.error();
    Result<std::string> out = errorf("not run");
    test::run(
        rt_,
        [&]() -> asio::awaitable<void> {
          auto tcp = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", port);
          if (!tcp) {
            out = tcp.error();
            co_return;
          }
          auto s = co_await tls_client(Context::background().with_timeout(20s), *tcp, *cfg);
          if (!s) {
            (*tcp)->close();
            out = s.error();
            co_return;
          }
          const std::string data = pseudo_random_bytes(kSize, 7);
          auto writer = spawn_result(rt_.executor(), Context::background(), write_pieces(*s, &data));
          auto [back, err] = co_await read_n(*s, data.size());
          co_await writer.wait();
          const Error werr = writer.error();
          (*s)->close();
          if (err) {
            out = err;
          } else if (werr) {
            out = werr;
          } else if (back != data) {
            out = errorf("the echo differs (%d of %d bytes back)", static_cast<int>(back.size()),
                         static_cast<int>(data.size()));
          } else {
            out = tls_session_info(*s)->cipher;
          }
        },
        60s);
    return out;
  }

  // Go's client against our server, which accepts one connection.
  void go_client_through_us(const char* suite, bool require_client_cert, bool go_presents_cert) {
    auto cfg = NewServerTLSConfig(path("server.pem"), path("server.key"), require_client_cert ? path("ca.pem") : "");
    ASSERT_TRUE(cfg.ok());
    only_suite(*cfg, suite);
    auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    auto result = std::make_shared<Error>();
    auto server = spawn(rt_.executor(), Context::background(), echo_one(*l, *cfg, result));
    std::vector<std::string> argv{peer_, "dial", "-addr", "127.0.0.1:" + std::to_string((*l)->port()),
                                  "-ca", path("ca.pem"), "-name", "localhost", "-size", std::to_string(kSize),
                                  "-seed", "9"};
    if (go_presents_cert) argv.insert(argv.end(), {"-cert", path("client.pem"), "-key", path("client.key")});
    auto log = dir_ / ("go-client-" + std::to_string(++runs_) + ".log");
    test::Child go(argv, log.string());
    const int status = go.wait_for(60s);
    const bool should_pass = !require_client_cert || go_presents_cert;
    if (should_pass) {
      EXPECT_EQ(status, 0) << test::slurp(log);
      EXPECT_EQ(test::slurp(log), std::string("OK ") + suite + "\n");
      EXPECT_TRUE(server.wait_blocking_for(30s));
      EXPECT_FALSE(*result) << result->message();
    } else {
      EXPECT_NE(status, 0) << test::slurp(log);
      EXPECT_TRUE(server.wait_blocking_for(30s));
      EXPECT_TRUE(*result) << "our server accepted a client without a certificate";
    }
    (*l)->close();
  }

  static inline std::string peer_;
  static inline fs::path dir_;
  static inline int runs_ = 0;
  test::Peer go_;
  Runtime rt_{2};
};

// Our client offers every suite, AES-128-GCM first, and Go's server takes
// that one; the other suites are checked with our server below.
TEST_F(TlsInterop, OurClientAgainstGoServer) {
  const auto port = start_go_server(false);
  ASSERT_NE(port, 0);
  auto r = echo_through_go(port, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "TLS_AES_128_GCM_SHA256");
}

TEST_F(TlsInterop, GoClientAgainstOurServerEverySuite) {
  for (const auto& suite : kSuites) {
    SCOPED_TRACE(suite.name);
    go_client_through_us(suite.name, false, false);
  }
}

TEST_F(TlsInterop, ClientCertificatesRequiredByEitherSide) {
  const auto port = start_go_server(true);
  ASSERT_NE(port, 0);
  auto with = echo_through_go(port, true);
  EXPECT_TRUE(with.ok()) << with.error().message();
  // In TLS 1.3 the server checks the client's certificate after the client
  // finished its handshake: the refusal must still reach our client as an
  // error, never as a clean end or a silent success.
  auto without = echo_through_go(port, false);
  EXPECT_FALSE(without.ok());

  go_client_through_us("TLS_AES_128_GCM_SHA256", true, true);
  go_client_through_us("TLS_AES_128_GCM_SHA256", true, false);
}

}  // namespace
}  // namespace orb::transport
