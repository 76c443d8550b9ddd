// The HTTPS client against real TLS servers on loopback, with certificates
// made at test time.
#include "http/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "transport/pki.hpp"
#include "http/server.hpp"

namespace orb {
namespace {

namespace fs = std::filesystem;
using http::TransportError;
using Kind = TransportError::Kind;

// Yields the kind only when as<TransportError> finds a TransportError in the error, and nullopt
// otherwise, so comparing a plain error against a Kind fails the expectation and prints the
// message instead of dereferencing null.
std::optional<Kind> kind_of(const Error& e) {
  if (auto* t = as<TransportError>(e)) return t->kind();
  return std::nullopt;
}

// Elapsed steady-clock time since t0, in whole milliseconds; the timeout and cancel tests bound it
// to show a failure arrived long before /stall's 30 s pause would have ended.
std::chrono::milliseconds since(TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
}

// The routes the tests talk to.
http::ServerResponse route(const http::ServerRequest& req) {
  // Matches on the raw target, query included, so "/r/..." and "/size/..." carry their parameters
  // in the path; anything unmatched falls through to the plain 404 "not found" that GetWithExtraCa
  // asks for with "/nope".
  const std::string& t = req.target;
  if (t == "/hello") {
    auto r = http::ServerResponse::text(200, "hello world");
    r.headers.push_back({"X-Test", "yes"});
    return r;
  }
  // The remote address the server saw for this request; two requests on one connection give the
  // same text, and a new connection comes from another source port and gives different text.
  if (t == "/peer") return http::ServerResponse::text(200, req.remote);
  if (t.starts_with("/echo")) {
    // What arrived: method, body, and the headers a test asks about.
    std::string out = req.method + " " + req.body + "|auth=" + req.header("Authorization").value_or("-") +
                      "|ct=" + req.header("Content-Type").value_or("-") + "|x=" + req.header("X-Custom").value_or("-");
    return http::ServerResponse::text(200, out);
  }
  if (t.starts_with("/r/")) {
    // "/r/302?to=LOCATION"
    int code = std::stoi(t.substr(3, 3));
    auto q = t.find("?to=");
    http::ServerResponse r = http::ServerResponse::text(code, "moved");
    r.headers.push_back({"Location", t.substr(q + 4)});
    return r;
  }
  if (t.starts_with("/size/")) {
    // A body of exactly N 'x' bytes built with text(), which MaxBodyBoundary treats as the
    // announced-size case, in contrast to the counted /chunked/ one.
    return http::ServerResponse::text(200, std::string(std::stoul(t.substr(6)), 'x'));
  }
  if (t.starts_with("/chunked/")) {
    // No Content-Length: the size is only known by counting.
    auto n = std::stoul(t.substr(9));
    http::ServerResponse r;
    r.pieces.push_back({0ms, std::string(n / 2, 'y')});
    r.pieces.push_back({10ms, std::string(n - n / 2, 'y')});
    return r;
  }
  if (t == "/stall") {
    // Announces 1000 bytes, sends 10 and then nothing for a long time.
    http::ServerResponse r;
    // Ten bytes come at once against an announced 1000; the other 990 wait 30 s, longer than any
    // limit the tests set, so the exchange ends only through a timeout, deadline or cancellation.
    r.body = std::string(10, 's');
    r.content_length = 1000;
    r.pieces.push_back({std::chrono::milliseconds(30000), std::string(990, 's')});
    return r;
  }
  if (t == "/trickle") {
    // 6 pieces, 250 ms apart: never idle for long, but slow overall.
    http::ServerResponse r;
    // Each of the six 100-byte pieces waits 250 ms before it is sent: 600 bytes over about 1.5 s
    // with never more than 250 ms of silence.
    for (int i = 0; i < 6; ++i) r.pieces.push_back({250ms, std::string(100, 't')});
    return r;
  }
  if (t.starts_with("/page404/")) {
    // An error page of a chosen size, as a mirror without the file answers.
    return http::ServerResponse::text(404, std::string(std::stoul(t.substr(9)), 'p'), "text/html");
  }
  return http::ServerResponse::text(404, "not found");
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orb-http-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Heap-allocated so the static pointer outlives every test; TearDownTestSuite removes the
    // directory and deletes it.
    dir_ = new fs::path(tmpl);
    auto ca = transport::pki::generate_ca();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    auto srv = transport::pki::issue_server(*ca, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    // write_pem reports success as an empty Error, which tests false, hence ASSERT_FALSE.
    ASSERT_FALSE(transport::pki::write_pem(*ca, *dir_ / "ca.pem", *dir_ / "ca.key"));
    ASSERT_FALSE(transport::pki::write_pem(*srv, *dir_ / "srv.pem", *dir_ / "srv.key"));
    auto other = transport::pki::issue_server(*ca, {.dns_names = {"other.example"}});
    ASSERT_TRUE(other.ok());
    ASSERT_FALSE(transport::pki::write_pem(*other, *dir_ / "other.pem", *dir_ / "other.key"));
    auto ca2 = transport::pki::generate_ca({.common_name = "Unrelated CA", .key_type = transport::pki::KeyType::Rsa2048});
    ASSERT_TRUE(ca2.ok());
    ASSERT_FALSE(transport::pki::write_pem(*ca2, *dir_ / "ca2.pem", *dir_ / "ca2.key"));

    auto s = http::HttpServer::start(
        {.cert_file = (*dir_ / "srv.pem").string(), .key_file = (*dir_ / "srv.key").string()}, route);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // release() hands the server over to the raw static pointer, which TearDownTestSuite deletes
    // before the certificate files are removed.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  static http::Options opts() {
    // Each test starts from a copy of these: trust the suite's own CA through extra_ca_file and a
    // 10 s limit; tests then change single fields on their copy.
    http::Options o;
    o.extra_ca_file = (*dir_ / "ca.pem").string();
    o.timeout = 10s;
    return o;
  }
  static std::string url(std::string_view path) { return server_->url(path); }
  static Result<http::Response> get(const http::Options& o, std::string_view path,
                                    Context ctx = Context::background()) {
    // A new Client for every call, so get() never reuses a connection from an earlier call.
    return http::Client(o).send_blocking(ctx, {.url = url(path)});
  }

  static inline fs::path* dir_ = nullptr;
  static inline http::HttpServer* server_ = nullptr;
};

TEST_F(HttpClientTest, GetWithExtraCa) {
  auto r = get(opts(), "/hello");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->header("x-test"), "yes");
  EXPECT_EQ(r->url, url("/hello"));
  // requests counts the exchanges made for this response; 1 means no redirect was followed.
  EXPECT_EQ(r->requests, 1);

  http::Options only = opts();
  // With extra_ca_only the suite CA is the sole trust anchor; the request still succeeds because
  // that CA signed the server's certificate.
  only.extra_ca_only = true;
  auto r2 = get(only, "/hello");
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r2->body, "hello world");

  auto missing = get(opts(), "/nope");
  ASSERT_TRUE(missing.ok()) << "any status is a success at this level";
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "404 Not Found");
}

TEST_F(HttpClientTest, OneClientReusesItsConnection) {
  http::Client c(opts());
  // Both requests go through one client; /peer echoes the source address, so equal bodies mean the
  // second request rode the first connection.
  auto a = c.send_blocking(Context::background(), {.url = url("/peer")});
  auto b = c.send_blocking(Context::background(), {.url = url("/peer")});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body) << "the second request came from another connection";
  // A separate client has its own pool.
  auto other = http::Client(opts()).send_blocking(Context::background(), {.url = url("/peer")});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->body, a->body);
}

TEST_F(HttpClientTest, PostSendsBodyAndHeadersWithoutInventedContentType) {
  auto r = http::Client(opts()).send_blocking(
      Context::background(), {.method = "POST", .url = url("/echo"), .headers = {{"X-Custom", "42"}}, .body = "data"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "POST data|auth=-|ct=-|x=42");
}

TEST_F(HttpClientTest, LineBreaksCannotSmuggleHeadersOrRequests) {
  struct Case {
    std::string method;
    http::Header header;
    const char* want;
  };
  // A CR LF or a bare LF in a value, a space or a colon in a name, and a method holding a whole
  // request line: each must be refused with a message naming the bad part.
  const Case cases[] = {
      {"GET", {"X-A", "v\r\nX-Injected: 1"}, "invalid header field value for \"X-A\""},
      {"GET", {"X-A", "v\nX-Injected: 1"}, "invalid header field value for \"X-A\""},
      {"GET", {"Bad Name", "v"}, "invalid header field name \"Bad Name\""},
      {"GET", {"X-A:", "v"}, "invalid header field name \"X-A:\""},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", {"X-A", "v"}, "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = http::Client(opts()).send_blocking(Context::background(),
                                                {.method = c.method, .url = url("/echo"), .headers = {c.header}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // A tab inside a value is fine.
  auto ok = http::Client(opts()).send_blocking(Context::background(),
                                               {.url = url("/echo"), .headers = {{"X-Custom", "a\tb"}}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The tab reaches the server unchanged, so only line breaks in values are rejected.
  EXPECT_EQ(ok->body, "GET |auth=-|ct=-|x=a\tb");
}

TEST_F(HttpClientTest, CertificateFailures) {
  // Verification cannot be switched off, so each of these must fail.
  struct Case {
    const char* name;
    std::string ca_file;
    std::string server_cert;
  };
  // Each case starts its own server with the named certificate; "system CAs only" clears
  // extra_ca_file, leaving just the system store, which does not hold the suite CA.
  std::vector<Case> cases = {
      {"unknown CA", (*dir_ / "ca2.pem").string(), "srv"},
      {"system CAs only", "", "srv"},
      {"name mismatch", (*dir_ / "ca.pem").string(), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = http::HttpServer::start({.cert_file = (*dir_ / (c.server_cert + ".pem")).string(),
                                     .key_file = (*dir_ / (c.server_cert + ".key")).string()},
                                    route);
    ASSERT_TRUE(s.ok());
    http::Options o = opts();
    o.extra_ca_file = c.ca_file;
    auto r = http::Client(o).send_blocking(Context::background(), {.url = (*s)->url("/hello")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind_of(r.error()), Kind::Certificate) << r.error().message();
    // Errors carry the method spelled "Get" and the quoted URL before the cause.
    EXPECT_TRUE(r.error().message().starts_with("Get \"https://127.0.0.1:")) << r.error().message();
  }
}

TEST_F(HttpClientTest, BadExtraCaFileIsAClearError) {
  http::Options o = opts();
  o.extra_ca_file = (*dir_ / "missing.pem").string();
  auto r = get(o, "/hello");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("missing.pem"), std::string::npos) << r.error().message();
  // srv.key exists but holds only a key, so loading it as a CA file finds no certificate.
  o.extra_ca_file = (*dir_ / "srv.key").string();  // a file, but no certificate in it
  r = get(o, "/hello");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no PEM certificate"), std::string::npos) << r.error().message();
  o.extra_ca_file.clear();
  o.extra_ca_only = true;  // nothing at all to trust is a mistake, not "trust anything"
  r = get(o, "/hello");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no CA certificates to trust"), std::string::npos) << r.error().message();
}

TEST_F(HttpClientTest, ConnectionRefusedAndUnknownHost) {
  // A port that was free a moment ago and has no listener now.
  std::uint16_t port;
  {
    // Binding port 0 lets the OS pick a free port; the acceptor closes when the block ends, so the
    // later connection finds no listener.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  http::Options o = opts();
  o.timeout = 5s;
  auto refused = http::Client(o).send_blocking(Context::background(),
                                               {.method = "POST", .url = "https://127.0.0.1:" + std::to_string(port) + "/p"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind_of(refused.error()), Kind::Connection) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("Post \"https://127.0.0.1:")) << refused.error().message();

  // The .invalid top-level name is reserved and never resolves, giving a DNS failure without
  // relying on any outside host.
  auto dns = http::Client(o).send_blocking(Context::background(), {.url = "https://nonexistent.invalid/x"});
  ASSERT_FALSE(dns.ok());
  EXPECT_EQ(kind_of(dns.error()), Kind::Dns) << dns.error().message();
}

TEST_F(HttpClientTest, WholeExchangeTimeoutEndsAStalledBody) {
  http::Options o = opts();
  // 400 ms for the whole exchange against /stall's 30 s pause: the timeout ends it, and
  // is_canceled stays false because no context was cancelled.
  o.timeout = 400ms;
  auto t0 = SteadyClock::now();
  auto r = get(o, "/stall");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), Kind::Timeout) << r.error().message();
  EXPECT_FALSE(is_canceled(r.error())) << "the client's own limit is not the caller cancelling";
  EXPECT_LT(since(t0), 5s);

  // The context's deadline counts as well, and stays recognisable.
  o.timeout = 0ms;
  // With the client's own limit at 0 ms the 300 ms context deadline is what ends the stall, and
  // is_deadline tells it apart from a plain cancel.
  auto ctx = Context::background().with_timeout(300ms);
  r = get(o, "/stall", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), Kind::Timeout) << r.error().message();
  EXPECT_TRUE(is_deadline(r.error())) << r.error().message();
}

TEST_F(HttpClientTest, IdleTimeoutCountsQuietTimeNotTotalTime) {
  http::Options o = opts();
  o.idle_timeout = 1000ms;
  // 6 pieces 250 ms apart: 1.5 s in all but never 1 s quiet.
  auto ok = get(o, "/trickle");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 600u);

  // A 250 ms idle limit is crossed during /stall's 30 s silence, well before the 5 s bound.
  o.idle_timeout = 250ms;
  auto t0 = SteadyClock::now();
  auto stalled = get(o, "/stall");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(kind_of(stalled.error()), Kind::Timeout) << stalled.error().message();
  EXPECT_LT(since(t0), 5s);
}

TEST_F(HttpClientTest, CancelEndsTransferPromptly) {
  auto ctx = Context::background().with_cancel();
  // The context is copied into the thread; cancelling that copy after 300 ms must end the transfer
  // running under the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto t0 = SteadyClock::now();
  auto r = get(opts(), "/stall", ctx);
  auto took = since(t0);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), Kind::Canceled) << r.error().message();
  EXPECT_TRUE(is_canceled(r.error()));
  EXPECT_LT(took, 2s);

  // An already ended context makes no request at all.
  r = get(opts(), "/hello", ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_of(r.error()), Kind::Canceled);
}

TEST_F(HttpClientTest, SendDoesNotBlockTheCallersExecutor) {
  // One thread runs both the ticker and the fetch; at 20 ms a tick, the roughly 1.5 s /trickle
  // transfer leaves room for far more than 10 ticks only if send does not hold the thread.
  Runtime rt(1);
  std::atomic<int> ticks{0};
  auto ctx = Context::background().with_cancel();
  // A ticker on the same single thread keeps running during the request.
  auto tick = [&]() -> asio::awaitable<void> {
    while (!ctx.done()) {
      // sleep_for returns a truthy error once ctx ends, which stops the ticker after the fetch.
      if (co_await sleep_for(ctx, 20ms)) co_return;
      ++ticks;
    }
  };
  auto ticker = spawn(rt.executor(), ctx, tick());
  std::optional<Result<http::Response>> got;
  auto fetch = [&]() -> asio::awaitable<void> {
    // Named objects: g++ 12 mishandles aggregate temporaries inside co_await.
    http::Client client(opts());
    http::Request req{.url = url("/trickle")};
    auto r = co_await client.send(Context::background(), std::move(req));
    got.emplace(std::move(r));
  };
  auto task = spawn(rt.executor(), Context::background(), fetch());
  // The fetch finishes first, then the ticker is cancelled and awaited, so neither coroutine
  // touches got or ticks after this block.
  task.wait_blocking();
  ctx.cancel();
  ticker.wait_blocking();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message();
  EXPECT_EQ((*got)->body.size(), 600u);
  EXPECT_GE(ticks.load(), 10);
}

TEST_F(HttpClientTest, CancelOfTheAwaitingTaskEndsTheTransfer) {
  Runtime rt(1);
  // Only the spawned task's context is cancellable; the request runs under background, so the
  // cancel must reach the transfer through the awaiting task.
  auto task_ctx = Context::background().with_cancel();
  std::optional<Result<http::Response>> got;
  auto fetch = [&]() -> asio::awaitable<void> {
    // The request's own context never ends; the task's does.
    http::Client client(opts());
    http::Request req{.url = url("/stall")};
    auto r = co_await client.send(Context::background(), std::move(req));
    got.emplace(std::move(r));
  };
  auto task = spawn(rt.executor(), task_ctx, fetch());
  // The 300 ms pause lets the transfer reach /stall's silence before the task is cancelled.
  std::this_thread::sleep_for(300ms);
  auto t0 = SteadyClock::now();
  task_ctx.cancel();
  ASSERT_TRUE(task.wait_blocking_for(3s));
  EXPECT_LT(since(t0), 2s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(kind_of(got->error()), Kind::Canceled) << got->error().message();
}

TEST_F(HttpClientTest, InstantFailuresResumeSafelyOnAnotherRuntimeThread) {
  // A refused connection ends on a pool thread within microseconds; on a
  // two-thread runtime without a strand the awaiting coroutine resumes on
  // the other thread while the initiating one may still be inside `send`.
  // Stop handlers (cancellation slot, context) must be in place before the
  // transfer can finish, or the two threads write them at once (a rare
  // crash under load; ThreadSanitizer reports it every time).
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  // Slots must outlive the runtime's threads, which touch them last.
  std::vector<std::unique_ptr<asio::cancellation_signal>> slots;
  Runtime rt(2);
  http::Options o = opts();
  o.timeout = 5s;
  http::Client client(o);
  const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/p";
  using Promise = std::promise<Result<http::Response>>;
  // Client, URL and promise are taken by value, so the coroutine frame holds its own copies for as
  // long as it is suspended.
  auto attempt = [](http::Client c, std::string u, std::shared_ptr<Promise> p) -> asio::awaitable<void> {
    http::Request req{.url = std::move(u)};
    auto r = co_await c.send(Context::background().with_timeout(20s), std::move(req));
    p->set_value(std::move(r));
  };
  // Two hundred attempts, each awaited before the next, give the rare cross-thread resume many
  // chances to happen.
  for (int i = 0; i < 200; ++i) {
    auto p = std::make_shared<Promise>();
    auto f = p->get_future();
    // A connected slot, as a cancellable caller has; it never fires.
    slots.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(rt.executor(), attempt(client, target, p),
                   asio::bind_cancellation_slot(slots.back()->slot(), [](std::exception_ptr) {}));
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "attempt " << i;
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(kind_of(r.error()), Kind::Connection) << "attempt " << i << ": " << r.error().message();
  }
}

TEST_F(HttpClientTest, TransfersShareABoundedSetOfThreads) {
  // Six transfers at once on a client allowed two: all succeed, and their
  // bodies arrive on no more than two threads.
  Runtime rt(2);
  http::Options o = opts();
  // At most two transfers at once while six are started below.
  o.max_transfers = 2;
  http::Client client(o);
  std::mutex mu;
  std::set<pid_t> threads;
  std::atomic<int> ok{0};
  auto fetch = [&](http::Client c) -> asio::awaitable<void> {
    http::Request req{.url = url("/chunked/200000")};
    http::BodySink sink = [&](std::string_view) {
      std::lock_guard lk(mu);
      // Records the OS thread id of each body chunk; the test expects at most two distinct ids
      // across all six transfers.
      threads.insert(::gettid());
      return Error();
    };
    auto r = co_await c.send(Context::background().with_timeout(20s), std::move(req), std::move(sink));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r) ++ok;
  };
  TaskGroup g;
  // Each coroutine gets its own copy of client, and the test expects the two-transfer bound to
  // hold across all of them.
  for (int i = 0; i < 6; ++i) g.add(spawn(rt.executor(), Context::background(), fetch(client)));
  g.wait_blocking();
  EXPECT_EQ(ok.load(), 6);
  std::lock_guard lk(mu);
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 2u);
}

TEST_F(HttpClientTest, AFullPoolQueuesAndAQueuedTransferEndsAtOnce) {
  Runtime rt(2);
  http::Options o = opts();
  // A 0 ms client limit leaves only contexts to end A, and a single transfer slot makes B and C
  // queue behind it.
  o.timeout = 0ms;
  o.max_transfers = 1;
  http::Client client(o);
  Waiter a_running;
  std::optional<Result<http::Response>> got_a, got_b, got_c;
  // The first transfer holds the only thread: /stall sends a little, then
  // nothing for half a minute.
  auto fetch = [&](Context ctx, std::string path, std::optional<Result<http::Response>>* out) -> asio::awaitable<void> {
    http::Request req{.url = url(path)};
    http::BodySink sink;
    // Only the /stall transfer gets a sink; its first chunk sets a_running, proving A holds the
    // slot before B and C are spawned.
    if (path == "/stall") sink = [&](std::string_view) {
      a_running.set();
      return Error();
    };
    auto r = co_await client.send(ctx, std::move(req), std::move(sink));
    out->emplace(std::move(r));
  };
  auto ctx_a = Context::background().with_cancel();
  auto ctx_b = Context::background().with_cancel();
  auto a = spawn(rt.executor(), Context::background(), fetch(ctx_a, "/stall", &got_a));
  ASSERT_TRUE(a_running.wait_blocking(20s));
  auto b = spawn(rt.executor(), Context::background(), fetch(ctx_b, "/hello", &got_b));
  auto c = spawn(rt.executor(), Context::background(), fetch(Context::background(), "/hello", &got_c));

  // B waits in the queue behind A; ending its context must not wait for A.
  ctx_b.cancel();
  ASSERT_TRUE(b.wait_blocking_for(20s));
  EXPECT_FALSE(a.done()) << "the stalled transfer cannot have ended by itself";
  ASSERT_TRUE(got_b && !got_b->ok());
  EXPECT_EQ(kind_of(got_b->error()), Kind::Canceled) << got_b->error().message();
  // The message uses the queued request's own URL followed by "context canceled".
  EXPECT_TRUE(got_b->error().message().starts_with("Get \"" + url("/hello") + "\": context canceled"))
      << got_b->error().message();
  EXPECT_FALSE(c.done()) << "a full pool queues a transfer, it does not fail it";

  // Once A ends, the queued C gets the thread and succeeds.
  ctx_a.cancel();
  ASSERT_TRUE(a.wait_blocking_for(20s));
  ASSERT_TRUE(c.wait_blocking_for(20s));
  ASSERT_TRUE(got_a && !got_a->ok());
  EXPECT_EQ(kind_of(got_a->error()), Kind::Canceled);
  ASSERT_TRUE(got_c && got_c->ok()) << got_c->error().message();
  EXPECT_EQ((*got_c)->body, "hello world");
}

TEST_F(HttpClientTest, RedirectMethodRules) {
  struct Case {
    int code;
    const char* method;
    const char* want;  // what the final request looked like
  };
  // 301, 302 and 303 turn POST into a bodiless GET that also drops Content-Type; 303 does so for
  // PUT too, while 302 keeps PUT, and 307 and 308 keep method, body and headers.
  const Case cases[] = {
      {301, "POST", "GET |auth=-|ct=-|x=-"},
      {302, "POST", "GET |auth=-|ct=-|x=-"},
      {303, "POST", "GET |auth=-|ct=-|x=-"},
      {303, "PUT", "GET |auth=-|ct=-|x=-"},
      {302, "PUT", "PUT data|auth=-|ct=text/plain|x=-"},
      {307, "POST", "POST data|auth=-|ct=text/plain|x=-"},
      {308, "POST", "POST data|auth=-|ct=text/plain|x=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method);
    std::vector<http::Redirect> seen;
    http::Options o = opts();
    // Accepts every redirect and records what it was shown: status, next URL and the chain of URLs
    // already requested.
    o.redirect_policy = [&](const http::Redirect& r) {
      seen.push_back(r);
      return Error();
    };
    auto first = url("/r/" + std::to_string(c.code) + "?to=/echo");
    auto r = http::Client(o).send_blocking(
        Context::background(),
        {.method = c.method, .url = first, .headers = {{"Content-Type", "text/plain"}}, .body = "data"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->url, url("/echo"));
    EXPECT_EQ(r->requests, 2);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, c.code);
    EXPECT_EQ(seen[0].url, url("/echo"));
    EXPECT_EQ(seen[0].via, std::vector<std::string>{first});
  }
}

TEST_F(HttpClientTest, RedirectChainAndRelativeLocation) {
  std::vector<http::Redirect> seen;
  http::Options o = opts();
  o.redirect_policy = [&](const http::Redirect& r) {
    seen.push_back(r);
    return Error();
  };
  // /r/302 -> /r/307?to=../hello -> "../hello" relative to /r/307 -> /hello
  auto r = http::Client(o).send_blocking(Context::background(), {.url = url("/r/302?to=/r/307?to=../hello")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello world");
  // Two redirects plus the final request make three exchanges.
  EXPECT_EQ(r->requests, 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].url, url("/hello"));
  EXPECT_EQ(seen[1].via.size(), 2u);
}

TEST_F(HttpClientTest, RedirectRefusedByPolicyKeepsItsError) {
  // Static so is() can match this very error after the client wraps it with the method and URL.
  static const Error refused = make_error("redirect not allowed here");
  http::Options o = opts();
  o.redirect_policy = [](const http::Redirect&) { return refused; };
  auto r = http::Client(o).send_blocking(Context::background(), {.url = url("/r/302?to=/hello")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), refused));
  EXPECT_EQ(kind_of(r.error()), Kind::Redirect);
  // The URL in the message is the redirect's target, not the URL first asked for.
  EXPECT_EQ(r.error().message(), "Get \"" + url("/hello") + "\": redirect not allowed here");
}

TEST_F(HttpClientTest, WithoutPolicyTheRedirectIsReturned) {
  // With no policy set, the redirect is not followed: the 302 itself, with its Location and body,
  // is the result.
  auto r = get(opts(), "/r/302?to=/hello");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/hello");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->requests, 1);
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  http::Options o = opts();
  o.redirect_policy = [](const http::Redirect&) { return Error(); };
  auto same = url("/r/307?to=/echo");
  auto r = http::Client(o).send_blocking(Context::background(),
                                         {.url = same, .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "GET |auth=Bearer t|ct=-|x=-");
  // Same server, but named differently: another host as far as the client knows.
  auto other = "https://localhost:" + std::to_string(server_->port()) + "/echo";
  r = http::Client(o).send_blocking(Context::background(),
                                    {.url = url("/r/307?to=" + other), .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "GET |auth=-|ct=-|x=-");
}

TEST_F(HttpClientTest, MaxBodyBoundary) {
  struct Case {
    const char* path;
    bool ok;
  };
  // With and without Content-Length: the announced size is refused up front,
  // the counted one as it arrives.
  const Case cases[] = {
      {"/size/1000", true}, {"/size/1001", false}, {"/chunked/1000", true}, {"/chunked/1001", false},
  };
  http::Options o = opts();
  // Exactly 1000 bytes pass and 1001 fail, whether the size is announced or counted as it arrives.
  o.max_body = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(o, c.path);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body.size(), 1000u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(kind_of(r.error()), Kind::BodyTooLarge) << r.error().message();
      // The status is already known when the body is refused, and the error reports it.
      EXPECT_EQ(as<TransportError>(r.error())->status(), 200) << "the status is known even though the body failed";
    }
  }
}

TEST_F(HttpClientTest, BodySinkGetsEveryByteAndCanAbort) {
  std::string got;
  // With a sink, every byte goes to the sink and the response body stays empty; 3,000,000 bytes
  // arrive as two pieces of 1,500,000.
  auto r = http::Client(opts()).send_blocking(Context::background(), {.url = url("/chunked/3000000")},
                                              [&](std::string_view chunk) {
                                                got.append(chunk);
                                                return Error();
                                              });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, std::string(3000000, 'y'));

  static const Error disk_full = make_error("disk full");
  r = http::Client(opts()).send_blocking(Context::background(), {.url = url("/size/5000")},
                                         [](std::string_view) { return disk_full; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), disk_full));
}

TEST(HttpResolveReference, Cases) {
  struct Case {
    const char* base;
    const char* loc;
    const char* want;
  };
  // Relative paths, parent steps, absolute paths, a bare query, a network-path reference, a full
  // URL with another scheme, and a location with surrounding spaces that are trimmed.
  const Case cases[] = {
      {"https://h/a/b/c", "d", "https://h/a/b/d"},
      {"https://h/a/b/c", "../d", "https://h/a/d"},
      {"https://h/a/b/c", "/x?y=1", "https://h/x?y=1"},
      {"https://h:8443/a?q=1", "?z=2", "https://h:8443/a?z=2"},
      {"https://h/a", "//other:444/p", "https://other:444/p"},
      {"https://h/a", "http://plain/p", "http://plain/p"},
      {"https://h/a/b", "  /trimmed ", "https://h/trimmed"},
  };
  for (const auto& c : cases) {
    auto r = http::resolve_reference(c.base, c.loc);
    ASSERT_TRUE(r.ok()) << c.loc << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.loc;
  }
  // A malformed location and a base that is not a URL both fail.
  EXPECT_FALSE(http::resolve_reference("https://h/a", "http://[bad").ok());
  EXPECT_FALSE(http::resolve_reference("not a url", "/x").ok());
}

// The status hook sees the final response's status before any of its body:
// a refusal ends the exchange there, so an error page is never handed to
// the body sink (and never hashed or stored by a download), whatever its
// size; redirects it is not asked about.
TEST_F(HttpClientTest, HeadCheckJudgesTheFinalStatusBeforeTheBody) {
  static const Error refused = make_error("status refused");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want_seen;  // what the hook was shown, in order
    bool want_refused;
    std::size_t want_body;  // bytes handed to the sink
  } cases[] = {
      {"success", "/size/30000", {"200 OK"}, false, 30000},
      {"small error page", "/page404/214", {"404 Not Found"}, true, 0},
      {"error page over the body bound", "/page404/70000", {"404 Not Found"}, true, 0},
      {"redirect to an error page", "/r/302?to=/page404/10", {"404 Not Found"}, true, 0},
      {"redirect to success", "/r/307?to=/size/10", {"200 OK"}, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Options o = opts();
    // The 70000-byte error page is over this 64 KiB bound, yet it must fail as refused, not as too
    // large, because its status is judged first.
    o.max_body = 64 * 1024;  // the status is judged before the size
    o.redirect_policy = [](const http::Redirect&) { return Error(); };
    std::vector<std::string> seen;
    std::size_t sunk = 0;
    http::Request req{.url = url(c.path)};
    // Records the status text of every response shown and refuses any status but 200; the 302 in
    // the redirect cases is never shown to it.
    req.head_check = [&](int status, const std::string& text, const std::vector<http::Header>&) -> Error {
      seen.push_back(text);
      return status == 200 ? Error() : refused;
    };
    auto r = http::Client(o).send_blocking(Context::background(), req, [&](std::string_view chunk) -> Error {
      sunk += chunk.size();
      return {};
    });
    EXPECT_EQ(seen, c.want_seen);
    EXPECT_EQ(sunk, c.want_body);
    if (c.want_refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), refused)) << r.error().message();
      EXPECT_EQ(r.error().message().find("too large"), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, 200);
    }
  }
}

}  // namespace
}  // namespace orb
