/*
 * Backs a Listener with a bounded Channel. PutConn pushes without blocking, accept awaits the next
 * item under a background context, and close shuts the channel with one shared error value, which
 * accept reports once the queued connections are drained.
 */
#include "layer/internal_listener.hpp"

namespace orb::layer {

namespace {
const Error& listener_closed() {
  static const Error e = make_error("listener closed");
  return e;
}
}  // namespace

InternalListener::InternalListener(asio::any_io_executor, std::size_t capacity) : ch_(capacity) {}

std::shared_ptr<InternalListener> NewInternalListener(asio::any_io_executor ex, std::size_t capacity) {
  return std::make_shared<InternalListener>(std::move(ex), capacity);
}

asio::awaitable<Result<StreamPtr>> InternalListener::accept() {
  co_return co_await ch_.receive(Context::background());
}

Error InternalListener::PutConn(StreamPtr conn) {
  switch (ch_.try_send(conn)) {
    case ChannelStatus::sent:
      return {};
    case ChannelStatus::full:
      conn->close();
      return {};
    case ChannelStatus::closed:
      break;
  }
  return make_error("put conn error: listener is closed");
}

void InternalListener::close() { ch_.close(listener_closed()); }

}  // namespace orb::layer
