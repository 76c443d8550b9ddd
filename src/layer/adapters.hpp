// Small connection adapters used across the client.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/packet.hpp"
#include "core/stream.hpp"

namespace orb::layer {

// A layered stream (e.g. an encrypted one) presented as a connection: data
// and close go to `rwc`; addresses and deadlines come from `conn` (which may
// be absent), and the remote address can be overridden.
class WrapReadWriteCloserConn final : public Stream {
 public:
  WrapReadWriteCloserConn(StreamPtr rwc, StreamPtr conn) : rwc_(std::move(rwc)), conn_(std::move(conn)) {}

  void SetRemoteAddr(Addr a);

  asio::any_io_executor get_executor() override { return rwc_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override { return rwc_->read_some(buf); }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return rwc_->write(buf); }
  void close() override { rwc_->close(); }
  Error close_write() override { return rwc_->close_write(); }
  // The underlying connection's, or an empty TCP address.
  Addr local_addr() const override;
  // The override, else the underlying connection's, else an empty TCP address.
  Addr remote_addr() const override;
  // "set wrap: deadline not supported" without an underlying connection.
  Error set_read_deadline(std::optional<TimePoint> t) override;
  Error set_write_deadline(std::optional<TimePoint> t) override;

 private:
  StreamPtr rwc_, conn_;
  mutable std::mutex mu_;
  std::optional<Addr> remote_;
};

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(StreamPtr rwc, StreamPtr conn);

// A connection that runs a callback after its first close.
class CloseNotifyConn final : public LayerStream {
 public:
  CloseNotifyConn(StreamPtr conn, std::function<void()> on_close)
      : LayerStream(std::move(conn)), on_close_(std::move(on_close)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override { return inner_->read_some(buf); }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }
  // Only the first call closes the connection and then runs the callback.
  void close() override;

 private:
  std::function<void()> on_close_;
  std::atomic<bool> notified_{false};
};

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(StreamPtr conn, std::function<void()> on_close);

}  // namespace orb::layer
