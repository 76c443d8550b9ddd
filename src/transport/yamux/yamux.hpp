// yamux sessions: many `Stream`s multiplexed over one connection (a TCP or
// TLS stream, a WebSocket, a KCP session), in the client role (opens odd
// stream ids; the connector) or the server role (even ids; the local tunnel
// server and the accepting side of peer-to-peer tunnels).
//
// Model
// - The protocol itself is the pure `Engine` (engine.hpp: frame layout,
//   windows, bounds). A session wraps one engine under one mutex and runs
//   three tasks on the connection's executor: a reader that feeds the
//   engine, one writer that sends everything queued since its last write
//   in one write (frames batch up while a write is in flight), and a timer
//   for keep-alive pings, open/close timeouts and the write timeout.
// - Streams are `Stream`s. read_some/write/close/close_write and the
//   deadlines behave as stream.hpp says: close() sends FIN and fails later
//   calls with errs::closed(); close_write() sends FIN and reading goes on
//   until the peer's FIN (errs::eof()). A reset stream reports
//   errors::stream_reset() (or errors::open_timeout() when the peer never
//   acknowledged it), every stream of an ended session the session's error.
// - Everything is thread-safe: any number of tasks may open, accept, read,
//   write and close streams at once. One reader and one writer per stream at
//   a time, as for any Stream.
// - Memory: an idle stream holds no buffers. Received data is kept per
//   stream up to its window, streams nobody accepted yet up to the backlog;
//   writers wait while the queued output is above 512 KiB.
// - Dropping the last handle of a session closes it; streams keep the
//   session alive while they exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/stream.hpp"
#include "transport/yamux/engine.hpp"
#include "transport/yamux/errors.hpp"

namespace orb::transport::yamux {

struct Config {
  std::size_t accept_backlog = 256;
  bool enable_keepalive = true;
  Duration keepalive_interval = std::chrono::seconds(30);
  // A write to the connection (and the answer to a keep-alive ping) that
  // takes longer ends the session.
  Duration connection_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_stream_window = kInitialWindow;
  // An opened stream the peer does not acknowledge in time is reset (zero: wait forever).
  Duration stream_open_timeout = std::chrono::seconds(75);
  // A closed stream the peer does not close in time is reset (zero: wait forever).
  Duration stream_close_timeout = std::chrono::minutes(5);
  // The session's diagnostic lines ("[WARN] yamux: ..."); null discards them.
  std::function<void(std::string_view)> log;
};

// The settings of the connector's client session.
Config connector_config(Duration keepalive_interval, std::function<void(std::string_view)> log);

class Session {
 public:
  // Starts a session over `conn`, which it owns from now on.
  static std::shared_ptr<Session> client(StreamPtr conn, Config cfg);
  static std::shared_ptr<Session> server(StreamPtr conn, Config cfg);
  ~Session();  // closes

  // A new stream. The SYN is sent at once and data may follow right away;
  // waits only while `accept_backlog` opened streams are unacknowledged.
  asio::awaitable<Result<StreamPtr>> open_stream(Context ctx);
  // The next stream the peer opened (acknowledged now).
  asio::awaitable<Result<StreamPtr>> accept(Context ctx);
  // Tells the peer to open no more streams; ours stay usable.
  void go_away();
  // Ends the session and every stream now; idempotent, any thread.
  void close();

  bool is_closed() const;
  // Why the session ended (errors::session_shutdown() after close()).
  Error error() const;
  // Completes when the session has ended.
  asio::awaitable<void> wait() const;
  std::size_t num_streams() const;

  struct Stats {
    std::uint64_t pings_sent = 0, ping_replies = 0;
    std::uint64_t writes = 0, bytes_written = 0;  // connection writes (a write carries many frames)
  };
  Stats stats() const;

  class Core;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace orb::transport::yamux
