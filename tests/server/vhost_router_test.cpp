// The three routers over loopback, driven by a raw client that sees every
// byte: relaying and rewriting, keep-alive and work-connection reuse, the
// answers the routers give themselves, upgrades and CONNECT joins, bounds,
// and removal that leaves joined connections alone.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "http/server.hpp"
#include "server/tcpmux_router.hpp"
#include "server/vhost_http.hpp"
#include "server/vhost_http_wire.hpp"
#include "server/vhost_https.hpp"
#include "support/run.hpp"
#include "vhost_fixture.hpp"

namespace orb::server {
namespace {

using vhost_test::OpenLog;
using vhost_test::Served;

// Collects what is written to it.
class Collect final : public Stream {
 public:
  explicit Collect(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  // Reading always reports end of stream at once, so a Collect serves only as a sink that
  // copy_body writes a reply body into.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer) override { co_return IoResult{0, errs::eof()}; }
  // Each write is taken whole and never fails, so the copied body ends up in data byte for byte.
  asio::awaitable<IoResult> write(asio::const_buffer b) override {
    data.append(static_cast<const char*>(b.data()), b.size());
    co_return IoResult{b.size(), {}};
  }
  void close() override {}
  std::string data;

 private:
  asio::any_io_executor ex_;
};

// status stays 0 unless a final head was parsed; err carries the first failure of the write, the
// head read, the head parse or the body copy.
struct Reply {
  int status = 0;
  HttpHead head;
  std::string body;
  Error err;
};

// A user's connection that sends raw requests and reads framed replies.
struct RawClient {
  StreamPtr s;
  // Wraps s; bytes it reads past a head stay buffered here, and tests that switch to raw reads
  // fetch them with take_buffered first.
  std::unique_ptr<BufferedReader> rd;

  // Dials the router on loopback and wraps the connection in a 64 KiB buffered reader.
  static asio::awaitable<RawClient> connect(std::uint16_t port) {
    auto c = co_await dial_tcp(Context::background(), "127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    RawClient rc;
    rc.s = *c;
    rc.rd = std::make_unique<BufferedReader>(rc.s, 64 * 1024);
    co_return rc;
  }
  // Writes the whole raw request in one call and then reads one reply; method is handed on so the
  // body framing can depend on the request method.
  asio::awaitable<Reply> send(std::string raw, std::string method = "GET") {
    Reply r;
    auto w = co_await s->write(asio::buffer(raw));
    if (w.err) {
      r.err = w.err;
      co_return r;
    }
    co_return co_await read(method);
  }
  asio::awaitable<Reply> read(std::string method = "GET") {
    Reply r;
    // Skips interim heads: a 100 Continue loops for the next head, while any status of 200 or
    // above, or 101, ends the loop.
    for (;;) {
      auto block = co_await rd->read_head();
      if (!block) {
        r.err = block.error();
        co_return r;
      }
      auto head = parse_response_head(*block);
      if (!head) {
        r.err = head.error();
        co_return r;
      }
      r.head = *head;
      if (head->status >= 200 || head->status == 101) break;
    }
    r.status = r.head.status;
    // After a 101 no body is read, so bytes that follow stay in rd or on the socket for the
    // caller.
    if (r.status == 101) co_return r;
    auto sink = std::make_shared<Collect>(s->get_executor());
    r.err = co_await rd->copy_body(sink, response_body(r.head, method));
    r.body = sink->data;
    co_return r;
  }
};

// The HTTP service answers 200 with a text listing the method and target, then one "name=value"
// line per listed header ("-" when absent) and the body, plus X-From-Service so tests see service
// headers pass through the router.
http::ServerResponse echo_request(const http::ServerRequest& r) {
  std::string text = r.method + " " + r.target + "\n";
  for (const char* h : {"Host", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host", "X-Custom", "Authorization",
                        "Proxy-Authorization", "Expect"}) {
    text += std::string(h) + "=" + r.header(h).value_or("-") + "\n";
  }
  text += "body=" + r.body + "\n";
  auto resp = http::ServerResponse::text(200, text);
  resp.headers.push_back({"X-From-Service", "yes"});
  return resp;
}

// A service that answers any request with 101 and then echoes raw bytes.
asio::awaitable<void> upgrade_service_conn(StreamPtr s) {
  // Answers whatever head arrives with a 101, then echoes every byte until the read fails.
  BufferedReader rd(s, 8192);
  auto head = co_await rd.read_head();
  if (!head) co_return;
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  co_await s->write(asio::buffer(answer));
  // Bytes the reader pulled in past the head must be echoed before the raw loop, or data the
  // client sent right behind the request would be lost.
  auto early = rd.take_buffered();
  if (!early.empty()) co_await s->write(asio::buffer(early));
  char buf[1024];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    // Data is echoed before the error is checked, so a last read that returns bytes together with
    // an error still echoes them.
    if (r.n) co_await s->write(asio::buffer(buf, r.n));
    if (r.err) break;
  }
  s->close();
}

asio::awaitable<void> raw_echo_conn(StreamPtr s) {
  char buf[1024];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    if (r.n) co_await s->write(asio::buffer(buf, r.n));
    if (r.err) break;
  }
  s->close();
}

// Each accepted connection runs in its own coroutine; the loop ends when accept fails, which
// closing the listener in TearDown brings about.
asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, bool upgrade) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    auto ex = (*c)->get_executor();
    spawn(ex, Context::background(), upgrade ? upgrade_service_conn(*c) : raw_echo_conn(*c));
  }
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The HTTP echo service listens on its own port; the two raw listeners bind port 0, so each
    // gets a free port.
    auto srv = http::HttpServer::start({}, echo_request);
    ASSERT_TRUE(srv.ok());
    service = std::move(*srv);
    for (bool upgrade : {true, false}) {
      auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
      ASSERT_TRUE(l.ok());
      (upgrade ? upgrade_listener : echo_listener) = *l;
      spawn(rt.executor(), Context::background(), accept_loop(*l, upgrade));
    }
  }
  void TearDown() override {
    // Closing both listeners makes their accept loops return.
    upgrade_listener->close();
    echo_listener->close();
  }

  // Builds the opener a route uses to reach the service at port; each open is recorded in log,
  // which tests count to check work-connection reuse.
  OpenWorkConn to(std::uint16_t port, std::shared_ptr<OpenLog> log) {
    return vhost_test::pipe_to_service(rt.executor(), port, std::move(log));
  }

  Runtime rt{2};
  std::unique_ptr<http::HttpServer> service;
  std::shared_ptr<TcpListener> upgrade_listener, echo_listener;
};

// Returns the text after "key=" up to the newline, or "?" when absent. Example: for
// "Host=backend.local\n" and key "Host", at is 0 and the newline is at 18, so substr(5, 13) gives
// "backend.local". The first match is taken, and echo_request prints Host before X-Forwarded-Host,
// so "Host" finds its own line.
std::string line_of(const std::string& body, const std::string& key) {
  auto at = body.find(key + "=");
  if (at == std::string::npos) return "?";
  auto end = body.find('\n', at);
  return body.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST_F(RouterTest, HttpRelaysRewritesAndKeepsAlive) {
  auto router = HttpRouter::New();
  auto web = std::make_shared<OpenLog>();
  auto other = std::make_shared<OpenLog>();
  // This route rewrites Host, adds a request header for the service and a response header for the
  // client.
  ASSERT_FALSE(router->Add({.proxy_name = "web",
                            .domains = {"web.example.com"},
                            .host_header_rewrite = "backend.local",
                            .request_headers = {{"X-Custom", "from-route"}},
                            .response_headers = {{"X-Route", "web"}},
                            .open = to(service->port(), web)}));
  ASSERT_FALSE(router->Add({.proxy_name = "other", .domains = {"*.other.example"}, .open = to(service->port(), other)}));
  Served<HttpRouter> served(rt, router);

  test::run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await RawClient::connect(served.port());
    auto r1 = co_await c.send(
        "POST /form HTTP/1.1\r\nHost: Web.Example.com:80\r\nX-Forwarded-For: 10.9.8.7\r\n"
        "Proxy-Authorization: Basic eDp5\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(r1.err) << r1.err.message();
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(line_of(r1.body, "Host"), "backend.local");
    // The client's own value is kept and the peer's loopback address appended after a comma.
    EXPECT_EQ(line_of(r1.body, "X-Forwarded-For"), "10.9.8.7, 127.0.0.1");
    EXPECT_EQ(line_of(r1.body, "X-Real-IP"), "127.0.0.1");
    // The original Host is forwarded as the client sent it, case and port included, while Host
    // itself is rewritten.
    EXPECT_EQ(line_of(r1.body, "X-Forwarded-Host"), "Web.Example.com:80");
    EXPECT_EQ(line_of(r1.body, "X-Custom"), "from-route");
    EXPECT_EQ(line_of(r1.body, "Proxy-Authorization"), "-");
    EXPECT_EQ(line_of(r1.body, "body"), "hello");
    EXPECT_EQ(std::string(r1.head.get("X-Route").value_or("")), "web");
    EXPECT_EQ(std::string(r1.head.get("X-From-Service").value_or("")), "yes");

    // Chunked upload and an absolute-form target on the same connection and
    // the same work connection.
    auto r2 = co_await c.send(
        "PUT http://web.example.com/abs?q=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(r2.status, 200);
    // The absolute-form target reaches the service in origin form, and the chunked pieces "abc"
    // and "de" arrive joined.
    EXPECT_EQ(r2.body.substr(0, r2.body.find('\n')), "PUT /abs?q=1");
    EXPECT_EQ(line_of(r2.body, "body"), "abcde");
    // One open after two requests means both went over the same work connection.
    EXPECT_EQ(web->opens.load(), 1);

    // Another name: another proxy; then back: a fresh work connection.
    auto r3 = co_await c.send("GET /x HTTP/1.1\r\nHost: a.b.other.example\r\n\r\n");
    EXPECT_EQ(r3.status, 200);
    EXPECT_EQ(line_of(r3.body, "Host"), "a.b.other.example");
    EXPECT_EQ(other->opens.load(), 1);

    // Unknown name: the 404 page, and the connection stays usable.
    auto r4 = co_await c.send("GET / HTTP/1.1\r\nHost: nobody.example.com\r\n\r\n");
    // The router answers unknown names itself with its own 404 page.
    EXPECT_EQ(r4.status, 404);
    EXPECT_NE(r4.body.find("404"), std::string::npos);
    // HEAD is passed as the method so no body is expected after the head.
    auto r5 = co_await c.send("HEAD / HTTP/1.1\r\nHost: web.example.com\r\nConnection: close\r\n\r\n", "HEAD");
    EXPECT_EQ(r5.status, 200);
    EXPECT_EQ(std::string(r5.head.get("Connection").value_or("")), "close");
    EXPECT_EQ(web->opens.load(), 2);
    // After the Connection: close reply the router closes the client connection, so the next head
    // read hits end of stream.
    auto r6 = co_await c.rd->read_head();
    EXPECT_TRUE(is(r6.error(), errs::eof()));
  });
  // last is read under mu, which guards the log's record of the most recent open.
  std::lock_guard lock(web->mu);
  EXPECT_EQ(web->last.src_addr, "127.0.0.1");
  EXPECT_NE(web->last.src_port, 0);
  // The open records the client's loopback address and port as source and the router's listening
  // port as destination.
  EXPECT_EQ(web->last.dst_port, served.port());
}

TEST_F(RouterTest, HttpCredentialsUsersAndOwnAnswers) {
  // The 4096-byte head limit makes the case with a 5000-byte header line exceed it and get 431.
  auto router = HttpRouter::New({.max_head_bytes = 4096});
  auto log = std::make_shared<OpenLog>();
  ASSERT_FALSE(router->Add({.proxy_name = "locked",
                            .domains = {"locked.example.com"},
                            .http_user = "alice",
                            .http_pwd = "s3cret",
                            .open = to(service->port(), log)}));
  ASSERT_FALSE(router->Add({.proxy_name = "bob-route",
                            .domains = {"users.example.com"},
                            .route_by_http_user = "bob",
                            .request_headers = {{"X-Custom", "bob"}},
                            .open = to(service->port(), log)}));
  ASSERT_FALSE(router->Add({.proxy_name = "open-route",
                            .domains = {"users.example.com"},
                            .request_headers = {{"X-Custom", "open"}},
                            .open = to(service->port(), log)}));
  // This route's opener always fails, so requests for it get 502 from the router.
  ASSERT_FALSE(router->Add({.proxy_name = "gone", .domains = {"gone.example.com"}, .open = vhost_test::failing_open()}));
  Served<HttpRouter> served(rt, router);

  auto basic = [](std::string up) { return "Authorization: Basic " + base64_encode(up) + "\r\n"; };
  struct Case {
    std::string what, request;
    int status;
    std::string custom;  // X-Custom seen by the service, when it answered
  } cases[] = {
      {"no credentials", "GET / HTTP/1.1\r\nHost: locked.example.com\r\n\r\n", 401, ""},
      {"wrong password", "GET / HTTP/1.1\r\nHost: locked.example.com\r\n" + basic("alice:nope") + "\r\n", 401, ""},
      {"wrong user", "GET / HTTP/1.1\r\nHost: locked.example.com\r\n" + basic("mallory:s3cret") + "\r\n", 401, ""},
      {"right credentials", "GET / HTTP/1.1\r\nHost: locked.example.com\r\n" + basic("alice:s3cret") + "\r\n", 200,
       "-"},
      {"routed by user", "GET / HTTP/1.1\r\nHost: users.example.com\r\n" + basic("bob:any") + "\r\n", 200, "bob"},
      {"other user", "GET / HTTP/1.1\r\nHost: users.example.com\r\n" + basic("carol:any") + "\r\n", 200, "open"},
      {"no user", "GET / HTTP/1.1\r\nHost: users.example.com\r\n\r\n", 200, "open"},
      {"no work connection", "GET / HTTP/1.1\r\nHost: gone.example.com\r\n\r\n", 502, ""},
      {"head too large", "GET / HTTP/1.1\r\nHost: locked.example.com\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       431, ""},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: locked.example.com\r\nContent-Length: 3\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"garbage", "HELLO\r\n\r\n", 400, ""},
  };
  // Every case uses a fresh connection, closed at the end, so an error answer that ends a
  // connection cannot affect the next case.
  for (const auto& c : cases) {
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(served.port());
      auto r = co_await client.send(c.request);
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err.message();
      // Each 401 must carry a WWW-Authenticate challenge.
      if (c.status == 401) {
        EXPECT_TRUE(r.head.get("WWW-Authenticate").has_value()) << c.what;
      }
      // An empty custom marks cases the service is not expected to answer; "-" means it answered
      // but no X-Custom was added.
      if (!c.custom.empty()) {
        EXPECT_EQ(line_of(r.body, "X-Custom"), c.custom) << c.what;
      }
      client.s->close();
    });
  }
}

TEST_F(RouterTest, HttpUpgradeJoinsAndOutlivesRemoval) {
  auto router = HttpRouter::New();
  auto log = std::make_shared<OpenLog>();
  ASSERT_FALSE(router->Add({.proxy_name = "ws", .domains = {"ws.example.com"}, .open = to(upgrade_listener->port(), log)}));
  Served<HttpRouter> served(rt, router);
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await RawClient::connect(served.port());
    auto r = co_await c.send("GET /chat HTTP/1.1\r\nHost: ws.example.com\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    EXPECT_EQ(r.status, 101) << r.err.message();
    // The route is removed after the 101, while the connection is already joined to the upgrade
    // service.
    router->Remove("ws");
    // Joined: bytes flow both ways although the route is gone.
    std::string msg = "ping over the joined connection";
    co_await c.s->write(asio::buffer(msg));
    std::string got(msg.size(), '\0');
    // read_full waits for exactly the message's length, which the upgrade service echoes back.
    auto n = co_await read_full(c.s, asio::buffer(got));
    EXPECT_FALSE(n.err);
    EXPECT_EQ(got, msg);
    // A new connection is no longer routed.
    auto c2 = co_await RawClient::connect(served.port());
    // The same name on a new connection now gets the router's 404.
    auto r2 = co_await c2.send("GET / HTTP/1.1\r\nHost: ws.example.com\r\n\r\n");
    EXPECT_EQ(r2.status, 404);
  });
}

TEST_F(RouterTest, TcpmuxConnect) {
  auto router = TcpmuxRouter::New();
  auto log = std::make_shared<OpenLog>();
  ASSERT_FALSE(router->Add({.proxy_name = "mux", .domains = {"mux.example.com"}, .open = to(echo_listener->port(), log)}));
  ASSERT_FALSE(router->Add({.proxy_name = "mux-locked",
                            .domains = {"locked.example.com"},
                            .http_user = "alice",
                            .http_pwd = "pw",
                            .open = to(echo_listener->port(), log)}));
  ASSERT_FALSE(router->Add({.proxy_name = "mux-pass",
                            .domains = {"pass.example.com"},
                            .pass_through = true,
                            .open = to(echo_listener->port(), log)}));
  Served<TcpmuxRouter> served(rt, router);
  // Credentials for mux-locked go in Proxy-Authorization, as a CONNECT client sends them.
  auto auth = "Proxy-Authorization: Basic " + base64_encode("alice:pw") + "\r\n";
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"joined", "CONNECT mux.example.com:8080 HTTP/1.1\r\nHost: mux.example.com:8080\r\n\r\n", 200},
      {"unknown host", "CONNECT nobody.example.com:80 HTTP/1.1\r\n\r\n", 404},
      {"not CONNECT", "GET / HTTP/1.1\r\nHost: mux.example.com\r\n\r\n", 405},
      {"no credentials", "CONNECT locked.example.com:22 HTTP/1.1\r\n\r\n", 407},
      {"credentials", "CONNECT locked.example.com:22 HTTP/1.1\r\n" + auth + "\r\n", 200},
  };
  for (const auto& c : cases) {
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto client = co_await RawClient::connect(served.port());
      // CONNECT is passed as the method, so the 200 reply is read without a body.
      auto r = co_await client.send(c.request, "CONNECT");
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err.message();
      if (r.status == 200) {
        EXPECT_EQ(r.head.reason, "Connection established");
        std::string msg = "tunnelled bytes";
        co_await client.s->write(asio::buffer(msg));
        std::string got(msg.size(), '\0');
        // The reader may already hold echoed bytes it read past the 200 head; those are taken
        // first and only the rest is read from the socket.
        auto early = client.rd->take_buffered();
        auto n = co_await read_full(client.s, asio::buffer(got.data() + early.size(), got.size() - early.size()));
        EXPECT_FALSE(n.err);
        // Buffered bytes plus the bytes read afterwards must rebuild the message.
        EXPECT_EQ(early + got.substr(early.size()), msg) << c.what;
      }
      client.s->close();
    });
  }
  // Pass-through: the client's side gets the CONNECT itself (here an echo
  // service, so the request comes back), with the credentials removed, and
  // bytes sent right behind the request follow it.
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(served.port());
    // The credentials and the trailing "early" bytes go in one write with the request.
    std::string req = "CONNECT pass.example.com:443 HTTP/1.1\r\n" + auth + "\r\nearly";
    co_await client.s->write(asio::buffer(req));
    // The same request without the Proxy-Authorization line, followed by the early bytes.
    std::string want = "CONNECT pass.example.com:443 HTTP/1.1\r\n\r\nearly";
    std::string got(want.size(), '\0');
    auto n = co_await read_full(client.s, asio::buffer(got));
    EXPECT_FALSE(n.err);
    EXPECT_EQ(got, want);
    client.s->close();
  });
}

TEST_F(RouterTest, HttpsRoutesByServerNameAndReplays) {
  auto router = HttpsRouter::New();
  auto log = std::make_shared<OpenLog>();
  ASSERT_FALSE(router->Add({.proxy_name = "tls", .domains = {"*.tls.example"}, .open = to(echo_listener->port(), log)}));
  Served<HttpsRouter> served(rt, router);
  // A hand-made minimal ClientHello for "a.tls.example", cut in two writes.
  auto hello = [](std::string name) {
    std::string ext;
    // Two bytes, high byte first: u16(0x0303) gives bytes 3 and 3.
    auto u16 = [](std::size_t v) { return std::string{char(v >> 8), char(v & 0xff)}; };
    // One server-name entry: name type 0, then the name's two-byte length, then the name.
    std::string sni_list = std::string(1, '\0') + u16(name.size()) + name;
    // Extension type 0 with its length (the list plus its own two-byte length field), then the
    // list length and the list.
    ext = u16(0) + u16(sni_list.size() + 2) + u16(sni_list.size()) + sni_list;
    // Hello body: two-byte version, 32 bytes of random, an empty session id, a two-byte cipher
    // suite list with one suite, one compression method, then the extensions with their length.
    std::string body = u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) + u16(0x1301) +
                       std::string("\x01\x00", 2) + u16(ext.size()) + ext;
    // Handshake header: type 1, then a three-byte length whose top byte is 0.
    std::string hs = std::string(1, '\1') + std::string(1, '\0') + u16(body.size()) + body;
    // Record header: type 22, version bytes 3 and 1, then the record length.
    return std::string{22, 3, 1} + u16(hs.size()) + hs;
  };
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto client = co_await RawClient::connect(served.port());
    // Mixed case still matches the lower-case wildcard *.tls.example.
    auto h = hello("a.TLS.example");
    // Splitting after 10 bytes leaves the router too little to find the name, so it must wait for
    // the second write.
    co_await client.s->write(asio::buffer(h.data(), 10));
    co_await client.s->write(asio::buffer(h.data() + 10, h.size() - 10));
    co_await client.s->write(asio::buffer(std::string("after")));
    // Expects the hello replayed in full to the echo service and echoed back, then the later
    // "after" bytes.
    std::string got(h.size() + 5, '\0');
    auto n = co_await read_full(client.s, asio::buffer(got));
    EXPECT_FALSE(n.err);
    EXPECT_EQ(got, h + "after");  // replayed whole, then joined
    client.s->close();

    // Unknown name and no TLS at all: closed without a byte.
    for (std::string first : {hello("x.other.example"), std::string("GET / HTTP/1.1\r\n\r\n")}) {
      auto c2 = co_await RawClient::connect(served.port());
      co_await c2.s->write(asio::buffer(first));
      char b;
      auto r = co_await c2.s->read_some(asio::buffer(&b, 1));
      // Zero bytes together with an error is how a closure without data shows on the read.
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err);
    }
  });
  // Only the one routed connection opened a work connection; the rejected ones opened none.
  EXPECT_EQ(log->opens.load(), 1);
}

}  // namespace
}  // namespace orb::server
