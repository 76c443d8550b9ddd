// A listener fed by the program itself: code that accepts connections gets
// them from a bounded queue that other code fills with PutConn. Safe from
// any thread.
#pragma once

#include "core/channel.hpp"
#include "core/stream.hpp"

namespace orb::layer {

class InternalListener final : public Listener {
 public:
  InternalListener(asio::any_io_executor ex, std::size_t capacity);

  // The next queued connection; "listener closed" once closed and drained.
  asio::awaitable<Result<StreamPtr>> accept() override;

  // Queues `conn` without waiting. A full queue closes and drops it (still
  // success); a closed listener gives "put conn error: listener is closed".
  Error PutConn(StreamPtr conn);

  // Closes the queue once; connections still queued can be accepted.
  void close() override;
  Addr addr() const override { return {"tcp", ":0"}; }

 private:
  Channel<StreamPtr> ch_;
};

std::shared_ptr<InternalListener> NewInternalListener(asio::any_io_executor ex, std::size_t capacity);

}  // namespace orb::layer
