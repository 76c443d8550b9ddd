/*
 * Turns streams into connection-like objects: WrapReadWriteCloserConn passes data to one stream
 * and takes addresses and deadlines from another, falling back to an empty TCP address or a
 * deadline error when that one is absent; CloseNotifyConn lets only its first close through.
 */
#include "layer/adapters.hpp"


#include "core/format.hpp"

namespace orb::layer {

namespace {
Addr empty_tcp_addr() { return {"tcp", ":0"}; }
Error no_deadline() { return errorf("set wrap: %w", errs::deadline_not_supported()); }
}  // namespace

void WrapReadWriteCloserConn::SetRemoteAddr(Addr a) {
  std::lock_guard lk(mu_);
  remote_ = std::move(a);
}

Addr WrapReadWriteCloserConn::local_addr() const { return conn_ ? conn_->local_addr() : empty_tcp_addr(); }

Addr WrapReadWriteCloserConn::remote_addr() const {
  {
    // Only the override is read under the lock; the underlying connection's address is fetched
    // after the lock is released.
    std::lock_guard lk(mu_);
    if (remote_) return *remote_;
  }
  return conn_ ? conn_->remote_addr() : empty_tcp_addr();
}

Error WrapReadWriteCloserConn::set_read_deadline(std::optional<TimePoint> t) {
  return conn_ ? conn_->set_read_deadline(t) : no_deadline();
}

Error WrapReadWriteCloserConn::set_write_deadline(std::optional<TimePoint> t) {
  return conn_ ? conn_->set_write_deadline(t) : no_deadline();
}

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(StreamPtr rwc, StreamPtr conn) {
  return std::make_shared<WrapReadWriteCloserConn>(std::move(rwc), std::move(conn));
}

void CloseNotifyConn::close() {
  // The atomic exchange lets exactly one caller through, even from several threads; every later
  // call returns at once.
  if (notified_.exchange(true)) return;
  LayerStream::close();
  if (on_close_) on_close_();
}

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(StreamPtr conn, std::function<void()> on_close) {
  return std::make_shared<CloseNotifyConn>(std::move(conn), std::move(on_close));
}

}  // namespace orb::layer
