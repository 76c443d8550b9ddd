// What the shared-port routers (http by Host, https by SNI, tcpmux by
// CONNECT) have in common: their bounds, the accept loop, the addresses a
// work connection is told about, and the small answers they write
// themselves.
//
// Model
// - A router serves any number of listeners, each through `serve_listener`:
//   one task per accepted connection, on that connection's executor, all
//   children of the serving context. Ending the context stops accepting
//   and aborts every connection task's pending operation; the listener
//   itself belongs to the caller.
// - Only the head of a user's connection is read by the router, within
//   `max_head_bytes` and `read_timeout`; payload passes through unlogged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/stream.hpp"
#include "server/work_conn.hpp"

namespace orb::server {

struct RouterOptions {
  // Largest message head (request line and headers, or a ClientHello).
  std::size_t max_head_bytes = 64 * 1024;
  // Time allowed for a complete head: a new connection's first request, the
  // next request on a kept-alive one, a ClientHello, a CONNECT request.
  Duration read_timeout = std::chrono::seconds(30);
  // Time allowed for the proxy's client to hand over a work connection.
  Duration open_timeout = std::chrono::seconds(20);
};

// Accepts until the listener fails or `ctx` ends; runs `handle` in a task of
// its own for each connection.
using ConnHandler = std::function<asio::awaitable<void>(Context, StreamPtr)>;
asio::awaitable<Error> serve_listener(Context ctx, ListenerPtr listener, ConnHandler handle);

// The user's address and the server address it reached.
UserConnInfo user_conn_info(const Stream& user);

// Sets (or with nullopt clears) a read deadline; streams without deadlines
// are left as they are.
void set_read_deadline(Stream& s, std::optional<TimePoint> t);

// A complete small response, e.g. the 404 page.
std::string simple_response(int status, std::string_view reason, std::string_view body, bool close,
                            std::string_view extra_headers = {});

}  // namespace orb::server
