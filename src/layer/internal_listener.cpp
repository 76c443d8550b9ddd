#include "layer/internal_listener.hpp"

#include <boost/asio/redirect_error.hpp>

namespace orb::layer {

namespace {
const Error& listener_closed() {
  static const Error e = make_error("listener closed");
  return e;
}
}  // namespace

InternalListener::InternalListener(asio::any_io_executor ex, std::size_t capacity) : ch_(ex, capacity) {}

std::shared_ptr<InternalListener> NewInternalListener(asio::any_io_executor ex, std::size_t capacity) {
  return std::make_shared<InternalListener>(std::move(ex), capacity);
}

asio::awaitable<Result<StreamPtr>> InternalListener::accept() {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      if (left_.empty()) co_return listener_closed();
      auto c = std::move(left_.front());
      left_.pop_front();
      co_return c;
    }
  }
  boost::system::error_code ec;
  auto c = co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return c;
  std::lock_guard lk(mu_);
  if (closed_) {
    if (left_.empty()) co_return listener_closed();
    auto c2 = std::move(left_.front());
    left_.pop_front();
    co_return c2;
  }
  co_return from_asio(ec);
}

Error InternalListener::PutConn(StreamPtr conn) {
  std::unique_lock lk(mu_);
  if (closed_) return make_error("put conn error: listener is closed");
  if (!ch_.try_send(boost::system::error_code{}, conn)) {
    lk.unlock();
    conn->close();
  }
  return {};
}

void InternalListener::close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // The channel drops what it holds when closed; keep those for Accept.
  while (ch_.try_receive([this](boost::system::error_code, StreamPtr c) { left_.push_back(std::move(c)); })) {
  }
  ch_.close();
}

}  // namespace orb::layer
