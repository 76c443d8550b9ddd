// Outbound proxies: the handshake that turns a connection to a proxy into a
// connection to the target, for HTTP CONNECT (optionally with Basic
// credentials), SOCKS5 (no authentication, or user name and password) and
// HTTP CONNECT with NTLM authentication.
//
// Each step takes the connection to the proxy and the target address
// ("host:port", IPv6 literals bracketed) and returns the connection that now
// reaches the target. Bytes the proxy sent after its reply (the target may
// speak first) are never lost: when a reply read went past the reply, the
// returned stream hands those bytes out first. A failed step leaves closing
// the connection to the caller. Steps honour `ctx` (its end aborts pending
// reads and writes).
//
// SOCKS5 on the wire (RFC 1928, RFC 1929):
//   greeting  05 n methods[n]          (00 none; 02 user/password)
//   choice    05 method                (FF: none acceptable)
//   login     01 ulen user plen pass -> 01 status (00 success)
//   request   05 01 00 atyp addr port  (atyp 01 IPv4[4], 03 len name, 04 IPv6[16])
//   reply     05 rep 00 atyp addr port (rep 00 success, 01..08 failures)
#pragma once

#include <cstdint>
#include <string>

#include "core/stream.hpp"

namespace orb::transport {

struct ProxyURL {
  std::string type;  // the URL's scheme: "http", "socks5", "ntlm", or anything a user wrote
  std::string addr;  // host:port of the proxy
  bool has_auth = false;
  std::string user, password;
};

// The proxy URL a connector uses when its configuration names none: the
// process's http_proxy environment variable (empty when unset).
std::string default_proxy_url();

// Parses a proxy URL; empty text means "no proxy" (std::nullopt). A text
// that is not a URL with a scheme and a host fails with "fail to parse
// proxy url". The scheme is not checked here (see check_proxy_type).
Result<std::optional<ProxyURL>> parse_proxy_url(const std::string& text);

// "ProxyType must be http or socks5 or ntlm, not [%s]" for other types.
Error check_proxy_type(const ProxyURL& p);

// HTTP CONNECT; any status but 200 fails with
// "DialTcpByHttpProxy error, StatusCode [%d]".
asio::awaitable<Result<StreamPtr>> http_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy);

// SOCKS5 CONNECT; each reply code fails with its own text.
asio::awaitable<Result<StreamPtr>> socks5_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy);

// HTTP CONNECT with NTLM ("DOMAIN\user" names); a final status other than
// 200 fails with "DialTcpByNTLMHttpProxy error, StatusCode [%d]".
asio::awaitable<Result<StreamPtr>> ntlm_connect(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy);

// The step for the proxy's type (check_proxy_type's error otherwise).
asio::awaitable<Result<StreamPtr>> proxy_handshake(Context ctx, StreamPtr conn, std::string target, ProxyURL proxy);

// Text for a SOCKS5 reply code ("" for success).
std::string socks5_reply_text(std::uint8_t code);

}  // namespace orb::transport
