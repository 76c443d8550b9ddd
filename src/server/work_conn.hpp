// The meeting point between the server's sessions and its shared-port
// routers.
//
// Model
// - A session owns the proxies its client registered. For each proxy it hands
//   the routers an `OpenWorkConn`: a function that asks that client for a
//   work connection and returns it once the client has answered, already past
//   StartWorkConn and wrapped in the proxy's encryption/compression layers.
// - The returned stream belongs to the caller, which joins it with the user's
//   connection. Ending the context abandons the wait.
// - An OpenWorkConn may be called from any thread; it stays valid after its
//   proxy is closed and then fails with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::server {

// Where a user connection came from and which server address it reached;
// the client gets these in StartWorkConn.
struct UserConnInfo {
  std::string src_addr;
  std::uint16_t src_port = 0;
  std::string dst_addr;
  std::uint16_t dst_port = 0;
};

// Gets a work connection from the proxy's client, already past StartWorkConn and wrapped
// in the proxy's encryption/compression layers: ready to carry the user's bytes.
using OpenWorkConn = std::function<asio::awaitable<Result<StreamPtr>>(Context, UserConnInfo)>;

}  // namespace orb::server
