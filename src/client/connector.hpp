// The server connector: every stream a tunnel service needs (the control
// connection at login, each work connection later) comes from one
// `Connector`, which hides how the server is reached.
//
// Model
// - One connector per login attempt; `Open` once, then `Connect` from any
//   number of tasks, `Close` when that login's session ends. It is never
//   reopened: `Connect` after `Close` fails.
// - Shared transport: with protocol "quic" one QUIC connection (ALPN "qrx")
//   whose streams are the connections; otherwise with `tcpMux` one raw
//   connection carrying a yamux client session. Without either, every
//   `Connect` makes a new raw connection (`realConnect`), owned by its user.
// - A raw connection: TCP (bound to `connectServerLocalIP` when it
//   resolves, with the configured connect timeout and keep-alive period) or
//   a KCP session, to the server or to the outbound proxy; then the
//   after-steps in ascending priority, equal priorities in the order added:
//     proxy handshake 0 | WebSocket ("websocket") 10 | marker byte 0x17 10 |
//     TLS 100 then WebSocket 110 ("wss") | TLS last
//   The marker byte is written only when TLS is wanted and the custom first
//   byte is enabled.
// - An outbound proxy applies to the TCP-based protocols only: for "kcp" and
//   "quic" it is ignored, with one warning per connector, since a UDP
//   transport can never pass an HTTP or SOCKS proxy.
// - `Close` is idempotent, never fails, and ends every stream multiplexed
//   over the shared transport.
// Thread-safety: all operations may be called from any task at once.
#pragma once

#include <memory>

#include "config/client.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "transport/dns.hpp"

namespace orb::client {

class Connector {
 public:
  virtual ~Connector() = default;
  // Tears down the shared transport; always succeeds.
  virtual Error Close() = 0;
  // A fresh byte stream to the server.
  virtual asio::awaitable<Result<StreamPtr>> Connect() = 0;
  // Establishes the shared transport when the protocol needs one.
  virtual asio::awaitable<Error> Open() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

// Stores its arguments; no I/O. `cfg` must be completed (defaults filled).
// `logger` carries the service's prefixes. Server (or outbound proxy) names
// are looked up through `resolver`: the service's own DNS server, or the
// platform's by default.
ConnectorPtr NewConnector(Context ctx, config::ClientCommonConfig cfg, log::Logger logger = {},
                          transport::Resolver resolver = {});

// "host:port" of the server, with an IPv6 literal in brackets.
std::string server_address(const config::ClientCommonConfig& cfg);

}  // namespace orb::client
