// Client plugins: what a proxy naming a `plugin` hands its work connections
// to instead of dialing a local address.
//
// Model
// - `RegisterPlugins()` puts the creators of every plugin type into the
//   proxy module's registry (proxy/proxy.hpp). It is an explicit call, made
//   once at program start before any proxy is built: a static initialiser
//   would be dropped from the static library. Later calls do nothing.
// - A plugin is created once per proxy and `Handle` runs once per work
//   connection, concurrently, each on the task that serves that connection.
//   The plugin owns the connection from then on and closes it when it is
//   done or gives up, so a failure never leaves the remote user hanging.
// - The stream plugins keep no per-connection shared state; each session is
//   the plugin's `Handle` coroutine and ends when both directions close.
// - `Listener` is the in-memory listener the HTTP plugins serve from: the
//   plugin puts each work connection in, an HTTP server accepts it out.
#pragma once

#include <memory>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"
#include "proxy/proxy.hpp"

namespace orb::plugin {

// Registers "http2http", "http2https", "http_proxy", "https2http",
// "https2https", "socks5", "static_file", "tls2raw", "unix_domain_socket" and
// "virtual_net". Idempotent; the first error (a name some other code took)
// is returned by every call.
Error RegisterPlugins();

// A bounded queue of connections presented as a listener.
class ProxyListener final : public orb::Listener {
 public:
  static constexpr std::size_t kCapacity = 64;

  ProxyListener() : conns_(kCapacity) {}

  // The next connection; "listener closed" once closed and drained.
  asio::awaitable<Result<StreamPtr>> accept() override;
  // Waits for room in the queue. Into a closed listener: "panic error: %v",
  // and `conn` is closed, since nobody will ever accept it.
  asio::awaitable<Error> PutConn(Context ctx, StreamPtr conn);
  // Closes the queue; always succeeds. Queued connections can still be
  // accepted.
  void close() override;
  Addr addr() const override { return {"tcp", "plugin-listener"}; }

 private:
  Channel<StreamPtr> conns_;
};

std::shared_ptr<ProxyListener> NewProxyListener();

}  // namespace orb::plugin
