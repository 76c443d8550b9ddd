// The accepting side of the connector's transports, for our local tunnel
// server (and tests): one listener per protocol that yields every incoming
// connection as an orb::Stream, whatever carried it.
//
// Model
// - "tcp", "websocket", "wss": a TCP listener. Per connection, in order: an
//   optional leading marker byte 0x17 (dropped); TLS when the next byte
//   starts a TLS record (0x16) and TLS is configured (always for "wss",
//   which runs TLS before the WebSocket upgrade); the WebSocket upgrade on
//   "/~!qrx" ("websocket" upgrades before TLS, so TLS runs inside it, as the
//   connector does); then, with multiplexing on, a yamux server session
//   whose every accepted stream is one connection, otherwise the
//   connection itself.
// - "kcp": a KCP listener on UDP with the connector's KCP settings; then the
//   same marker/TLS/multiplexing steps as TCP.
// - "quic": a QUIC listener (ALPN "qrx"); every stream of every connection
//   is one connection. TLS is QUIC's own.
// - A connection whose steps fail is closed and logged at debug level; the
//   listener goes on. accept() fails only once the listener is closed.
// - close() ends the listener, every connection still in its steps, and
//   every yamux session and QUIC connection it made; streams already
//   accepted belong to the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/stream.hpp"
#include "transport/kcp/kcp.hpp"
#include "transport/quic/quic.hpp"
#include "transport/tls_config.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::transport {

struct ServerListenerOptions {
  std::string protocol = "tcp";  // "tcp", "kcp", "quic", "websocket", "wss"
  // Server TLS (NewServerTLSConfig). Without it only plain connections are
  // accepted; "wss" then uses a throw-away certificate.
  std::optional<TLSConfig> tls;
  // The same files for QUIC (its TLS stack is separate); a throw-away
  // certificate when empty.
  QuicServerConfig quic;
  bool tcp_mux = true;
  yamux::Config mux;
  KcpOptions kcp = connector_kcp_options();
  // Bound for one connection's marker, TLS and WebSocket steps.
  Duration handshake_timeout = std::chrono::seconds(10);
};

class ServerListener final : public Listener {
 public:
  // Listens on host:port (port 0 picks a free one); TCP or UDP by protocol.
  static Result<std::shared_ptr<ServerListener>> listen(asio::any_io_executor ex, const std::string& host,
                                                        std::uint16_t port, ServerListenerOptions opts);
  ~ServerListener() override;
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override;
  Addr addr() const override;
  std::uint16_t port() const;

  struct State;

 private:
  explicit ServerListener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace orb::transport
