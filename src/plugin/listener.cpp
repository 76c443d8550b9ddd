// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "plugin/plugin.hpp"

namespace orb::plugin {
namespace {
// A single shared instance, so PutConn can recognise the channel's closed error by comparing
// against it.
const Error& listener_closed() {
  static const Error e = errorf("listener closed");
  return e;
}
}  // namespace

asio::awaitable<Result<StreamPtr>> ProxyListener::accept() {
  // Uses a background context, so only close() followed by draining the queue ends the wait.
  auto r = co_await conns_.receive(Context::background());
  if (!r) co_return r.error();
  co_return *r;
}

asio::awaitable<Error> ProxyListener::PutConn(Context ctx, StreamPtr conn) {
  // `conn` is moved into send; `keep` holds a second reference so the connection can still be
  // closed if the send fails.
  auto keep = conn;
  if (auto e = co_await conns_.send(std::move(ctx), std::move(conn))) {
    keep->close();
    if (e == listener_closed()) co_return errorf("panic error: %v", errs::closed());
    co_return e;
  }
  co_return Error{};
}

void ProxyListener::close() { conns_.close(listener_closed()); }

std::shared_ptr<ProxyListener> NewProxyListener() { return std::make_shared<ProxyListener>(); }

}  // namespace orb::plugin
