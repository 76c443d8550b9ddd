// QUIC v1 transport: connections over a packet connection (a UDP socket of
// our own for a dial, or a given one such as a punched socket), their
// bidirectional streams as byte streams, and a listener for the accepting
// side.
//
// A connection runs on one strand: a receive loop, a send path and one
// expiry timer. The stream API touches only its stream's buffers under the
// connection's lock and asks the send path to run; it never waits for it.
// Everything ends when the connection is closed, dies (idle timeout, peer
// close, socket failure), the dialling context ends, or the last handle to
// it (the connection or one of its streams) goes.
//
// Sockets the transport creates itself are also read and written directly
// in non-blocking mode on the connection's strand; given packet connections
// are used only through their interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/packet.hpp"
#include "core/stream.hpp"

namespace orb::transport {

struct TLSConfig;

// Settings both sides share.
struct QuicSettings {
  std::vector<std::string> alpn{"qrx"};
  // Zero turns keep-alive packets off.
  Duration keepalive_period = std::chrono::seconds(10);
  Duration max_idle_timeout = std::chrono::seconds(30);
  // How many bidirectional streams the peer may have open at once.
  std::uint64_t max_incoming_streams = 100000;
  Duration handshake_timeout = std::chrono::seconds(10);
};

// Client TLS: the same rules as NewClientTLSConfig (and buildable from its
// result with quic_client_config): the server is always verified, against
// exactly the certificates of `ca_file` when set, else the system store;
// `server_name` (host name or IP address) must be set and is checked.
struct QuicClientConfig : QuicSettings {
  std::string cert_file, key_file, ca_file;
  std::string server_name;
};

// From a client TLS configuration built by NewClientTLSConfig.
QuicClientConfig quic_client_config(const TLSConfig& tls, QuicSettings settings = {});

// Server TLS: the given PEM pair, or a freshly generated self-signed one
// when either file is missing; with `ca_file` every client must present a
// certificate chaining to it.
struct QuicServerConfig : QuicSettings {
  std::string cert_file, key_file, ca_file;
};

class QuicConnection;
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

// A bidirectional QUIC stream. close() ends both directions: the receiving
// side is cancelled with application error 0 (STOP_SENDING) and the sending
// side finished after the data already written (FIN). Pending and later
// operations then fail with errs::closed().
class QuicStream final : public Stream, public std::enable_shared_from_this<QuicStream> {
 public:
  struct State;
  QuicStream(QuicConnectionPtr conn, std::shared_ptr<State> st);
  ~QuicStream() override;

  std::int64_t id() const;
  asio::any_io_executor get_executor() override;
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override;
  // Waits for room in the stream's send buffer, which drains as the peer
  // acknowledges data, so a writer is held to the peer's flow control.
  asio::awaitable<IoResult> write(asio::const_buffer buf) override;
  void close() override;
  // Sends FIN after the data already written.
  Error close_write() override;
  // Asks the peer to stop sending (STOP_SENDING) / abandons sending
  // (RESET_STREAM), with an application error code.
  void cancel_read(std::uint64_t code);
  void cancel_write(std::uint64_t code);
  Addr local_addr() const override;
  Addr remote_addr() const override;
  Error set_read_deadline(std::optional<TimePoint> t) override;
  Error set_write_deadline(std::optional<TimePoint> t) override;

 private:
  QuicConnectionPtr conn_;
  std::shared_ptr<State> st_;
};
using QuicStreamPtr = std::shared_ptr<QuicStream>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  struct Impl;
  explicit QuicConnection(std::shared_ptr<Impl> impl);
  // Closes the connection (code 0) when the last handle goes; streams hold
  // one.
  ~QuicConnection();

  // Opens a bidirectional stream, waiting while the peer's stream limit is
  // reached. Fails when the connection dies or `ctx` ends; a pending call
  // also honours its task's cancellation.
  asio::awaitable<Result<QuicStreamPtr>> open_stream(Context ctx = Context::background());
  // The next stream the peer opened.
  asio::awaitable<Result<QuicStreamPtr>> accept_stream(Context ctx = Context::background());
  // Closes with an application error code and reason (CONNECTION_CLOSE);
  // idempotent. Abrupt, as QUIC defines it: stream data not yet sent is
  // dropped. Pending operations fail with errs::closed().
  void close(std::uint64_t app_error_code = 0, const std::string& reason = {});
  // Why the connection ended; no error while it is open.
  Error err() const;
  // Completes when the connection has ended.
  asio::awaitable<void> wait_closed() const;

  Addr local_addr() const;
  Addr remote_addr() const;
  // The negotiated application protocol.
  std::string alpn() const;
  asio::any_io_executor get_executor() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials `address` ("host:port") over a new UDP socket owned by the
// connection; returns once the handshake is complete. Honours ctx while
// dialling.
asio::awaitable<Result<QuicConnectionPtr>> dial_quic(Context ctx, std::string address, QuicClientConfig cfg);
// Dials `remote` over an existing packet connection (e.g. a punched UDP
// socket), which the QUIC connection reads from while it lives and does
// not close.
asio::awaitable<Result<QuicConnectionPtr>> quic_client_on(Context ctx, PacketConnPtr pc, UdpEndpoint remote,
                                                          QuicClientConfig cfg);

// Accepts QUIC connections on a packet connection. close() ends the
// listener and every connection it accepted; the packet connection is
// closed too when the listener owns it.
class QuicListener {
 public:
  struct Impl;
  explicit QuicListener(std::shared_ptr<Impl> impl);
  // Closes the listener when the last handle goes.
  ~QuicListener();

  // Returns connections whose handshake completed.
  asio::awaitable<Result<QuicConnectionPtr>> accept(Context ctx = Context::background());
  void close();
  Addr addr() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
using QuicListenerPtr = std::shared_ptr<QuicListener>;

// Listens on a given packet connection, which stays the caller's.
Result<QuicListenerPtr> listen_quic(PacketConnPtr pc, const QuicServerConfig& cfg);
// Listens on a new UDP socket bound to host:port, owned by the listener.
Result<QuicListenerPtr> listen_quic_addr(asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                                         const QuicServerConfig& cfg);

// One QUIC stream with its connection presented as a connection: reads,
// writes and deadlines go to the stream; close() cancels the receiving side
// with code 0 and finishes the sending side; addresses are the
// connection's ({"udp", ...}), or an empty TCP address without one.
StreamPtr QuicStreamToNetConn(QuicStreamPtr stream, QuicConnectionPtr conn);

}  // namespace orb::transport
