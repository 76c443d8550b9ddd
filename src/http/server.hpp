// A small HTTP/1.1 server on a loopback (or other local) address, with
// optional TLS: the bundled local configuration service and test servers
// run on it. The handler is called on one of the server's own I/O threads;
// the response may stream its body in pieces with pauses (for tests of slow
// and stalling peers).
//
// Expensive work does not belong on the I/O threads: a handler that needs it
// answers quickly with a response whose `deferred` function does the work.
// With worker threads configured, that function runs on one of them after
// waiting in a bounded queue; a full queue answers `busy_response` at once.
// Without workers it runs in place, on the I/O thread.
//
// Bounds on outside peers: at most `max_connections` connections are open
// at once (when full, the connection that has waited longest for its peer
// is closed to make room; when none waits, the new one is closed), and at
// most `max_connections_per_address` from one address (there, only that
// address's own waiting connections make room, so one address cannot push
// the others out); a TLS
// handshake and a request each have a time limit; running out of
// descriptors makes the accept loop pause, doubling the pause while it
// lasts, instead of retrying at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/client.hpp"

namespace orb::http {

using Header = orb::http::Header;

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<Header> headers;
  std::string body;
  std::string remote;  // peer address "ip:port"
  // First header with this name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A part of a streamed body, written after a pause.
struct BodyPiece {
  std::chrono::milliseconds delay{0};
  std::string data;
};

struct ServerResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;              // written with the header
  std::vector<BodyPiece> pieces;  // written after `body`, each after its pause
  // Announced body length. Unset: the length of `body` and the pieces, or
  // chunked transfer encoding when there are pieces. Set to more than is
  // sent, the peer waits for bytes that never come (a stalled body).
  std::optional<std::uint64_t> content_length;
  bool close = false;  // close the connection after this response
  // Set: the real response is what this returns, computed off the I/O
  // threads (see the model above); the other fields are then unused.
  std::function<ServerResponse()> deferred;
  // Set: called on the I/O thread once the response has been written (or
  // writing it failed), for work that must not start before the peer has
  // its answer (a stop command closing the server that serves it).
  std::function<void()> after_write;

  static ServerResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// Called on the server's threads, possibly for several connections at
// once. A handler that blocks holds up its thread (and `stop`); use the
// response's pieces for slow bodies.
using Handler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: pick a free port
  // TLS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
  unsigned threads = 2;
  std::uint64_t max_request_body = 8 * 1024 * 1024;
  // A connection with no complete request for this long is closed (it
  // bounds both the wait for a request and its reading).
  std::chrono::milliseconds idle_timeout{30000};
  // Limit for a TLS handshake; 0: idle_timeout.
  std::chrono::milliseconds handshake_timeout{0};
  // Connections open at once, in all and from one peer address; 0: no limit.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;
  // Threads for deferred work (0: run it on the I/O thread) and how many
  // pieces of it may wait for them.
  unsigned worker_threads = 0;
  std::size_t max_queued_work = 64;
  // The answer when the queue is full.
  ServerResponse busy_response = ServerResponse::text(503, "server busy\n");
};

class HttpServer {
 public:
  // Binds, listens and starts serving; returns once connections are accepted.
  static Result<std::unique_ptr<HttpServer>> start(ServerConfig cfg, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stops accepting, closes every connection and joins the threads.
  // Idempotent; also done by the destructor.
  void stop();

  const std::string& host() const;
  std::uint16_t port() const;
  bool tls() const;
  // "https://127.0.0.1:PORT/path" (or http), for clients.
  std::string url(std::string_view path = "/") const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orb::http
