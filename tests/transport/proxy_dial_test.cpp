// The proxy steps against scripted proxies on in-memory pipes: what goes on
// the wire, the exact failure texts, and that bytes following a reply reach
// the caller. Also the proxy URL rules and the NTLM messages against the
// published NTLMv2 values.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "support/streams.hpp"
#include "transport/http_head.hpp"
#include "transport/ntlm.hpp"
#include "transport/proxy_dial.hpp"

namespace orb::transport {
namespace {

using test::run;

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(ProxyURL, Parse) {
  struct Case {
    std::string text;
    std::string err;  // parse error
    std::string type, addr, user, password;
    bool auth = false;
    std::string type_err;  // check_proxy_type
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "", "http", "127.0.0.1:3128"},
      {"socks5://bob:pw@[::1]:1080", "", "socks5", "[::1]:1080", "bob", "pw", true},
      {"ntlm://CORP%5Calice:p%40ss%3Aword@proxy:8080", "", "ntlm", "proxy:8080", "CORP\\alice", "p@ss:word", true},
      {"http://onlyuser@h:1", "", "http", "h:1", "onlyuser", "", true},
      {"https://h:443", "", "https", "h:443", "", "", false, "ProxyType must be http or socks5 or ntlm, not [https]"},
      {"not a url", "fail to parse proxy url"},
      {"http://", "fail to parse proxy url"},
      {"127.0.0.1:3128", "fail to parse proxy url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_proxy_url(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    auto& p = **r;
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.addr, c.addr);
    EXPECT_EQ(p.has_auth, c.auth);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(check_proxy_type(p).message(), c.type_err);
  }
  auto none = parse_proxy_url("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(ProxyURL, DefaultFromEnvironment) {
  ::setenv("http_proxy", "http://10.0.0.1:3128", 1);
  EXPECT_EQ(default_proxy_url(), "http://10.0.0.1:3128");
  ::unsetenv("http_proxy");
  EXPECT_EQ(default_proxy_url(), "");
}

// A scripted HTTP proxy: reads one request head, answers `reply` in one
// write (so the reply and what follows it arrive together).
asio::awaitable<HttpHead> answer_http(StreamPtr s, std::string reply) {
  auto r = co_await read_request_head(s);
  EXPECT_TRUE(r.ok());
  co_await s->write(asio::buffer(reply));
  co_return r.ok() ? r->head : HttpHead{};
}

TEST(HttpConnect, RequestRepliesAndTrailingBytes) {
  struct Case {
    std::string name;
    bool auth;
    std::string reply;
    std::string err;
    std::string tail;  // bytes the caller must read after the handshake
  };
  const Case cases[] = {
      {"plain 200, server speaks first", false, "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-hello", "",
       "SSH-2.0-hello"},
      {"200 with a stray content length", true, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "", "abcde"},
      {"407", false, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "DialTcpByHttpProxy error, StatusCode [407]"},
      {"502", true, "HTTP/1.1 502 Bad Gateway\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [502]"},
      {"garbage", false, "SSH-2.0-not-http\r\n\r\n", "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto [a, b] = make_pipe(rt.executor());
    run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
      ProxyURL p{"http", "proxy:3128", c.auth, "us:er", "p@ss"};
      HttpHead seen_;
      auto fake = spawn(rt.executor(), Context::background(), [](StreamPtr s, std::string reply, HttpHead* out) -> asio::awaitable<void> {
        *out = co_await answer_http(s, reply);
      }(b, c.reply, &seen_));
      auto r = co_await http_connect(Context::background(), a, "[::1]:7000", p);
      co_await fake.wait();
      EXPECT_EQ(seen_.method, "CONNECT");
      EXPECT_EQ(seen_.target, "[::1]:7000");
      EXPECT_EQ(seen_.field("Host").value_or(""), "[::1]:7000");
      EXPECT_EQ(seen_.field("User-Agent").value_or(""), "Mozilla/5.0");
      EXPECT_EQ(seen_.field("Proxy-Authorization").value_or(""), c.auth ? "Basic " + base64_encode("us:er:p@ss") : "");
      if (!c.err.empty()) {
        EXPECT_FALSE(r.ok());
        if (r.ok()) co_return;
        EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
        co_return;
      }
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (!r.ok()) co_return;
      b->close();
      auto [got, err] = co_await test::read_all(*r);
      EXPECT_EQ(got, c.tail);
    });
  }
}

// A scripted SOCKS5 proxy: checks the client's bytes and sends its own.
asio::awaitable<void> socks5_steps(StreamPtr s, std::string expect_greeting, std::string choice, std::string expect_login,
                                    std::string login_reply, std::string expect_request, std::string reply) {
  auto expect = [&](std::string want) -> asio::awaitable<bool> {
    std::string got(want.size(), '\0');
    auto r = co_await read_full(s, asio::buffer(got));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(hex(got), hex(want));
    co_return !r.err && got == want;
  };
  if (!co_await expect(expect_greeting)) co_return;
  co_await s->write(asio::buffer(choice));
  if (!expect_login.empty()) {
    if (!co_await expect(expect_login)) co_return;
    co_await s->write(asio::buffer(login_reply));
    if (login_reply[1] != 0) co_return;
  }
  if (expect_request.empty()) co_return;
  if (!co_await expect(expect_request)) co_return;
  co_await s->write(asio::buffer(reply));
}

// Runs the script, then ends the proxy's side as a real proxy would.
asio::awaitable<void> socks5_script(StreamPtr s, std::string greeting, std::string choice, std::string login,
                                    std::string login_reply, std::string request, std::string reply) {
  co_await socks5_steps(s, greeting, choice, login, login_reply, request, reply);
  s->close();
}

TEST(Socks5, RepliesTable) {
  const std::string none_greeting("\x05\x01\x00", 3), auth_greeting("\x05\x02\x00\x02", 4);
  const std::string login = std::string("\x01\x03" "bob" "\x02" "pw", 8);
  const std::string req_v4("\x05\x01\x00\x01\x7f\x00\x00\x01\x1b\x58", 10);
  const std::string req_name = std::string("\x05\x01\x00\x03\x09", 5) + "localhost" + std::string("\x1b\x58", 2);
  const std::string ok_v4("\x05\x00\x00\x01\x0a\x00\x00\x01\x04\x38", 10);
  const std::string ok_name = std::string("\x05\x00\x00\x03\x04", 5) + "prox" + std::string("\x04\x38", 2);
  auto fail = [](char code) { return std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8); };
  struct Case {
    std::string name;
    bool auth;
    std::string target;
    std::string choice, login_reply, reply;
    std::string err;
  };
  const Case cases[] = {
      {"no auth, IPv4 reply, target speaks first", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", ok_v4 + "HELLO", ""},
      {"user and password, name reply", true, "localhost:7000", std::string("\x05\x02", 2), std::string("\x01\x00", 2),
       ok_name + "HELLO", ""},
      {"login refused", true, "localhost:7000", std::string("\x05\x02", 2), std::string("\x01\x01", 2), "",
       "socks5: user name or password rejected"},
      {"no acceptable method", false, "127.0.0.1:7000", std::string("\x05\xff", 2), "", "",
       "socks5: no acceptable authentication method"},
      {"general failure", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(1), "socks5: general SOCKS server failure"},
      {"not allowed", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(2), "socks5: connection not allowed by ruleset"},
      {"network unreachable", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(3), "socks5: network unreachable"},
      {"host unreachable", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(4), "socks5: host unreachable"},
      {"refused", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(5), "socks5: connection refused"},
      {"ttl", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(6), "socks5: TTL expired"},
      {"command", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(7), "socks5: command not supported"},
      {"address type", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(8), "socks5: address type not supported"},
      {"unknown code", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", fail(0x42), "socks5: unknown reply code 66"},
      {"reply cut short", false, "127.0.0.1:7000", std::string("\x05\x00", 2), "", std::string("\x05\x00\x00\x01\x0a", 5),
       "socks5: reading reply: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto [a, b] = make_pipe(rt.executor());
    run(rt, [&, a = a, b = b]() -> asio::awaitable<void> {
      bool by_name = c.target.starts_with("localhost");
      bool gets_request = c.choice[1] != '\xff' && (c.login_reply.empty() || c.login_reply[1] == 0);
      auto fake = spawn(rt.executor(), Context::background(),
                        socks5_script(b, c.auth ? auth_greeting : none_greeting, c.choice, c.auth ? login : "",
                                      c.login_reply, gets_request ? (by_name ? req_name : req_v4) : "", c.reply));
      ProxyURL p{"socks5", "proxy:1080", c.auth, "bob", "pw"};
      auto r = co_await socks5_connect(Context::background(), a, c.target, p);
      co_await fake.wait();
      b->close();
      if (!c.err.empty()) {
        EXPECT_FALSE(r.ok());
        if (r.ok()) co_return;
        EXPECT_EQ(r.error().message(), c.err);
        co_return;
      }
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (!r.ok()) co_return;
      auto [got, err] = co_await test::read_all(*r);
      EXPECT_EQ(got, "HELLO");
    });
  }
}

// MS-NLMP 4.2.4: user "User", domain "Domain", password "Password".
TEST(Ntlm, PublishedV2Values) {
  std::array<std::uint8_t, 8> sc{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::array<std::uint8_t, 8> cc{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  auto info = unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  auto r = ntlm::compute_v2("User", "Domain", "Password", sc, cc, 0, info);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(hex(r->nt_owf), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_EQ(hex(r->nt_proof), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(r->lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(r->session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  EXPECT_EQ(hex(r->nt_response.substr(16, 28)), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  // MD4 of the UTF-16LE password: the NT hash of the same section.
  auto nt = ntlm::md4(ntlm::utf16le("Password"));
  ASSERT_TRUE(nt.ok());
  EXPECT_EQ(hex(*nt), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(Ntlm, MessagesAndChallengeBounds) {
  EXPECT_EQ(ntlm::split_user("CORP\\alice"), (std::pair<std::string, std::string>{"CORP", "alice"}));
  EXPECT_EQ(ntlm::split_user("alice"), (std::pair<std::string, std::string>{"", "alice"}));

  auto neg = ntlm::negotiate_message("corp");
  EXPECT_EQ(neg.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
  EXPECT_EQ(neg.substr(32), "CORP");  // OEM domain, upper case, after the fixed part

  // A challenge: fixed part, then the target info it points to.
  std::string ch = std::string("NTLMSSP\0\2\0\0\0", 12) + std::string(8, '\0') + std::string("\x01\x02\x80\x00", 4) +
                   "\x01\x23\x45\x67\x89\xab\xcd\xef" + std::string(8, '\0') + std::string("\x04\0\x04\0\x38\0\0\0", 8) +
                   std::string(8, '\0') + "INFO";
  auto c = ntlm::parse_challenge(ch);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->target_info, "INFO");
  EXPECT_EQ(c->server_challenge[0], 0x01);
  EXPECT_FALSE(ntlm::parse_challenge(ch.substr(0, 50)).ok());  // target info past the end
  EXPECT_FALSE(ntlm::parse_challenge("NTLMSSP").ok());
  EXPECT_FALSE(ntlm::parse_challenge(neg).ok());  // a negotiate message is no challenge

  auto auth = ntlm::authenticate_message(*c, "alice", "CORP", "pw");
  ASSERT_TRUE(auth.ok());
  auto field = [&](std::size_t at) {
    auto len = static_cast<std::uint8_t>((*auth)[at]) | (static_cast<std::uint8_t>((*auth)[at + 1]) << 8);
    auto off = static_cast<std::uint8_t>((*auth)[at + 4]) | (static_cast<std::uint8_t>((*auth)[at + 5]) << 8);
    return auth->substr(off, len);
  };
  EXPECT_EQ(field(28), ntlm::utf16le("CORP"));
  EXPECT_EQ(field(36), ntlm::utf16le("alice"));
  EXPECT_EQ(field(20).size(), 16u + 28u + 4u + 4u);  // proof, blob head, target info, trailer
  EXPECT_EQ(field(20).substr(16 + 28, 4), "INFO");
}

}  // namespace
}  // namespace orb::transport
