// A SOCKS5 server session (RFC 1928) with optional user name / password
// authentication (RFC 1929), over any stream.
//
// Wire format (every field one byte unless noted):
//   greeting  VER=5 NMETHODS METHODS[NMETHODS]    -> VER=5 METHOD (0xFF: none acceptable)
//   auth      VER=1 ULEN UNAME PLEN PASSWD        -> VER=1 STATUS (0: success)
//   request   VER=5 CMD RSV=0 ATYP ADDR PORT(2)   -> VER=5 REP RSV=0 ATYP BND.ADDR BND.PORT(2)
//   ATYP 1: 4-byte IPv4, 3: length-prefixed name, 4: 16-byte IPv6; ports big-endian.
//
// Only CONNECT is served: the target is dialed from this machine and the
// session becomes a two-way copy. BIND and UDP ASSOCIATE are answered
// "command not supported" (0x07), since the remote user could not reach a
// port this machine opens for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/async.hpp"
#include "core/stream.hpp"

namespace orb::plugin {

struct Socks5Options {
  // When either is non-empty, exactly this pair is required (method 0x02)
  // and no other method is offered; otherwise no authentication (0x00).
  std::string username, password;
  // How long the client may take from greeting to request, and how long a
  // target may take to accept the connection.
  Duration handshake_timeout = std::chrono::seconds(30);
  Duration dial_timeout = std::chrono::seconds(10);
  // Reaches the requested target; empty: a TCP connection from this machine.
  // Called only after the greeting, the credentials and the request passed.
  std::function<asio::awaitable<Result<StreamPtr>>(Context, std::string host, std::uint16_t port)> dial;
};

// Serves one session on `conn` and closes it when the session ends. The
// error says why the session ended before or during the request; a session
// that reached the copy phase returns no error.
asio::awaitable<Error> ServeSocks5(Context ctx, StreamPtr conn, Socks5Options opts);

}  // namespace orb::plugin
