// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The HTTP plugins' serving core over in-memory pipes, and the pure pieces
// of the plugins: the static file root check, the canonical host of the
// misdirected-request check, the proxy credential check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/format.hpp"
#include "core/text.hpp"
#include "plugin/http_plugins.hpp"
#include "plugin/plugin.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"

namespace orb::plugin {
namespace {

namespace fs = std::filesystem;
using test::run;

// Builds a scratch tree under the temp directory, named by the process id so parallel runs do not
// collide. It holds a root with a file and a subfolder, a secret file beside the root, and three
// symlinks: two lead out of the root and one leads back into it.
TEST(StaticFileRoot, RefusesEveryWayOut) {
  auto base = fs::temp_directory_path() / format("orb-http-root-%d", getpid());
  // Clears what an earlier run with the same pid left behind; without it, create_symlink throws
  // because the link already exists.
  fs::remove_all(base);
  fs::create_directories(base / "root/sub");
  std::ofstream(base / "root/a.txt") << "a";
  std::ofstream(base / "root/sub/b.txt") << "b";
  std::ofstream(base / "secret.txt") << "secret";
  fs::create_symlink(base / "secret.txt", base / "root/link-out");
  // dir-out points at base itself, so "/dir-out/secret.txt" reaches the secret through a directory
  // link rather than a file link.
  fs::create_symlink(base, base / "root/dir-out");
  fs::create_symlink(base / "root/a.txt", base / "root/link-in");
  const fs::path root = base / "root";

  struct Case {
    const char* path;
    PathVerdict verdict;
  };
  // Invalid is the verdict for paths refused for their text alone: dot segments, whether written
  // plainly or percent-encoded in either letter case; backslashes, raw or encoded; an encoded
  // slash; a doubled leading slash; an encoded NUL; broken escapes; and a path without a leading
  // slash. "/sub/.." stays inside the root but is still Invalid, so dot segments are refused, not
  // resolved. Outside is for well-formed paths whose symlinks resolve beyond the root.
  const Case cases[] = {
      {"/a.txt", PathVerdict::Ok},
      {"/sub/b.txt", PathVerdict::Ok},
      {"/sub/", PathVerdict::Ok},
      {"/", PathVerdict::Ok},
      {"/link-in", PathVerdict::Ok},
      {"/%61.txt", PathVerdict::Ok},
      {"/../secret.txt", PathVerdict::Invalid},
      {"/sub/../../secret.txt", PathVerdict::Invalid},
      {"/sub/..", PathVerdict::Invalid},
      {"/%2e%2e/secret.txt", PathVerdict::Invalid},
      {"/%2E%2E/secret.txt", PathVerdict::Invalid},
      {"/.%2e/secret.txt", PathVerdict::Invalid},
      {"/sub%2f..%2f..%2fsecret.txt", PathVerdict::Invalid},
      {"/..\\secret.txt", PathVerdict::Invalid},
      {"/%5c..%5csecret.txt", PathVerdict::Invalid},
      {"/sub\\b.txt", PathVerdict::Invalid},
      {"//etc/passwd", PathVerdict::Invalid},
      {"/%2fetc/passwd", PathVerdict::Invalid},
      {"/a.txt%00.png", PathVerdict::Invalid},
      {"/%zz", PathVerdict::Invalid},
      {"/%2", PathVerdict::Invalid},
      {"a.txt", PathVerdict::Invalid},
      {"/link-out", PathVerdict::Outside},
      {"/dir-out/secret.txt", PathVerdict::Outside},
  };
  // Besides the verdict, every Ok result must name a file below the root. lexically_relative gives
  // an empty path, or one starting with "..", when it is not below. For "/" it gives ".", which
  // passes.
  for (const auto& c : cases) {
    auto r = resolve_under_root(root, c.path);
    EXPECT_EQ(r.verdict, c.verdict) << c.path;
    if (r.verdict == PathVerdict::Ok) {
      // The root is canonicalised first, so a temp directory reached through a symlink does not
      // make a good result look outside.
      auto rel = r.file.lexically_relative(fs::canonical(root));
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << c.path << " -> " << r.file;
    }
  }
  // Still reached when an EXPECT fails, because EXPECT_* does not return early.
  fs::remove_all(base);
}

// The cases show each transformation the function makes: letters are lowered, a port is dropped, a
// trailing dot is dropped, and the brackets of an IPv6 literal are removed. Traced:
// "App.Example.:8443" loses ":8443", then the dot, and is lowered to "app.example". Empty input
// gives empty output.
TEST(MisdirectedRequest, CanonicalHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"app.example", "app.example"},   {"APP.EXAMPLE:443", "app.example"}, {"app.example.", "app.example"},
      {"App.Example.:8443", "app.example"}, {"[::1]:443", "::1"},          {"127.0.0.1:80", "127.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHost(c.in), c.out) << c.in;
}

// The rule the cases pin down: the header needs a first word and a second word. The first word is
// not checked as a scheme, so "Bearer" passes. The second word must decode as base64 to exactly
// user, colon, password. A trailing extra colon, a missing colon, bad base64, a single word or no
// header all fail.
TEST(HTTPProxyAuth, TheRuleAsWritten) {
  auto b64 = [](std::string s) { return base64_encode(s); };
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool ok;
  };
  const Case cases[] = {
      {"basic, right pair", "Basic " + b64("alice:s3cret"), true},
      {"another scheme word, right pair", "Bearer " + b64("alice:s3cret"), true},
      {"password with a colon", "Basic " + b64("alice:s3cret:"), false},
      {"wrong password", "Basic " + b64("alice:guess"), false},
      {"wrong user", "Basic " + b64("bob:s3cret"), false},
      {"no colon", "Basic " + b64("alices3cret"), false},
      {"not base64", "Basic !!!", false},
      {"one word only", b64("alice:s3cret"), false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_auth_ok("alice", "s3cret", c.header), c.ok) << c.name;
  // With an empty configured user, the decoded pair that passes is a colon followed by the
  // password.
  EXPECT_TRUE(proxy_auth_ok("", "only-pass", "Basic " + b64(":only-pass")));
}

// One side of an HTTP exchange over a pipe: the server end is served by
// serve_http1 with `handler`, the test talks on the other end.
struct Exchange {
  Runtime rt{2};
  StreamPtr client, server;
  Task serving;
  Exchange(HttpHandler handler, ServeOptions opts = {}) {
    std::tie(client, server) = make_pipe(rt.executor());
    // Serving starts at construction, so a test only writes requests on client and reads answers
    // from it.
    serving = spawn(rt.executor(), Context::background(), serve_http1(server, std::move(handler), opts, false, ""));
  }
  // Closing both ends lets serve_http1 finish, so wait_blocking returns. Joining here also ends
  // the task while rt still exists.
  ~Exchange() {
    client->close();
    server->close();
    serving.wait_blocking();
  }
};

// Reads until the marker appears anywhere in what was read, or until the stream reports an error
// or EOF. Bytes read past the marker are returned with the rest, and a later call does not see
// them again.
asio::awaitable<std::string> read_until(StreamPtr s, std::string_view marker) {
  std::string out;
  char buf[1024];
  while (out.find(marker) == std::string::npos) {
    auto r = co_await s->read_some(asio::buffer(buf));
    // Appending before the error check keeps the data of a final read that arrives together with
    // EOF.
    out.append(buf, r.n);
    if (r.err) break;
  }
  co_return out;
}

TEST(HTTPServe, KeepAliveStreamedBodiesAndLimits) {
  // "/stream" answers with a source and no length. Every other path reads at most 1024 body bytes
  // and echoes method, target and body; the body is shown as "!" when read_whole fails.
  HttpHandler handler = [](HttpRequest req) -> asio::awaitable<HttpResponse> {
    if (req.path() == "/stream") {
      auto left = std::make_shared<int>(3);
      HttpResponse r;
      // Yields "piece3;", then "piece2;", then "piece1;", and then an empty string, which ends the
      // body. left is shared, so the countdown survives across calls. Traced: *left is 3, the
      // format prints 3, then left becomes 2.
      r.source = [left]() -> asio::awaitable<Result<std::string>> {
        if (*left == 0) co_return std::string();
        co_return format("piece%d;", (*left)--);
      };
      co_return r;
    }
    auto body = co_await read_whole(req.body, 1024);
    co_return HttpResponse::text(200, format("%s %s body=%s", req.method, req.target, body ? *body : "!"));
  };
  Exchange ex(handler);
  run(ex.rt, [&]() -> asio::awaitable<void> {
    // Two requests on one connection, the second with a body.
    std::string two = "GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    co_await ex.client->write(asio::buffer(two));
    // One marker covers both answers, since the second answer follows the first on the same
    // connection.
    auto got = co_await read_until(ex.client, "body=abc");
    EXPECT_NE(got.find("GET /one body="), std::string::npos) << got;
    EXPECT_NE(got.find("POST /two body=abc"), std::string::npos) << got;
    // A body of unknown length goes out chunked, and the connection stays.
    std::string s = "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n";
    co_await ex.client->write(asio::buffer(s));
    got = co_await read_until(ex.client, "0\r\n\r\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    // Each piece is 7 bytes, so each chunk size line is "7". The empty fourth piece becomes the
    // closing zero chunk.
    EXPECT_NE(got.find("7\r\npiece3;\r\n7\r\npiece2;\r\n7\r\npiece1;\r\n0\r\n\r\n"), std::string::npos) << got;
    // A request head over the bound gets 400 and the connection ends.
    std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n";
    co_await ex.client->write(asio::buffer(big));
    // read_all reads to the close, so this also checks that the server ends the connection after
    // the 400.
    auto [rest, err] = co_await test::read_all(ex.client);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 400")) << rest.substr(0, 200);
  });
}

// Request bodies reach the handler as they arrive, in either framing; a
// body the handler leaves alone does not spoil the next request, and
// "100 Continue" goes out only once the handler reads.
TEST(HTTPServe, RequestBodiesStream) {
  // Shared with the handler copies held by the server; it is read after run returns.
  auto errors = std::make_shared<std::vector<std::string>>();
  HttpHandler handler = [errors](HttpRequest req) -> asio::awaitable<HttpResponse> {
    if (req.path() == "/ignore") co_return HttpResponse::text(200, "ignored");
    std::size_t pieces = 0, bytes = 0;
    // The loop stops on an empty piece. A failed read records the message and answers 400.
    while (req.body) {
      auto piece = co_await req.body();
      if (!piece) {
        errors->push_back(piece.error().message());
        co_return HttpResponse::text(400, "broken");
      }
      if (piece->empty()) break;
      ++pieces;
      bytes += piece->size();
    }
    // The cases show body_length set only for Content-Length framing; chunked bodies and requests
    // without a body print "none".
    auto len = req.body_length ? std::to_string(*req.body_length) : "none";
    // "pieces>1" shows whether the body reached the handler in several pieces rather than buffered
    // whole.
    co_return HttpResponse::text(200, format("bytes=%d length=%s pieces>1=%t;", bytes, len, pieces > 1));
  };
  Exchange ex(handler);
  run(ex.rt, [&]() -> asio::awaitable<void> {
    std::string big(200 * 1024, 'x');
    struct Case {
      const char* name;
      std::string request;
      std::string answer;
    };
    // The 200 KiB body must arrive in more than one piece. The chunk extension ";ext=1" is
    // skipped, giving 5 + 1 = 6 bytes. The unread 4-byte body must be drained, or the following
    // "no body" request would not parse.
    const Case cases[] = {
        {"announced length", format("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n%s", big.size(), big),
         format("bytes=%d length=%d pieces>1=true;", big.size(), big.size())},
        {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n",
         "bytes=6 length=none pieces>1=true;"},
        {"a body left unread, then the next request", "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd", "ignored"},
        {"no body", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "bytes=0 length=none pieces>1=false;"},
    };
    for (const auto& c : cases) {
      co_await ex.client->write(asio::buffer(c.request));
      auto got = co_await read_until(ex.client, c.answer);
      EXPECT_NE(got.find(c.answer), std::string::npos) << c.name << ": " << got.substr(0, 300);
    }
    // The peer holds the body back until the handler asks for it.
    std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    co_await ex.client->write(asio::buffer(head));
    // The interim answer must be all that arrives before the body is sent, because EXPECT_EQ
    // allows nothing after the blank line.
    auto interim = co_await read_until(ex.client, "\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    co_await ex.client->write(asio::buffer(std::string_view("abc")));
    auto got = co_await read_until(ex.client, "pieces");
    EXPECT_NE(got.find("bytes=3 length=3"), std::string::npos) << got;
    // An upload that breaks off mid-body is an error for the handler, never
    // a short body, and the connection ends.
    std::string cut = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly-part";
    // The head announces 1000 bytes but only 9 follow. Closing the write side and then the stream
    // gives the handler's next body read an EOF error. Waiting on serving shows the connection
    // ends.
    co_await ex.client->write(asio::buffer(cut));
    (void)ex.client->close_write();
    ex.client->close();
    co_await ex.serving.wait();
  });
  // Exactly one error is expected, because every earlier body was complete.
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_NE(errors->front().find("unexpected EOF"), std::string::npos) << errors->front();
}

// The hijack stream must begin with the bytes the server read past the request head: "early-bytes"
// was sent in the same write as the head.
TEST(HTTPServe, HijackGetsTheBytesReadAhead) {
  HttpHandler handler = [](HttpRequest) -> asio::awaitable<HttpResponse> {
    HttpResponse r;
    r.hijack = [](StreamPtr c) -> asio::awaitable<void> {
      std::string_view ok = "HTTP/1.1 200 OK\r\n\r\n";
      co_await c->write(asio::buffer(ok));
      // Echo what follows, the bytes sent with the head included.
      char buf[64];
      // A single read_some must already return "early-bytes", because the test sends nothing after
      // it.
      auto r = co_await c->read_some(asio::buffer(buf));
      co_await c->write(asio::buffer(buf, r.n));
      c->close();
    };
    co_return r;
  };
  Exchange ex(handler);
  run(ex.rt, [&]() -> asio::awaitable<void> {
    std::string s = "CONNECT example:443 HTTP/1.1\r\nHost: example:443\r\n\r\nearly-bytes";
    co_await ex.client->write(asio::buffer(s));
    // read_all returns once the hijack closes the stream.
    auto [got, err] = co_await test::read_all(ex.client);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nearly-bytes");
  });
}

// After one answered request the client leaves. The server must end without calling the handler
// again for the empty remainder.
TEST(HTTPServe, APeerLeavingBetweenRequestsIsNoRequest) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Exchange ex([calls](HttpRequest) -> asio::awaitable<HttpResponse> {
    ++*calls;
    co_return HttpResponse::text(200, "ok");
  });
  run(ex.rt, [&]() -> asio::awaitable<void> {
    std::string one = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    co_await ex.client->write(asio::buffer(one));
    co_await read_until(ex.client, "ok");
    ex.client->close();
    // Returns only after serve_http1 has ended, so the count below is final.
    co_await ex.serving.wait();
  });
  EXPECT_EQ(calls->load(), 1);
}

// The head is never completed within 200 ms. The server closes without writing anything, so
// read_all returns an empty string.
TEST(HTTPServe, HeaderTimeoutClosesAnIdleConnection) {
  ServeOptions opts;
  opts.header_timeout = std::chrono::milliseconds(200);
  Exchange ex([](HttpRequest) -> asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, "ok"); }, opts);
  run(ex.rt, [&]() -> asio::awaitable<void> {
    std::string partial = "GET / HTTP/1.1\r\nHost:";
    co_await ex.client->write(asio::buffer(partial));
    auto [got, err] = co_await test::read_all(ex.client);
    EXPECT_EQ(got, "");
  });
}

}  // namespace
}  // namespace orb::plugin
