/*
 * Tests the message codec, whose frames are a one-byte type letter, an 8-byte big-endian body
 * length and a JSON body. Golden rows loaded from a text table must match what AppendFrame writes
 * and what ReadMsg decodes when the bytes arrive in small pieces. Other tests check the 10240-byte
 * body limit on both the write and read sides, and run one shared list of broken inputs through
 * both ReadMsg and FrameReader plus DecodeMsg. The rest cover JSON body rules, base64 datagrams
 * and UDP address conversion. ScriptStream hands out its input in fixed-size chunks and records
 * every write and read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "golden_values.hpp"
#include "support/msg_util.hpp"
#include "msg/codec.hpp"
#include "msg/frame_reader.hpp"
#include "msg/udp.hpp"

namespace orb::msg {
namespace {

using msgtest::frame_header;
using msgtest::golden_values;
using msgtest::run;
using msgtest::ScriptStream;

// One row of the golden table: the type name, its frame letter, the declared body length and the
// body text.
struct GoldenFrame {
  std::string name;
  char letter;
  std::int64_t length;
  std::string body;
};

// Each row is name, letter and length, then one separator character dropped by get(), then the
// rest of the line as the body, so a body may contain spaces. A file that fails to open is only a
// non-fatal failure and yields an empty list, which the size assertion in the caller then rejects.
std::vector<GoldenFrame> load_golden() {
  const char* src = std::getenv("ORB_SOURCE_DIR");
  const std::string path = std::string(src ? src : ORB_TEST_SOURCE_DIR) + "/tests/msg/golden/msg_frames.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::vector<GoldenFrame> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    GoldenFrame g;
    std::string letter;
    ls >> g.name >> letter >> g.length;
    ls.get();
    std::getline(ls, g.body);
    g.letter = letter.at(0);
    out.push_back(g);
  }
  return out;
}

TEST(MsgGolden, EveryTypeEncodesAndDecodesToTheTableBytes) {
  auto golden = load_golden();
  auto values = golden_values();
  // The table must have exactly one row per alternative of the Message variant, so adding a type
  // without a golden row fails here.
  ASSERT_EQ(golden.size(), std::variant_size_v<Message>);
  Runtime rt(1);
  for (const auto& g : golden) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(values.count(g.name));
    const Message& want = values[g.name];
    ASSERT_EQ(type_name(want), g.name);
    // Guards against a hand-edited row whose length column no longer matches its body.
    ASSERT_EQ(std::int64_t(g.body.size()), g.length);
    const std::string frame = frame_header(g.letter, g.length) + g.body;

    std::string got;
    ASSERT_FALSE(AppendFrame(got, want));
    EXPECT_EQ(got, frame);

    // Read the golden bytes back through a stream that hands them out in
    // small pieces, as a network connection may.
    run(rt, [&]() -> asio::awaitable<void> {
      // A chunk of 7 is smaller than the 9-byte header, so the reader must assemble the header
      // itself across reads.
      auto s = std::make_shared<ScriptStream>(rt.executor(), frame, 7);
      auto m = co_await ReadMsg(s);
      EXPECT_TRUE(m.ok()) << m.error().message();
      if (m) {
        EXPECT_TRUE(*m == want);
      }
      // ReadMsg must stop exactly at the end of the frame, leaving any following bytes unread.
      EXPECT_EQ(s->consumed(), frame.size());
    });
  }
}

TEST(MsgGolden, EmptyMessagesAreEmptyObjects) {
  // Every key is left out when empty, for every type.
  auto values = golden_values();
  for (auto& [name, v] : values) {
    Message empty = v;
    // Resets whichever alternative is held to its default value; the type is kept, so type_letter
    // still gives that type's letter.
    std::visit([](auto& x) { x = std::decay_t<decltype(x)>{}; }, empty);
    std::string frame;
    ASSERT_FALSE(AppendFrame(frame, empty));
    EXPECT_EQ(frame, frame_header(type_letter(empty), 2) + "{}") << name;
  }
}

TEST(MsgCodec, SmallFramesByteForByte) {
  std::string f;
  ASSERT_FALSE(AppendFrame(f, ReqWorkConn{}));
  // 11 bytes: letter 'r', a length of 2 in eight big-endian bytes, then "{}".
  EXPECT_EQ(f, std::string("r\0\0\0\0\0\0\0\x02{}", 11));

  f.clear();
  // The empty first field is left out; 24 is the length of the timestamp object alone (13 + 10
  // digits + 1).
  ASSERT_FALSE(AppendFrame(f, Ping{"", 1734567890}));
  EXPECT_EQ(f, frame_header('h', 24) + R"({"timestamp":1734567890})");

  // An absent address is omitted; a present one always has all three keys.
  f.clear();
  ASSERT_FALSE(AppendFrame(f, UDPPacket{{}, std::nullopt, UDPAddr{}}));
  // Skips the 9-byte header so that only the JSON body is compared.
  EXPECT_EQ(f.substr(9), R"({"r":{"IP":"","Port":0,"Zone":""}})");
}

TEST(MsgCodec, WriteMsgIsOneWriteCall) {
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto s = std::make_shared<ScriptStream>(rt.executor(), "");
    NewWorkConn w{"run", "key", 42};
    Message p = Pong{"x"};
    EXPECT_FALSE(co_await WriteMsg(s, w));
    EXPECT_FALSE(co_await WriteMsg(s, p));
    // One entry per WriteMsg shows that the header and body went out in a single write.
    EXPECT_EQ(s->writes.size(), 2u);
    if (s->writes.size() == 2) {
      EXPECT_EQ(s->writes[0], frame_header('w', 53) + R"({"run_id":"run","privilege_key":"key","timestamp":42})");
      EXPECT_EQ(s->writes[1], frame_header('4', 13) + R"({"error":"x"})");
    }
  });
}

TEST(MsgCodec, WriterRefusesBodiesTheReaderWouldDrop) {
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto s = std::make_shared<ScriptStream>(rt.executor(), "");
    // {"proxy_name":"..."} is 17 bytes plus the name.
    CloseProxy at_limit{std::string(10240 - 17, 'a')};
    CloseProxy over{std::string(10240 - 16, 'a')};
    EXPECT_FALSE(co_await WriteMsg(s, at_limit));
    Error e = co_await WriteMsg(s, over);
    EXPECT_TRUE(is(e, ErrMaxMsgLength())) << e.message();
    EXPECT_EQ(s->writes.size(), 1u);  // nothing written for the refused one
    if (!s->writes.empty()) {
      // The 9-byte header plus a 10240-byte body.
      EXPECT_EQ(s->writes[0].size(), 9u + 10240u);
    }
  });
  std::string out = "keep";
  // An oversize message returns an error and leaves the output string as it was, without appending
  // a partial frame.
  EXPECT_TRUE(AppendFrame(out, CloseProxy{std::string(20000, 'b')}));
  EXPECT_EQ(out, "keep");
}

// Case for the shared read-failure list; hang_at_end is passed to ScriptStream so that a reader
// that reads past the expected stopping point waits instead of seeing end of stream.
struct ReadCase {
  const char* name;
  std::string input;
  Error want;  // empty: a message is expected (unless json_error)
  bool hang_at_end = false;
  bool json_error = false;
};

std::vector<ReadCase> read_cases() {
  // 15 bytes of prefix plus 2 closing bytes make the 17 that are added to the name.
  const std::string body10240 = R"({"proxy_name":")" + std::string(10240 - 17, 'a') + R"("})";
  EXPECT_EQ(body10240.size(), 10240u);
  // A stream that ends before any length byte gives plain eof; once a length byte has been taken,
  // an early end gives unexpected_eof.
  return {
      // An unknown letter fails before any length byte is read: the stream
      // would otherwise wait for more input forever.
      {"unknown letter", "x", ErrMsgType(), true},
      {"letter zero", std::string(1, '\0'), ErrMsgType(), true},
      {"ends before letter", "", errs::eof()},
      {"ends after letter", "o", errs::eof()},
      {"ends inside length", std::string("o\0\0\0", 4), unexpected_eof()},
      {"length over limit", frame_header('c', 10241), ErrMaxMsgLength(), true},
      {"huge length", frame_header('c', INT64_MAX), ErrMaxMsgLength(), true},
      {"negative length", frame_header('c', -1), ErrMsgLength(), true},
      {"most negative length", frame_header('c', INT64_MIN), ErrMsgLength(), true},
      {"body cut short", frame_header('c', 20) + R"({"proxy_name")", unexpected_eof()},
      {"body at limit", frame_header('c', 10240) + body10240, {}},
      // An empty body is not JSON, even for a message without keys.
      {"zero length body", frame_header('r', 0), Error{}, false, true},
  };
}

TEST(MsgCodec, ReadFailures) {
  Runtime rt(1);
  for (auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    run(rt, [&]() -> asio::awaitable<void> {
      auto s = std::make_shared<ScriptStream>(rt.executor(), c.input, 1 << 20, c.hang_at_end);
      auto m = co_await ReadMsg(s);
      if (c.json_error) {
        EXPECT_FALSE(m.ok());
      } else if (c.want) {
        EXPECT_FALSE(m.ok());
        EXPECT_TRUE(is(m.error(), c.want)) << m.error().message();
        // The message text must match too, not just the error kind checked by is().
        EXPECT_EQ(m.error().message(), c.want.message());
      } else {
        EXPECT_TRUE(m.ok()) << m.error().message();
      }
    });
  }
}

TEST(MsgCodec, FrameReaderFailsAsReadFrameDoes) {
  Runtime rt(1);
  for (auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    run(rt, [&]() -> asio::awaitable<void> {
      auto s = std::make_shared<ScriptStream>(rt.executor(), c.input, 1 << 20, c.hang_at_end);
      FrameReader frames(s);
      auto f = co_await frames.next();
      // The body is decoded only when a frame was read; otherwise the frame error is carried into
      // the Result so that both paths are checked the same way.
      Result<Message> m = f ? DecodeMsg(f->letter, f->body) : Result<Message>(f.error());
      if (c.json_error) {
        EXPECT_FALSE(m.ok());
      } else if (c.want) {
        EXPECT_FALSE(m.ok());
        EXPECT_TRUE(is(m.error(), c.want)) << m.error().message();
      } else {
        EXPECT_TRUE(m.ok()) << m.error().message();
      }
    });
  }
}

TEST(MsgCodec, FrameReaderSplitsFramesWhateverTheReadSizes) {
  // Frames of every size class, from an empty body to the limit, handed out
  // one byte at a time, across header boundaries, and many to a read.
  std::vector<Message> sent = {Ping{}, UDPPacket{{"x"}, std::nullopt, UDPAddr{"198.51.100.1", 53, ""}},
                               CloseProxy{std::string(10240 - 17, 'a')}, ReqWorkConn{},
                               UDPPacket{{std::string(1500, 'd')}, std::nullopt, std::nullopt}};
  std::string input;
  for (const auto& m : sent) ASSERT_FALSE(AppendFrame(input, m));
  Runtime rt(1);
  // 1 byte at a time; 7 and 9 straddle the 9-byte header; 10249 is the header plus the largest
  // allowed body; 1 << 20 puts every frame into one read.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{10249}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    run(rt, [&]() -> asio::awaitable<void> {
      auto s = std::make_shared<ScriptStream>(rt.executor(), input, chunk);
      FrameReader frames(s);
      for (const auto& want : sent) {
        auto f = co_await frames.next();
        EXPECT_TRUE(f.ok()) << f.error().message();
        if (!f) co_return;
        auto m = DecodeMsg(f->letter, f->body);
        EXPECT_TRUE(m.ok());
        if (m) {
          EXPECT_EQ(*m, want);
        }
      }
      auto end = co_await frames.next();
      // After the last whole frame the reader must report plain eof, not an unexpected end.
      EXPECT_TRUE(!end.ok() && is(end.error(), errs::eof()));
    });
  }
}

TEST(MsgCodec, LetterIsOneReadOfOneByte) {
  // The letter is taken with a single one-byte read so a refused frame
  // leaves the rest of the stream untouched.
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto s = std::make_shared<ScriptStream>(rt.executor(), "xyz");
    auto m = co_await ReadMsg(s);
    EXPECT_TRUE(is(m.error(), ErrMsgType()));
    // Exactly one byte consumed in exactly one read: the length bytes "yz" remain for whoever
    // reads next.
    EXPECT_EQ(s->consumed(), 1u);
    EXPECT_EQ(s->reads.load(), 1);
  });
}

TEST(MsgCodec, BodyDecoding) {
  struct Case {
    const char* name;
    char letter;
    std::string body;
    bool ok;
    Message want;
  };
  // "null" decodes to the default value, and 65536 is one past the largest 16-bit port.
  std::vector<Case> cases = {
      {"unknown keys ignored", 'c', R"({"proxy_name":"a","later_key":[1,2]})", true, CloseProxy{"a"}},
      {"keys match ignoring case", '4', R"({"ERROR":"x"})", true, Pong{"x"}},
      {"null body", 'h', "null", true, Ping{}},
      {"malformed JSON", 'c', R"({"proxy_name":)", false, {}},
      {"wrong value type", 'w', R"({"timestamp":"soon"})", false, {}},
      {"port out of range", 's', R"({"src_port":65536})", false, {}},
      {"bad base64", 'u', R"({"c":"@@@@"})", false, {}},
      {"base64 padding inside", 'u', R"({"c":"AA==AAAA"})", false, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMsg(c.letter, c.body);
    // Only the ok flag is compared on failure; the decoded value is checked only when success is
    // expected.
    EXPECT_EQ(m.ok(), c.ok) << m.error().message();
    if (m && c.ok) {
      EXPECT_TRUE(*m == c.want);
    }
  }
}

TEST(MsgCodec, ReadMsgIntoTakesAnyRegisteredLetter) {
  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    const std::string body = R"({"error":"login refused"})";
    auto s = std::make_shared<ScriptStream>(rt.executor(), frame_header('4', std::int64_t(body.size())) + body);
    // A named start value: g++ 12 breaks an aggregate temporary passed by
    // value inside a co_await expression.
    LoginResp start;
    // The frame carries letter '4' while the start value is a LoginResp; the start value's type
    // does not restrict which registered letter is accepted.
    auto resp = co_await ReadMsgInto(s, start);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) co_return;
    EXPECT_EQ(resp->error, "login refused");

    auto bad = std::make_shared<ScriptStream>(rt.executor(), "x", 1 << 20, true);
    Message m = LoginResp{};
    // An unregistered letter still fails with ErrMsgType, even with a start value given.
    auto refused = co_await ReadMsgInto(bad, m);
    EXPECT_TRUE(is(refused.error(), ErrMsgType()));
  });
}

TEST(MsgCodec, Base64Datagrams) {
  // Datagrams travel as standard base64 with padding (the codec itself is
  // tested with the text helpers).
  UDPPacket p;
  p.content.data = std::string("\xfb\xff", 2);
  // Two bytes 0xfb 0xff encode to "+/8=", which uses both the '+' and '/' symbols of the standard
  // alphabet and one '=' pad.
  EXPECT_EQ(json::encode(p), R"({"c":"+/8="})");
  // Empty datagram: the key is left out.
  EXPECT_EQ(json::encode(UDPPacket{}), "{}");
}

TEST(MsgCodec, UDPAddressText) {
  namespace ip = boost::asio::ip;
  struct Case {
    ip::udp::endpoint ep;
    UDPAddr want;
  };
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(1);  // the loopback interface on Linux
  std::vector<Case> cases = {
      {{ip::make_address("127.0.0.1"), 53}, {"127.0.0.1", 53, ""}},
      // Peers write an IPv4-mapped address as plain IPv4.
      {{ip::make_address("::ffff:10.0.0.1"), 9}, {"10.0.0.1", 9, ""}},
      {{ip::make_address("2001:db8::5"), 65535}, {"2001:db8::5", 65535, ""}},
      {{scoped, 7}, {"fe80::1", 7, "lo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUDPAddr(c.ep), c.want) << c.want.IP;
    auto back = FromUDPAddr(c.want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    if (c.want.IP == "10.0.0.1") continue;  // comes back as IPv4, by design
    EXPECT_EQ(*back, c.ep);
  }
  // Each bad address fails one way: an octet over 255, a port above 65535, an unknown zone name
  // and a negative port.
  for (const UDPAddr& bad : {UDPAddr{"300.1.1.1", 1, ""}, UDPAddr{"1.2.3.4", 70000, ""},
                             UDPAddr{"fe80::1", 1, "no-such-interface"}, UDPAddr{"1.2.3.4", -1, ""}})
    EXPECT_FALSE(FromUDPAddr(bad).ok()) << bad.IP << " " << bad.Port << " " << bad.Zone;
}

}  // namespace
}  // namespace orb::msg
