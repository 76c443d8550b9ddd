// Certificates made by the PKI helper, and the HTTP server's own behaviour.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "http/client.hpp"
#include "transport/pki.hpp"
#include "http/server.hpp"

namespace orb::http {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orb-net-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// How many of `socks` the peer has closed, waiting up to `limit` for at
// least `want` of them.
int count_closed(std::vector<boost::asio::ip::tcp::socket>& socks, int want, std::chrono::seconds limit) {
  std::vector<bool> closed(socks.size());
  int n = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (n < want && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& s : socks) fds.push_back({s.native_handle(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (closed[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char c;
      boost::system::error_code ec;
      socks[i].read_some(boost::asio::buffer(&c, 1), ec);
      if (ec) {
        closed[i] = true;
        ++n;
      }
    }
  }
  return n;
}

X509* parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

// Verifies `leaf` against `ca` the way a TLS client would, for one name.
bool verifies(const transport::pki::Credential& ca, const transport::pki::Credential& leaf, const std::string& name) {
  X509* c = parse(ca.cert_pem);
  X509* l = parse(leaf.cert_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, l, nullptr);
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
  if (!X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())) X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(l);
  X509_free(c);
  return ok;
}

TEST(Pki, IssuedCertificatesVerifyForTheirNamesOnly) {
  for (auto type : {transport::pki::KeyType::EcP256, transport::pki::KeyType::Rsa2048}) {
    SCOPED_TRACE(type == transport::pki::KeyType::EcP256 ? "EC" : "RSA");
    auto ca = transport::pki::generate_ca({.key_type = type});
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    auto leaf = transport::pki::issue_server(*ca, {.dns_names = {"localhost", "svc.internal"},
                                        .ip_addresses = {"127.0.0.1", "::1"},
                                        .key_type = type});
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    for (const char* good : {"localhost", "svc.internal", "127.0.0.1", "::1"}) EXPECT_TRUE(verifies(*ca, *leaf, good)) << good;
    for (const char* bad : {"other.example", "127.0.0.2"}) EXPECT_FALSE(verifies(*ca, *leaf, bad)) << bad;
    // Signed by another CA: not trusted.
    auto other = transport::pki::generate_ca();
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(verifies(*other, *leaf, "localhost"));
  }
}

TEST(Pki, BadRequestsAreRefused) {
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  EXPECT_FALSE(transport::pki::issue_server(*ca, {}).ok()) << "a certificate without any name";
  auto bad_ip = transport::pki::issue_server(*ca, {.ip_addresses = {"300.1.1.1"}});
  ASSERT_FALSE(bad_ip.ok());
  EXPECT_EQ(bad_ip.error().message(), "invalid IP address \"300.1.1.1\"");
  EXPECT_FALSE(transport::pki::issue_server(transport::pki::Credential{"junk", "junk"}, {.dns_names = {"x"}}).ok());
  // A name with a comma stays one name instead of becoming two entries.
  auto tricky = transport::pki::issue_server(*ca, {.dns_names = {"a.example,IP:127.0.0.1"}});
  ASSERT_TRUE(tricky.ok());
  EXPECT_FALSE(verifies(*ca, *tricky, "127.0.0.1"));
}

TEST(Pki, WriteAndLoadWithPrivateModes) {
  TempDir tmp;
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  auto cert = tmp.path / "a" / "b" / "ca.pem";
  auto key = tmp.path / "a" / "b" / "ca.key";
  ASSERT_FALSE(transport::pki::write_pem(*ca, cert, key));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(cert), 0644u);
  EXPECT_EQ(mode(tmp.path / "a"), 0700u);
  EXPECT_EQ(mode(tmp.path / "a" / "b"), 0700u);

  auto back = transport::pki::load_pem(cert, key);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->cert_pem, ca->cert_pem);
  EXPECT_EQ(back->key_pem, ca->key_pem);

  // Rewriting replaces the files; a key of another certificate is refused.
  auto other = transport::pki::generate_ca();
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE(transport::pki::write_pem(transport::pki::Credential{ca->cert_pem, other->key_pem}, cert, key));
  auto mismatch = transport::pki::load_pem(cert, key);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("does not match"), std::string::npos);
  EXPECT_FALSE(transport::pki::load_pem(tmp.path / "none.pem", key).ok());
}

// The server over plain HTTP, driven by the program's client.
class ServerTest : public ::testing::Test {
 protected:
  static ServerResponse route(const ServerRequest& req) {
    if (req.target == "/boom") throw std::runtime_error("broken handler");
    if (req.target == "/pieces") {
      ServerResponse r;
      r.body = "a";
      r.pieces = {{0ms, "b"}, {20ms, "c"}, {0ms, ""}, {20ms, "d"}};
      return r;
    }
    if (req.target == "/stall") {
      ServerResponse r;
      r.content_length = 100;
      r.pieces = {{std::chrono::milliseconds(60000), "never"}};
      return r;
    }
    ServerResponse r = ServerResponse::text(201, req.method + " " + req.target + " " + req.body);
    r.headers.push_back({"X-Seen", req.header("x-in").value_or("-")});
    return r;
  }
  Result<http::Response> call(const std::string& method, const std::string& path, std::string body = {}) {
    http::Options o;
    o.timeout = 5s;
    return http::Client(o).send_blocking(Context::background(),
                                         {.method = method, .url = server->url(path), .headers = {{"X-In", "v"}}, .body = body});
  }
  void SetUp() override {
    auto s = HttpServer::start({.max_request_body = 1000}, route);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  std::unique_ptr<HttpServer> server;
};

TEST_F(ServerTest, RequestsAndResponses) {
  EXPECT_FALSE(server->tls());
  EXPECT_EQ(server->url("x"), "http://127.0.0.1:" + std::to_string(server->port()) + "/x");

  auto r = call("PUT", "/thing?q=1", "payload");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "PUT /thing?q=1 payload");
  EXPECT_EQ(r->header("X-Seen"), "v");

  auto pieces = call("GET", "/pieces");
  ASSERT_TRUE(pieces.ok()) << pieces.error().message();
  EXPECT_EQ(pieces->body, "abcd");
  EXPECT_EQ(pieces->header("Transfer-Encoding"), "chunked");

  auto head = call("HEAD", "/pieces");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->body, "");

  auto boom = call("GET", "/boom");
  ASSERT_TRUE(boom.ok()) << boom.error().message();
  EXPECT_EQ(boom->status, 500);

  auto big = call("POST", "/x", std::string(1001, 'z'));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->status, 413);
  auto fits = call("POST", "/x", std::string(1000, 'z'));
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->status, 201);
}

TEST_F(ServerTest, StopEndsStalledConnections) {
  std::optional<Result<http::Response>> got;
  std::thread client([&] { got.emplace(call("GET", "/stall")); });
  std::this_thread::sleep_for(200ms);
  auto t0 = SteadyClock::now();
  server->stop();
  client.join();
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  auto* te = as<http::TransportError>(got->error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), http::TransportError::Kind::Connection) << got->error().message();
  server->stop();  // idempotent
}

TEST(Server, StartFailures) {
  auto port_taken = HttpServer::start({}, [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(port_taken.ok());
  auto again = HttpServer::start({.port = (*port_taken)->port()}, [](const ServerRequest&) { return ServerResponse{}; });
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(HttpServer::start({.cert_file = "/nonexistent/cert.pem"}, [](const ServerRequest&) { return ServerResponse{}; }).ok());
  EXPECT_FALSE(HttpServer::start({.cert_file = "/nonexistent/c.pem", .key_file = "/nonexistent/k.pem"},
                                 [](const ServerRequest&) { return ServerResponse{}; })
                   .ok());
  EXPECT_FALSE(HttpServer::start({.host = "not-an-address"}, [](const ServerRequest&) { return ServerResponse{}; }).ok());
  EXPECT_FALSE(HttpServer::start({}, nullptr).ok());
}

// Connections that never send a request must not keep a real client out:
// at the cap the longest-waiting one is closed to make room.
TEST(Server, IdlePeersMakeRoomAtTheConnectionCap) {
  auto s = HttpServer::start({.threads = 1, .idle_timeout = 120s, .max_connections = 4},
                             [](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto& server = **s;
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(io);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  }
  http::Options o;
  o.timeout = 30s;
  auto r = http::Client(o).send_blocking(Context::background(), {.method = "GET", .url = server.url("/")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // All but the newest few idle peers were closed, long before their time limit.
  EXPECT_GE(count_closed(idle, 16, 30s), 16);
}

// One address cannot take every slot: beyond its share its new connections
// are closed, and another address is still served.
TEST(Server, OneAddressGetsItsShareOnly) {
  auto s = HttpServer::start({.host = "0.0.0.0", .threads = 1, .idle_timeout = 120s, .max_connections = 100,
                              .max_connections_per_address = 3},
                             [](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto port = (**s).port();
  boost::asio::io_context io;
  auto connect_from = [&](const char* source) {
    boost::asio::ip::tcp::socket sock(io);
    sock.open(boost::asio::ip::tcp::v4());
    sock.bind({boost::asio::ip::make_address(source), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return sock;
  };
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_from("127.0.0.1"));
  EXPECT_GE(count_closed(idle, 7, 30s), 7);
  auto other = connect_from("127.0.0.2");
  boost::asio::write(other, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got(12, '\0');
  boost::asio::read(other, boost::asio::buffer(got));
  EXPECT_EQ(got, "HTTP/1.1 200");
}

// Waiting peers are closed to make room over and over, often before their
// connection has even started, while other clients keep being served on
// other threads and workers: every request is answered and the server
// stops cleanly (under a sanitizer this also checks the lifetimes of the
// connections that are closed from outside).
TEST(Server, ClosingIdlePeersWhileOthersAreServed) {
  auto s = HttpServer::start({.host = "0.0.0.0", .threads = 2, .idle_timeout = 120s, .max_connections = 8,
                              .max_connections_per_address = 4, .worker_threads = 2},
                             [](const ServerRequest& req) {
                               ServerResponse r;
                               r.deferred = [target = req.target] { return ServerResponse::text(200, target); };
                               return r;
                             });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto port = (**s).port();
  auto connect_from = [port](boost::asio::io_context& io, const char* source) {
    boost::asio::ip::tcp::socket sock(io);
    sock.open(boost::asio::ip::tcp::v4());
    sock.bind({boost::asio::ip::make_address(source), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return sock;
  };
  std::atomic<bool> flooding{true};
  // Idle peers from two addresses: one beyond its own share, one beyond
  // the whole table.
  auto flood = [&](const char* source) {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 300 && flooding; ++i) {
      idle.push_back(connect_from(io, source));
      if (idle.size() > 64) idle.erase(idle.begin());
    }
  };
  auto a = std::async(std::launch::async, flood, "127.0.0.2");
  auto b = std::async(std::launch::async, flood, "127.0.0.3");
  // Requests on kept-alive connections, so they too sit idle between requests.
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    boost::asio::io_context io;
    auto sock = connect_from(io, "127.0.0.1");
    boost::system::error_code ec;
    for (int k = 0; k < 3 && !ec; ++k) {
      // The body repeats the target, so reading up to it reads the whole response.
      std::string target = "/r" + std::to_string(i) + "-" + std::to_string(k);
      boost::asio::write(sock, boost::asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), ec);
      std::string got;
      if (!ec) boost::asio::read_until(sock, boost::asio::dynamic_buffer(got), target, ec);
      if (!ec && got.starts_with("HTTP/1.1 200")) ++answered;
      // A connection closed to make room while it waited is no fault.
    }
  }
  flooding = false;
  a.get();
  b.get();
  EXPECT_GT(answered, 0);
  (**s).stop();
}

// Deferred work waits for a worker in a bounded queue; the I/O thread stays
// free for other requests, and a full queue is answered at once.
TEST(Server, DeferredWorkQueueIsBounded) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  ServerConfig cfg{.threads = 1, .worker_threads = 1, .max_queued_work = 1};
  cfg.busy_response = ServerResponse::text(503, "busy\n");
  auto s = HttpServer::start(cfg, [&](const ServerRequest& req) {
    if (req.target == "/fast") return ServerResponse::text(200, "fast");
    ServerResponse r;
    r.deferred = [&, open] {
      ++started;
      open.wait();
      return ServerResponse::text(200, "slow");
    };
    return r;
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto& server = **s;
  auto get = [&](const std::string& path) {
    http::Options o;
    o.timeout = 60s;
    return http::Client(o).send_blocking(Context::background(), {.method = "GET", .url = server.url(path)});
  };
  auto first = std::async(std::launch::async, get, "/slow");
  for (int i = 0; i < 2000 && started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 1);
  // One of these two waits in the queue, the other finds it full.
  auto second = std::async(std::launch::async, get, "/slow");
  auto third = std::async(std::launch::async, get, "/slow");
  auto fast = get("/fast");
  ASSERT_TRUE(fast.ok()) << fast.error().message();
  EXPECT_EQ(fast->body, "fast");
  std::future<Result<http::Response>>* refused = nullptr;
  for (int i = 0; i < 3000 && !refused; ++i) {
    if (second.wait_for(10ms) == std::future_status::ready) refused = &second;
    else if (third.wait_for(0ms) == std::future_status::ready) refused = &third;
  }
  ASSERT_NE(refused, nullptr);
  auto busy = refused->get();
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy\n");
  gate.set_value();
  auto& waiting = refused == &second ? third : second;
  for (auto* f : {&first, &waiting}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "slow");
  }
}

}  // namespace
}  // namespace orb::http
