// TLS over any orb::Stream (TCP, a KCP session, a WebSocket), client or
// server side, with the configurations of tls_config.hpp.
//
// Model
// - OpenSSL runs on two buffers of the stream's own (through a small BIO):
//   bytes read from the inner stream are fed in, records it produces are
//   taken out and written to the inner stream. So the same code serves
//   every inner stream kind, including ones Asio's ssl::stream cannot sit on.
// - The handshake runs before the stream is handed out: a wrong CA, a wrong
//   host name or a missing client certificate fails the step that made the
//   connection, with OpenSSL's verification reason in the text.
// - One reader and one writer may work at once (as for any Stream). Records
//   leave in the order OpenSSL made them: whoever holds the output turn
//   sends everything pending, including records a reader produced.
// - Once a TLS 1.3 handshake settled a suite we know (both AES-GCM suites,
//   ChaCha20-Poly1305), records are sealed and opened here rather than by
//   OpenSSL: sealed straight from the writer's buffer into the output, and
//   opened straight from the input buffer into the reader's buffer, which
//   saves two copies of every byte each way. Our sequence continues
//   OpenSSL's (a server's session tickets). Received session tickets are
//   dropped, key updates followed (and answered when asked), a close_notify
//   is the end of the stream, any other alert or a record that does not
//   authenticate fails every later read. The traffic secrets come from the
//   key log callback of the contexts tls_config.hpp makes (kept only until
//   the keys are derived, never written anywhere); with another context, an
//   older protocol or another suite OpenSSL seals and opens as before.
// - close() closes the inner stream (no close_notify: a peer must not wait
//   for one). Deadlines go to the inner stream.
// - A client offers the TLS 1.3 suites with AES-128-GCM first (the cheapest
//   per byte on AES hardware); a server follows the client's order.
#pragma once

#include <optional>
#include <string>

#include "core/stream.hpp"
#include "transport/tls_config.hpp"

namespace orb::transport {

// Client handshake on `inner` (server name and verification from `cfg`). On
// failure `inner` is left to the caller to close. Honours `ctx`.
asio::awaitable<Result<StreamPtr>> tls_client(Context ctx, StreamPtr inner, TLSConfig cfg);

// Server handshake on `inner` with a configuration from NewServerTLSConfig.
asio::awaitable<Result<StreamPtr>> tls_server(Context ctx, StreamPtr inner, TLSConfig cfg);

// What the handshake of a TLS stream from tls_client/tls_server settled:
// the server name the client sent (SNI, empty when none), the protocol
// ALPN chose (empty when none) and the cipher suite (its standard name).
// Nothing for a stream of another kind.
struct TlsSessionInfo {
  std::string server_name;
  std::string alpn;
  std::string cipher;
};
std::optional<TlsSessionInfo> tls_session_info(const StreamPtr& s);

namespace detail {
// The key log callback of the contexts tls_config.hpp makes: it hands a TLS
// stream's session the peer's application traffic secret, so the stream can
// open the peer's records itself. Keeps nothing for other sessions, writes
// nothing anywhere.
void keep_traffic_secret(const SSL* ssl, const char* line);
}  // namespace detail

}  // namespace orb::transport
