// Runs one control connection: a read loop that hands every message to the
// handler registered for its type, and a send loop that is the only writer
// to the connection, fed by a queue of up to 100 messages.
//
// The dispatcher ends when reading fails (connection closed, framing or JSON
// error). Then the done signal is set, the send loop stops, queued messages
// are dropped and every `Send` — waiting or later — fails at once with the
// end-of-stream error. A failed write closes the connection, so a half-open
// connection ends the dispatcher instead of going unnoticed.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/stream.hpp"
#include "msg/msg.hpp"

namespace orb::msg {

inline constexpr std::size_t kSendQueueCapacity = 100;

using SendQueue = Channel<Message>;
using SendQueuePtr = std::shared_ptr<SendQueue>;
using MsgHandler = std::function<void(Message)>;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(StreamPtr rw);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sets the handler for messages of the example's type, replacing an
  // earlier one. Register everything before Run.
  void RegisterHandler(const Message& example, MsgHandler handler);
  template <class T>
    requires is_message<T>
  void RegisterHandler(MsgHandler handler) {
    handlers_[msg_index<T>] = std::move(handler);
  }

  // Starts the read and send loops, each on its own task; returns at once.
  // Call once.
  void Run();

  // Queues a message, waiting while the queue is full. Fails with
  // errs::eof() once the dispatcher is done (the message is dropped).
  asio::awaitable<Error> Send(Message m);
  // The same from a plain thread.
  Error SendBlocking(Message m);

  // The send queue (the message transporter writes into it directly).
  SendQueuePtr SendChannel() const { return send_; }

  // Set when the read loop has ended.
  const Waiter& Done() const { return done_; }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> send_loop();
  void finish();

  StreamPtr rw_;
  SendQueuePtr send_;
  Waiter done_;
  std::array<MsgHandler, std::variant_size_v<Message>> handlers_;
  Task read_task_, send_task_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

DispatcherPtr NewDispatcher(StreamPtr rw);

// A handler that runs `handler` for each message as a new task on a strand
// of `ex` and returns at once, so a slow handler does not stall reading.
MsgHandler AsyncHandler(asio::any_io_executor ex, MsgHandler handler);

}  // namespace orb::msg
