/*
 * Turns an open connection to a proxy into a tunnel to a target, using HTTP CONNECT with optional
 * Basic credentials, SOCKS5 with no authentication or a user name and password, or HTTP CONNECT
 * with an NTLM challenge round. The public steps wrap a private body coroutine in run_step with
 * the caller's context. proxy_handshake rejects unknown types before any byte is written, then
 * picks the step by type. The HTTP bodies return the connection through prepend, so bytes read
 * past the reply head are handed out first. The SOCKS5 body reads exact lengths and returns the
 * connection unchanged.
 */
#include "transport/proxy_dial.hpp"
// g++ 12 misreports the coroutine frames of the nested handshake coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <optional>

#include "core/format.hpp"
#include "transport/http_head.hpp"
#include "transport/ntlm.hpp"

namespace orb::transport {
namespace {

// Reports only the write's error. `text` is taken by value so the buffer stays alive while the
// write is suspended.
asio::awaitable<Error> write_text(StreamPtr s, std::string text) {
  auto w = co_await s->write(asio::buffer(text));
  co_return w.err;
}

std::string connect_request(const std::string& target, const std::string& proxy_auth) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Mozilla/5.0\r\n";
  // An empty `proxy_auth` means no credentials, so no header is added.
  if (!proxy_auth.empty()) req += "Proxy-Authorization: " + proxy_auth + "\r\n";
  // The empty line ends the request head.
  req += "\r\n";
  return req;
}

asio::awaitable<Result<StreamPtr>> http_connect_body(StreamPtr conn, std::string target, ProxyURL proxy) {
  std::string auth;
  // Basic credentials are base64 of "user:password"; for example, "u:p" becomes "dTpw".
  if (proxy.has_auth) auth = "Basic " + base64_encode(proxy.user + ":" + proxy.password);
  if (auto e = co_await write_text(conn, connect_request(target, auth))) co_return e;
  auto r = co_await read_response_head(conn);
  if (!r) co_return r.error();
  // Any status other than 200, including 407, ends the step; no credential retry is made.
  if (r->head.status != 200) co_return errorf("DialTcpByHttpProxy error, StatusCode [%d]", r->head.status);
  // The bytes read after the reply head may already belong to the target, so they are put in front
  // of the stream.
  co_return prepend(conn, std::move(r->rest));
}

// ---- SOCKS5

asio::awaitable<Error> read_exact(StreamPtr s, std::uint8_t* p, std::size_t n) {
  auto r = co_await read_full(s, asio::buffer(p, n));
  // A clean end of stream in the middle of a handshake reply is a truncated reply, so it is
  // reported as unexpected_eof.
  if (r.err) co_return is(r.err, errs::eof()) ? unexpected_eof() : r.err;
  co_return Error{};
}

Result<std::string> socks5_address(const std::string& target) {
  auto hp = split_host_port(target);
  if (!hp) return hp.error();
  auto& [host, port] = *hp;
  std::string out;
  boost::system::error_code ec;
  // Host names fail to parse as an address and take the domain-name branch.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    out += '\x01';
    auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && ip.is_v6()) {
    out += '\x04';
    auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // A single length byte limits the name to 1..255 bytes.
    if (host.empty() || host.size() > 255) return errorf("socks5: host name too long or empty: %q", host);
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  // Big-endian port: 443 gives 0x01 then 0xBB.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

asio::awaitable<Result<StreamPtr>> socks5_body(StreamPtr conn, std::string target, ProxyURL proxy) {
  auto addr = socks5_address(target);
  if (!addr) co_return addr.error();
  // The greeting always offers method 00, and adds 02 when there are credentials. The explicit
  // lengths are needed because the literals contain NUL bytes.
  std::string greeting = proxy.has_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto e = co_await write_text(conn, greeting)) co_return e;
  std::uint8_t choice[2];
  if (auto e = co_await read_exact(conn, choice, 2)) co_return errorf("socks5: reading method choice: %w", e);
  if (choice[0] != 5) co_return errorf("socks5: proxy answered with version %d", int(choice[0]));
  // Login happens only when the proxy picked 02 and we offered it. A 02 choice without credentials
  // falls to the unoffered-method branch.
  if (choice[1] == 0x02 && proxy.has_auth) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) co_return make_error("socks5: user name or password too long");
    std::string login = "\x01";
    login += static_cast<char>(proxy.user.size());
    login += proxy.user;
    login += static_cast<char>(proxy.password.size());
    login += proxy.password;
    if (auto e = co_await write_text(conn, login)) co_return e;
    std::uint8_t st[2];
    if (auto e = co_await read_exact(conn, st, 2)) co_return errorf("socks5: reading login status: %w", e);
    // Only the status byte is checked; 0 means accepted.
    if (st[1] != 0) co_return make_error("socks5: user name or password rejected");
  } else if (choice[1] == 0xff) {
    co_return make_error("socks5: no acceptable authentication method");
  } else if (choice[1] != 0x00) {
    co_return errorf("socks5: proxy chose an unoffered method %d", int(choice[1]));
  }

  // Version 5, command 01 (CONNECT), reserved 00, then the encoded target.
  std::string req("\x05\x01\x00", 3);
  req += *addr;
  if (auto e = co_await write_text(conn, req)) co_return e;
  std::uint8_t head[4];
  if (auto e = co_await read_exact(conn, head, 4)) co_return errorf("socks5: reading reply: %w", e);
  if (head[0] != 5) co_return errorf("socks5: proxy answered with version %d", int(head[0]));
  if (head[1] != 0) co_return errorf("socks5: %s", socks5_reply_text(head[1]));
  // Drop the bound address, reading exactly its length so no byte of the
  // target's stream is consumed.
  std::size_t rest = 0;
  // `rest` is the size of the bound address plus its two port bytes.
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      std::uint8_t len = 0;
      if (auto e = co_await read_exact(conn, &len, 1)) co_return errorf("socks5: reading reply: %w", e);
      // Up to 255 name bytes plus 2 port bytes gives 257, which fits `bound`.
      rest = len + 2u;
      break;
    }
    default: co_return errorf("socks5: unknown address type %d in reply", int(head[3]));
  }
  std::uint8_t bound[258];
  if (auto e = co_await read_exact(conn, bound, rest)) co_return errorf("socks5: reading reply: %w", e);
  // Nothing past the reply was read, so the connection needs no prepend.
  co_return conn;
}

// ---- NTLM

// The challenge of a 407 reply: the first Proxy-Authenticate value that
// begins with "Negotiate ".
std::optional<std::string> negotiate_token(const HttpHead& h) {
  for (auto v : h.fields_named("Proxy-Authenticate")) {
    // Drops the 10-character "Negotiate " prefix; the first matching field wins.
    if (v.starts_with("Negotiate ")) return std::string(v.substr(10));
  }
  return std::nullopt;
}

asio::awaitable<Result<StreamPtr>> ntlm_body(StreamPtr conn, std::string target, ProxyURL proxy) {
  // The configured user name is split into domain and user, as ntlm::split_user defines it.
  auto [domain, user] = ntlm::split_user(proxy.user);
  std::string auth;
  // Without credentials this is a plain CONNECT that sends no Proxy-Authorization header.
  if (proxy.has_auth) auth = "Negotiate " + base64_encode(ntlm::negotiate_message(domain));
  if (auto e = co_await write_text(conn, connect_request(target, auth))) co_return e;
  auto r = co_await read_response_head(conn);
  if (!r) co_return r.error();
  // Only a 407 with credentials enters the challenge round. A 407 with no Negotiate field falls
  // through and fails with status 407 below.
  if (r->head.status == 407 && proxy.has_auth) {
    if (auto token = negotiate_token(r->head)) {
      auto raw = base64_decode(*token);
      if (!raw) co_return errorf("ntlm: bad challenge: %w", raw.error());
      auto ch = ntlm::parse_challenge(*raw);
      if (!ch) co_return ch.error();
      auto msg = ntlm::authenticate_message(*ch, user, domain, proxy.password);
      if (!msg) co_return msg.error();
      // The second request goes on the same connection: the refusal's
      // body has to be read past first.
      if (r->head.chunked) co_return make_error("ntlm: chunked proxy reply is not supported");
      // skip_body reads Content-Length bytes (0 when absent), starting with the bytes already read
      // past the head, and returns what lies beyond them.
      auto after = co_await skip_body(conn, r->head.content_length.value_or(0), std::move(r->rest));
      if (!after) co_return after.error();
      if (auto e = co_await write_text(conn, connect_request(target, "Negotiate " + base64_encode(*msg)))) co_return e;
      // The bytes that came after the 407 body start the next head read, so none are lost.
      r = co_await read_response_head(conn, std::move(*after));
      if (!r) co_return r.error();
    }
  }
  // This checks the status of the final reply: the second one after a challenge round, the first
  // one otherwise.
  if (r->head.status != 200) co_return errorf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", r->head.status);
  co_return prepend(conn, std::move(r->rest));
}

}  // namespace

std::string default_proxy_url() {
  // Only the lowercase variable is read.
  const char* v = std::getenv("http_proxy");
  return v ? v : "";
}

Result<std::optional<ProxyURL>> parse_proxy_url(const std::string& text) {
  // Empty text is a success that means no proxy.
  if (text.empty()) return std::optional<ProxyURL>();
  auto u = boost::urls::parse_uri(text);
  // The URL must have an authority with a non-empty host; an opaque URI such as "mailto:x" is
  // rejected.
  if (!u || !u->has_authority() || u->host().empty()) return make_error("fail to parse proxy url");
  ProxyURL p;
  p.type = u->scheme();
  // The host and port keep their encoded form.
  p.addr = u->encoded_host_and_port();
  // Userinfo alone sets has_auth, even when the user name and password are empty.
  if (u->has_userinfo()) {
    p.has_auth = true;
    p.user = u->user();
    p.password = u->password();
  }
  return std::optional<ProxyURL>(std::move(p));
}

Error check_proxy_type(const ProxyURL& p) {
  // The comparison is exact and case-sensitive, so "HTTP" is rejected.
  if (p.type == "http" || p.type == "socks5" || p.type == "ntlm") return {};
  return errorf("ProxyType must be http or socks5 or ntlm, not [%s]", p.type);
}

std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 0: return "";
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    // Codes above 8 get a generic text that carries the number.
    default: return format("unknown reply code %d", int(code));
  }
}

asio::awaitable<Result<StreamPtr>> http_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy) {
  // run_step applies `ctx` to the body; this file only forwards to it.
  co_return co_await run_step(ctx, http_connect_body(std::move(conn), std::move(target), std::move(proxy)));
}

asio::awaitable<Result<StreamPtr>> socks5_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy) {
  co_return co_await run_step(ctx, socks5_body(std::move(conn), std::move(target), std::move(proxy)));
}

asio::awaitable<Result<StreamPtr>> ntlm_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy) {
  co_return co_await run_step(ctx, ntlm_body(std::move(conn), std::move(target), std::move(proxy)));
}

asio::awaitable<Result<StreamPtr>> proxy_handshake(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy) {
  // The type is checked before any byte reaches the proxy.
  if (auto e = check_proxy_type(proxy)) co_return e;
  if (proxy.type == "http") co_return co_await http_connect(ctx, std::move(conn), std::move(target), std::move(proxy));
  if (proxy.type == "socks5") co_return co_await socks5_connect(ctx, std::move(conn), std::move(target), std::move(proxy));
  // After check_proxy_type, "ntlm" is the only type left.
  co_return co_await ntlm_connect(ctx, std::move(conn), std::move(target), std::move(proxy));
}

}  // namespace orb::transport
