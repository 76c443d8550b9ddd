#include "msg/dispatcher.hpp"

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "msg/codec.hpp"

namespace orb::msg {

Dispatcher::Dispatcher(StreamPtr rw) : rw_(std::move(rw)), send_(std::make_shared<SendQueue>(kSendQueueCapacity)) {}

Dispatcher::~Dispatcher() = default;

DispatcherPtr NewDispatcher(StreamPtr rw) { return std::make_shared<Dispatcher>(std::move(rw)); }

void Dispatcher::RegisterHandler(const Message& example, MsgHandler handler) {
  handlers_[example.index()] = std::move(handler);
}

void Dispatcher::Run() {
  auto ex = rw_->get_executor();
  auto self = shared_from_this();
  send_task_ = spawn(ex, Context::background(), [](DispatcherPtr d) -> asio::awaitable<void> {
    co_await d->send_loop();
  }(self));
  read_task_ = spawn(ex, Context::background(), [](DispatcherPtr d) -> asio::awaitable<void> {
    co_await d->read_loop();
  }(self));
}

asio::awaitable<Error> Dispatcher::Send(Message m) { co_return co_await send_->send(Context::background(), std::move(m)); }

Error Dispatcher::SendBlocking(Message m) { return send_->send_blocking(std::move(m)); }

asio::awaitable<void> Dispatcher::send_loop() {
  std::string frame;
  for (;;) {
    auto m = co_await send_->receive(Context::background());
    // Once done, what is still queued is dropped, not written.
    if (!m || done_.is_set()) co_return;
    frame.clear();
    Error err = AppendFrame(frame, *m);
    if (err) {
      // Only an oversized message fails here; the peer would drop the
      // frame, so it is not sent and the connection stays usable.
      log::warnf("drop %s message: %v", type_name(*m), err);
      continue;
    }
    err = co_await WriteFrame(*rw_, frame);
    if (err) {
      // A connection we cannot write to is finished: closing it ends the
      // read loop, and with it the dispatcher, so the session reconnects.
      rw_->close();
      co_return;
    }
  }
}

asio::awaitable<void> Dispatcher::read_loop() {
  for (;;) {
    auto m = co_await ReadMsg(*rw_);
    if (!m) break;
    auto& h = handlers_[m->index()];
    if (h) h(std::move(*m));
  }
  finish();
}

void Dispatcher::finish() {
  // Close the queue first: whoever wakes on Done must find Send failing.
  send_->close(errs::eof());
  done_.set();
}

MsgHandler AsyncHandler(asio::any_io_executor ex, MsgHandler handler) {
  return [ex, handler = std::move(handler)](Message m) {
    asio::post(asio::make_strand(ex), [handler, m = std::move(m)]() mutable { handler(std::move(m)); });
  };
}

}  // namespace orb::msg
