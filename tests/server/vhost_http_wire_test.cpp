// Message heads and body framing as the http router reads them: what is
// accepted, what is refused because two readers could disagree on where a
// request ends, and chunked bodies copied through whole.
#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/streams.hpp"
#include "server/vhost_http_wire.hpp"

namespace orb::server {
namespace {

// Refused heads include: HTTP/2.0, a doubled space in the request line, a folded continuation
// line, a space before the colon, a field with no colon, '(' in the method, a NUL in a value, a
// head with no blank line ending it, and Host given twice in different case.
TEST(HttpWire, RequestHeads) {
  struct Case {
    std::string head;
    bool ok;
    std::string method, target, host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.example.com\r\n\r\n", true, "GET", "/", "a.example.com"},
      {"POST /x?y=1 HTTP/1.0\r\nHost:   b  \r\n\r\n", true, "POST", "/x?y=1", "b"},
      {"GET http://c.example.com/p HTTP/1.1\r\n\r\n", true, "GET", "http://c.example.com/p", ""},
      {"CONNECT d.example.com:443 HTTP/1.1\r\nHost: d.example.com:443\r\n\r\n", true, "CONNECT",
       "d.example.com:443", "d.example.com:443"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\n\r\n", false},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 29), false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto h = parse_request_head(c.head);
    ASSERT_EQ(h.ok(), c.ok) << c.head;
    if (!h) continue;
    EXPECT_EQ(h->method, c.method);
    EXPECT_EQ(h->target, c.target);
    // The absolute-form case has no Host field, so value_or yields "". The spaces around "b" are
    // trimmed away.
    EXPECT_EQ(std::string(h->get("host").value_or("")), c.host);
  }
  auto h = parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_TRUE(h.ok());
  // The token is found inside a comma list and regardless of case.
  EXPECT_TRUE(h->has_token("connection", "upgrade"));
  h->set("a", "2");
  // set drops "A: 1", matching it regardless of case, and appends the field with the spelling
  // given, at the end.
  EXPECT_EQ(serialize_request_head(*h), "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\na: 2\r\n\r\n");
}

TEST(HttpWire, BodyFraming) {
  auto req = [](std::string headers) {
    // The parse result is dereferenced unchecked, so every case's headers must form a valid head.
    return request_body(*parse_request_head("POST / HTTP/1.1\r\n" + headers + "\r\n"));
  };
  struct Case {
    std::string headers;
    bool ok;
    BodyFraming framing;
    std::uint64_t length;
  } cases[] = {
      {"", true, BodyFraming::None, 0},
      {"Content-Length: 0\r\n", true, BodyFraming::None, 0},
      {"Content-Length: 12\r\n", true, BodyFraming::Length, 12},
      {"Content-Length: 12\r\nContent-Length: 12\r\n", true, BodyFraming::Length, 12},
      {"Content-Length: 12, 12\r\n", true, BodyFraming::Length, 12},
      {"Transfer-Encoding: Chunked\r\n", true, BodyFraming::Chunked, 0},
      // Readings that differ between peers are refused outright.
      {"Content-Length: 12\r\nContent-Length: 13\r\n", false},
      {"Content-Length: 1, 2\r\n", false},
      {"Content-Length: -1\r\n", false},
      {"Content-Length: 0x10\r\n", false},
      {"Content-Length: 99999999999999999999\r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
  };
  // Repeated equal lengths, or a list of equal values, collapse to one; "Chunked" is matched
  // regardless of case. A second coding before chunked, or identity alone, is refused.
  for (const auto& c : cases) {
    auto b = req(c.headers);
    ASSERT_EQ(b.ok(), c.ok) << c.headers;
    if (!b) continue;
    EXPECT_EQ(b->framing, c.framing) << c.headers;
    EXPECT_EQ(b->length, c.length) << c.headers;
  }

  auto resp = [](std::string status_and_headers, std::string method = "GET") {
    return response_body(*parse_response_head("HTTP/1.1 " + status_and_headers + "\r\n\r\n"), method);
  };
  EXPECT_EQ(resp("200 OK\r\nContent-Length: 5").framing, BodyFraming::Length);
  // For responses, HEAD, 204 and 304 have no body whatever the headers say. "gzip, chunked" is
  // chunked, and a length that cannot be read falls back to UntilClose instead of an error.
  EXPECT_EQ(resp("200 OK\r\nContent-Length: 5", "HEAD").framing, BodyFraming::None);
  EXPECT_EQ(resp("204 No Content").framing, BodyFraming::None);
  EXPECT_EQ(resp("304 Not Modified\r\nContent-Length: 5").framing, BodyFraming::None);
  EXPECT_EQ(resp("200 OK\r\nTransfer-Encoding: gzip, chunked").framing, BodyFraming::Chunked);
  EXPECT_EQ(resp("200 OK").framing, BodyFraming::UntilClose);
  EXPECT_EQ(resp("200 OK\r\nContent-Length: 1, 2").framing, BodyFraming::UntilClose);
}

TEST(HttpWire, ReaderCopiesMessagesWhole) {
  Runtime rt;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [in, feed] = make_pipe(ex);
    auto [out, sink] = make_pipe(ex);
    // Two pipelined requests, the first chunked with a trailer, written in
    // one go so the reader sees them in one buffer.
    const std::string chunked = "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";
    const std::string wire = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
                             "GET /b HTTP/1.1\r\n\r\n";
    co_await feed->write(asio::buffer(wire));
    feed->close();

    // The reader buffers 256 bytes; the failure cases below rely on that bound.
    BufferedReader rd(in, 256);
    auto h1 = co_await rd.read_head();
    EXPECT_TRUE(h1.ok());
    // A falsy Error means success. The copy keeps the chunk extension, the last chunk and the
    // trailer byte for byte.
    EXPECT_FALSE(co_await rd.copy_body(out, Body{BodyFraming::Chunked, 0}));
    // Closing out lets read_all on sink reach end of stream.
    out->close();
    auto [copied, err] = co_await test::read_all(sink);
    EXPECT_EQ(copied, chunked);
    // The second head was already buffered during the first read and comes back as its raw text.
    auto h2 = co_await rd.read_head();
    EXPECT_TRUE(h2.ok());
    if (h2) {
      EXPECT_EQ(*h2, "GET /b HTTP/1.1\r\n\r\n");
    }
    auto h3 = co_await rd.read_head();
    // The feed was closed after both requests, so a third read sees eof.
    EXPECT_TRUE(is(h3.error(), errs::eof()));
  });

  // Bounds and broken framing.
  struct Case {
    std::string what, wire;
    Body body;
  } cases[] = {
      {"head beyond the buffer", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", {}},
      {"bad chunk size", "GET / HTTP/1.1\r\n\r\nzz\r\n", {BodyFraming::Chunked, 0}},
      {"chunk without CRLF", "GET / HTTP/1.1\r\n\r\n2\r\nabcd\r\n", {BodyFraming::Chunked, 0}},
      {"endless chunk line", "GET / HTTP/1.1\r\n\r\n1" + std::string(200, '0'), {BodyFraming::Chunked, 0}},
      {"short body", "GET / HTTP/1.1\r\n\r\nabc", {BodyFraming::Length, 10}},
  };
  for (const auto& c : cases) {
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [in, feed] = make_pipe(ex);
      co_await feed->write(asio::buffer(c.wire));
      feed->close();
      BufferedReader rd(in, 256);
      auto h = co_await rd.read_head();
      // A head that fails keeps its error; only a parsed head goes on to copy_body, whose result
      // replaces e.
      Error e = h.error();
      if (h) e = co_await rd.copy_body(nullptr, c.body);
      EXPECT_TRUE(e) << c.what;
    });
  }
}

}  // namespace
}  // namespace orb::server
