// A listener fed by the program itself: code that accepts connections gets
// them from a queue that other code fills with PutConn.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>

#include "core/stream.hpp"

namespace orb::layer {

class InternalListener final : public Listener {
 public:
  InternalListener(asio::any_io_executor ex, std::size_t capacity);

  // The next queued connection; "listener closed" once closed and drained.
  asio::awaitable<Result<StreamPtr>> accept() override;
  asio::awaitable<Result<StreamPtr>> Accept() { return accept(); }

  // Queues `conn` without waiting. A full queue closes and drops it (still
  // success); a closed listener gives "put conn error: listener is closed".
  Error PutConn(StreamPtr conn);

  // Closes the queue once; connections still queued can be accepted.
  void close() override;
  Error Close() {
    close();
    return {};
  }
  Addr addr() const override { return {"tcp", ":0"}; }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamPtr)>;
  std::mutex mu_;
  bool closed_ = false;
  Channel ch_;
  std::deque<StreamPtr> left_;  // drained from the channel at close
};

std::shared_ptr<InternalListener> NewInternalListener(asio::any_io_executor ex, std::size_t capacity);

}  // namespace orb::layer
