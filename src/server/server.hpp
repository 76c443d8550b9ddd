// The tunnel server: accepts clients on every configured transport, logs
// them in, keeps one control session per client, registers their proxies
// and carries user connections to them over work connections.
//
// Model
// - Every incoming stream (from any ServerListener) starts with one framed
//   message, read within 10 s: Login opens a session on that stream,
//   NewWorkConn hands the stream to the session named by its run_id,
//   NewVisitorConn pairs it with a registered stcp or sudp proxy (by name,
//   allowed user and the key signed with the proxy's secret) and joins it
//   with one of that proxy's work connections. Anything else is closed.
// - A session: LoginResp in plain framing, then the control stream inside
//   the token-keyed encryption layer both ways. One task reads (NewProxy,
//   CloseProxy, Ping, ...), one writes from a queue of 100 messages, one
//   watches heartbeats (once the client has sent a Ping). The session ends
//   on a read or write error, a missed heartbeat, a new login that takes
//   its run_id back, or Close; it then releases every proxy it registered.
// - Work connections: each session keeps a pool of up to pool_count
//   connections requested ahead (ReqWorkConn) and refilled as they are
//   used; a user connection takes one, or requests one and waits up to
//   userConnTimeout seconds.
// - tcp proxies listen on their own port; http, https and tcpmux go to the
//   shared-port routes given in the options or, when none are given, to the
//   shared ports of the settings (shared_ports.hpp); stcp and sudp proxies
//   wait for visitors.
// - udp proxies bind a UDP port (the same allowed ranges as tcp, a pool of
//   their own) and relay its datagrams as UDPPacket messages over one work
//   connection at a time (udp_relay.hpp).
// - Threads: everything runs as tasks on the executor given to Start, which
//   may have several threads; shared maps are under one mutex, never held
//   across a suspension.
// - Log lines name sessions, proxies and addresses, never tokens,
//   credentials, keys or payload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "msg/msg.hpp"
#include "server/login.hpp"
#include "server/settings.hpp"
#include "server/work_conn.hpp"
#include "transport/server_listener.hpp"

namespace orb::server {

inline constexpr std::string_view kServerVersion = "1.0.0";

// Where http, https and tcpmux proxies are handed (the shared-port routers).
// `add` returns the remote address text for NewProxyResp or the refusal.
struct SharedPortRoutes {
  std::function<Result<std::string>(msg::NewProxy, OpenWorkConn)> add;
  std::function<void(std::string proxy_type, std::string proxy_name)> remove;
};

struct ServerOptions {
  ServerSettings settings;
  std::string token;
  std::optional<transport::TLSConfig> tls;  // for TCP/KCP/WebSocket; QUIC uses settings' files
  transport::QuicServerConfig quic;
  CredentialCheck credential;  // empty: not checked
  SharedPortRoutes routes;     // empty: the settings' shared ports (none: refused)
  // Unix seconds; replaceable in tests.
  std::function<std::int64_t()> now;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds every configured listener (a bind failure is returned) and starts
  // accepting.
  static Result<std::shared_ptr<Server>> Start(asio::any_io_executor ex, ServerOptions opts);
  ~Server();

  // The bound port of the main TCP listener (useful when bindPort was 0).
  std::uint16_t port() const;
  std::size_t session_count() const;

  // Stops the listeners and ends every session; returns once all tasks ended.
  asio::awaitable<void> Close();
  void CloseBlocking();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace orb::server
