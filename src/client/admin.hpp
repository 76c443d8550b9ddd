// The service's local admin server: a small HTTP(S) server for monitoring
// one tunnel service.
//
// Model
// - A `Service` whose `webServer.port` is above 0 creates one. It listens
//   (and serves) from creation on, so a port in use or an unreadable
//   certificate fails the service's creation; `Close` ends it with the
//   service.
// - Routes (the query string is ignored):
//     /healthz            any method   200, empty body, never authenticated
//     /api/status         GET          the proxies of the live session as
//                                      JSON: {"<type>":[entry, ...], ...}
//     /api/stop           POST         200, then the service closes (100 ms
//                                      pause) once the answer is written
//     /favicon.ico        GET          that file from `assetsDir`
//     /static/<path>      GET          files from `assetsDir` (gzip when
//                                      accepted)
//     /                   any method   301 to /static/
//   A method-bound route answers 405 to other methods; anything else 404.
//   There is no profiling runtime: /debug/pprof/ is just another 404.
// - Credentials: when `user` or `password` is set, every route but /healthz
//   needs Basic credentials equal to both (compared in constant time); a
//   miss waits 200 ms, then 401 with WWW-Authenticate.
// - Without credentials the server is for this machine only: a non-loopback
//   `addr` fails creation, and a request whose Host is not a loopback name
//   or address gets 403 (a web page cannot reach the API by rebinding a
//   name of its own to 127.0.0.1).
// - Asset paths never leave `assetsDir`: "..", "." and empty segments,
//   backslashes, NUL and undecodable escapes are refused before the file
//   system is touched (percent escapes are decoded once, then checked).
// Threads: handlers run on the server's own I/O threads. The service plugs
// in through `Attach`; `Close` detaches it first and waits for a handler
// that is using it, so the service may go away right after `Close`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "proxy/manager.hpp"

namespace orb::client {

// What the admin server asks of its service.
struct AdminHooks {
  // Status of every proxy of the live control session; empty when there is
  // no session.
  std::function<std::vector<proxy::WorkingStatus>()> status;
  // Starts the service's graceful close with the given pause; returns at once.
  std::function<void(Duration)> stop;
};

// The pause between closing the proxies and the connection after /api/stop.
inline constexpr Duration kAdminStopPause = std::chrono::milliseconds(100);

// The /api/status body: proxies grouped by type (types in byte order), each
// group sorted by name, entries with the keys name, type, status, err,
// local_addr, plugin, remote_addr. `server_addr` prefixes the remote
// address of tcp and udp proxies; a proxy with an error has none.
std::string StatusRespJSON(const std::vector<proxy::WorkingStatus>& proxies, std::string_view server_addr);

// Fails when the settings would open the API without credentials on an
// address other hosts can reach.
Error CheckAdminAddr(const config::WebServerConfig& cfg);

// True for a Host header naming this machine: localhost (or a name under
// .localhost), a 127.0.0.0/8 address, ::1, with or without a port.
bool IsLoopbackHost(std::string_view host);

// The file path below the assets directory that an asset request names
// ("" for the directory itself, "a/b/" for a subdirectory), or nullopt
// when the request tries to leave the directory or is malformed.
// `rel` is the raw request path after the route prefix, before decoding.
std::optional<std::string> AssetPath(std::string_view rel);

class AdminServer {
 public:
  // Listens at once on `cfg.addr`:`cfg.port` (0: any free port, for tests).
  static Result<std::unique_ptr<AdminServer>> New(config::WebServerConfig cfg, std::string server_addr,
                                                  log::Logger logger);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Connects the routes to the service. Until then /api/status reports no
  // session and /api/stop answers 503.
  void Attach(AdminHooks hooks);
  // "127.0.0.1:7400" (the port actually bound).
  std::string Address() const;
  bool tls() const;
  // Detaches the service, stops serving and closes every connection.
  // Idempotent; never call it from a handler.
  void Close();

  struct State;

 private:
  AdminServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace orb::client
