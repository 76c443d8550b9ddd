// WebSocket framing as pure functions, and the stream between our client
// and our server or a scripted peer on in-memory pipes: data of any frame
// type, control frames, the handshake's refusals and the bounded close.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "support/streams.hpp"
#include "transport/http_head.hpp"
#include "transport/websocket.hpp"
#include "transport/websocket_frame.hpp"

namespace orb::transport {
namespace {

using test::run;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WebSocketFrame, HeaderRoundTrip) {
  for (std::uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 40}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(testing::Message() << len << (masked ? " masked" : ""));
      ws::FrameHeader h{.fin = len != 125, .opcode = ws::kBinary, .masked = masked, .length = len, .mask = {1, 2, 3, 4}};
      std::uint8_t buf[ws::kMaxHeader];
      auto n = ws::write_header(buf, h);
      EXPECT_EQ(n, (len < 126 ? 2u : len <= 65535 ? 4u : 10u) + (masked ? 4u : 0u));
      // Every shorter prefix asks for more bytes.
      for (std::size_t k = 0; k < n; ++k) {
        auto p = ws::parse_header({buf, k}, masked);
        ASSERT_TRUE(p.ok());
        EXPECT_FALSE(p->has_value()) << k;
      }
      auto p = ws::parse_header({buf, n}, masked);
      ASSERT_TRUE(p.ok() && p->has_value());
      EXPECT_EQ((*p)->length, len);
      EXPECT_EQ((*p)->fin, h.fin);
      EXPECT_EQ((*p)->size, n);
      if (masked) {
        EXPECT_EQ((*p)->mask, h.mask);
      }
    }
  }
}

TEST(WebSocketFrame, ProtocolErrors) {
  struct Case {
    std::string name;
    std::string wire;
    bool want_masked;
    std::string err;
  };
  const Case cases[] = {
      {"reserved bit", std::string("\xc2\x00", 2), false, "websocket: reserved bits set in frame"},
      {"unknown opcode", std::string("\x83\x00", 2), false, "websocket: unknown opcode 3"},
      {"fragmented ping", std::string("\x09\x00", 2), false, "websocket: fragmented or oversized control frame"},
      {"long close", std::string("\x88\x7e\x00\x80", 4), false, "websocket: fragmented or oversized control frame"},
      {"length top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10), false, "websocket: frame length out of range"},
      {"unmasked from client", std::string("\x82\x00", 2), true, "websocket: unmasked frame from client"},
      {"masked from server", "\x82\x80\x01\x02\x03\x04", false, "websocket: masked frame from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes(c.wire);
    auto p = ws::parse_header(b, c.want_masked);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.err);
  }
}

TEST(WebSocketFrame, MaskInPiecesMatchesWhole) {
  auto data = bytes(test::pseudo_random_bytes(1000, 3));
  std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  auto whole = data;
  ws::apply_mask(whole.data(), whole.size(), key, 0);
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], data[i] ^ key[i % 4]) << i;
  auto pieces = data;
  for (std::size_t at = 0, step = 1; at < pieces.size(); at += step, step = step * 3 % 17 + 1) {
    auto n = std::min(step, pieces.size() - at);
    ws::apply_mask(pieces.data() + at, n, key, at);
  }
  EXPECT_EQ(pieces, whole);
  std::vector<std::uint8_t> copied(data.size());
  ws::mask_copy(copied.data(), data.data(), data.size(), key);
  EXPECT_EQ(copied, whole);
}

TEST(WebSocket, OurClientToOurServerBothWays) {
  Runtime rt(2);
  auto [a, b] = make_pipe(rt.executor(), 256 * 1024);
  auto data = test::pseudo_random_bytes(3 * 1024 * 1024 + 17, 9);
  run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
    auto server_task = spawn(rt.executor(), Context::background(), [](StreamPtr s) -> asio::awaitable<void> {
      auto ws = co_await websocket_server(Context::background(), s);
      EXPECT_TRUE(ws.ok()) << ws.error().message();
      if (!ws.ok()) co_return;
      auto r = co_await copy(*ws, *ws);  // echo until the client's close
      EXPECT_FALSE(r.err) << r.err.message();
      (*ws)->close();
    }(b));
    auto c = co_await websocket_client(Context::background(), a, "127.0.0.1:7000");
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) co_return;
    auto cs = *c;
    auto writer = spawn(rt.executor(), Context::background(), [](StreamPtr s, const std::string* d) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < d->size(); i += 100000) {
        auto w = co_await s->write(asio::buffer(d->data() + i, std::min<std::size_t>(100000, d->size() - i)));
        EXPECT_FALSE(w.err);
      }
    }(cs, &data));
    std::string got(data.size(), '\0');
    auto r = co_await read_full(cs, asio::buffer(got));
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(got == data);
    co_await writer.wait();
    cs->close();
    co_await server_task.wait();
  });
}

// A scripted server: reads the upgrade request, answers it, and sends
// `after` in the same write as the 101.
asio::awaitable<HttpHead> script_upgrade(StreamPtr s, std::string after, std::string status = "101 Switching Protocols",
                                         bool good_accept = true) {
  auto r = co_await read_request_head(s);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) co_return HttpHead{};
  auto key = std::string(r->head.field("Sec-WebSocket-Key").value_or(""));
  std::string resp = "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                     (good_accept ? websocket_accept_key(key) : websocket_accept_key("other")) + "\r\n\r\n" + after;
  co_await s->write(asio::buffer(resp));
  co_return r->head;
}

std::string frame(std::uint8_t opcode, std::string payload, bool fin = true) {
  ws::FrameHeader h{.fin = fin, .opcode = opcode, .length = payload.size()};
  std::uint8_t buf[ws::kMaxHeader];
  auto n = ws::write_header(buf, h);
  return std::string(reinterpret_cast<char*>(buf), n) + payload;
}

// Reads one masked frame from the client and unmasks it.
asio::awaitable<std::pair<std::uint8_t, std::string>> read_client_frame(StreamPtr s) {
  std::uint8_t hb[ws::kMaxHeader];
  std::size_t have = 0;
  for (;;) {
    auto p = ws::parse_header({hb, have}, true);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) co_return std::pair{std::uint8_t{0xff}, std::string()};
    if (*p) {
      std::string payload((*p)->length, '\0');
      co_await read_full(s, asio::buffer(payload));
      ws::apply_mask(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size(), (*p)->mask, 0);
      co_return std::pair{(*p)->opcode, payload};
    }
    auto r = co_await read_full(s, asio::buffer(hb + have, 1));
    if (r.err) co_return std::pair{std::uint8_t{0xff}, std::string()};
    ++have;
  }
}

TEST(WebSocket, ClientReadsAnyDataFrameAnswersPingAndClose) {
  Runtime rt(2);
  auto [a, b] = make_pipe(rt.executor());
  run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
    // Not UTF-8 in a text frame; a binary message in two fragments with a
    // ping between them; an empty frame; then the server closes (1001).
    std::string frames = frame(ws::kText, "\xff\xfe\x80 text") + frame(ws::kBinary, "ab", false) + frame(ws::kPing, "p1") +
                         frame(ws::kContinuation, "cd") + frame(ws::kBinary, "");
    auto server = spawn(rt.executor(), Context::background(), [](StreamPtr s, std::string frames) -> asio::awaitable<void> {
      auto head = co_await script_upgrade(s, frames);
      EXPECT_EQ(head.target, "/~!qrx");
      EXPECT_EQ(head.field("Host").value_or(""), "example.net:443");
      EXPECT_EQ(head.field("Origin").value_or(""), "http://example.net:443");
      EXPECT_EQ(head.field("Sec-WebSocket-Version").value_or(""), "13");
      auto [op, payload] = co_await read_client_frame(s);
      EXPECT_EQ(op, ws::kPong);
      EXPECT_EQ(payload, "p1");
      auto close = frame(ws::kClose, "\x03\xe9" "going away");
      co_await s->write(asio::buffer(close));
      auto [op2, payload2] = co_await read_client_frame(s);
      EXPECT_EQ(op2, ws::kClose);
      EXPECT_EQ(payload2, "\x03\xe9");  // the peer's code echoed
      s->close();
    }(b, frames));
    auto c = co_await websocket_client(Context::background(), a, "example.net:443");
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) co_return;
    auto [got, err] = co_await test::read_all(*c);
    EXPECT_EQ(got, "\xff\xfe\x80 textabcd");
    EXPECT_FALSE(err) << err.message();  // the close ends reading with EOF
    co_await server.wait();
    (*c)->close();
  });
}

TEST(WebSocket, HandshakeRefusals) {
  struct Case {
    std::string name;
    std::string request;  // raw request to our server; empty: our client to a scripted server
    std::string status;
    bool good_accept;
    std::string err;
    std::string reply_start;
  };
  const Case cases[] = {
      {"other path", "GET /other HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "", true, "websocket: request for path \"/other\"", "HTTP/1.1 404 Not Found"},
      {"no upgrade", "GET /~!qrx HTTP/1.1\r\nHost: h\r\n\r\n", "", true, "websocket: not a valid upgrade request",
       "HTTP/1.1 400 Bad Request"},
      {"old version", "GET /~!qrx HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "", true, "websocket: not a valid upgrade request", "HTTP/1.1 400 Bad Request"},
      {"server says 403", "", "403 Forbidden", true, "websocket: bad handshake, status 403"},
      {"wrong accept", "", "101 Switching Protocols", false, "websocket: bad handshake, wrong Sec-WebSocket-Accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto [a, b] = make_pipe(rt.executor());
    run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
      if (!c.request.empty()) {
        co_await a->write(asio::buffer(c.request));
        auto r = co_await websocket_server(Context::background(), b);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
        b->close();
        auto [reply, err] = co_await test::read_all(a);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        co_return;
      }
      auto server = spawn(rt.executor(), Context::background(),
                          [](StreamPtr s, std::string status, bool good) -> asio::awaitable<void> {
                            co_await script_upgrade(s, "", status, good);
                          }(b, c.status, c.good_accept));
      auto r = co_await websocket_client(Context::background(), a, "h:1");
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), c.err);
      }
      co_await server.wait();
    });
  }
}

TEST(WebSocket, CloseIsBoundedWhenThePeerNeverAnswers) {
  Runtime rt(2);
  auto [a, b] = make_pipe(rt.executor());
  auto counted = std::make_shared<test::CountingClose>(a);
  std::shared_ptr<Stream> c;
  run(rt, [&, b = b]() -> asio::awaitable<void> {
    auto server = spawn(rt.executor(), Context::background(), [](StreamPtr s) -> asio::awaitable<void> {
      co_await script_upgrade(s, "");
    }(b));
    auto r = co_await websocket_client(Context::background(), counted, "h:1", {.close_timeout = 300ms});
    EXPECT_TRUE(r.ok());
    if (r.ok()) c = *r;
    co_await server.wait();
  });
  ASSERT_TRUE(c);
  c->close();
  c->close();  // idempotent
  // The close frame goes out; no answer comes; the bound closes the inner stream.
  run(rt, [&, b = b]() -> asio::awaitable<void> {
    auto [op, payload] = co_await read_client_frame(b);
    EXPECT_EQ(op, ws::kClose);
    EXPECT_EQ(payload, "\x03\xe8");
  });
  auto until = SteadyClock::now() + 30s;
  while (counted->closes == 0 && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(counted->closes, 1);
  run(rt, [&]() -> asio::awaitable<void> {
    char x;
    auto r = co_await c->read_some(asio::buffer(&x, 1));
    EXPECT_TRUE(is(r.err, errs::closed()));
    auto w = co_await c->write(asio::buffer("x", 1));
    EXPECT_TRUE(is(w.err, errs::closed()));
  });
}

}  // namespace
}  // namespace orb::transport
