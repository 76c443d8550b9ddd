// Runs one control connection: a read loop that hands every message to the
// handler registered for its type, and a send loop that is the only writer
// to the connection, fed by a queue of up to 100 messages.
//
// Model
// - `Run(ctx)` starts both loops and returns the task that owns them, like
//   every other long-running operation here. The task ends when the read
//   loop ends: the connection failed or closed (framing or JSON error
//   included), `ctx` ended, or a handler failed.
// - Then the done signal is set, the send loop stops, queued messages are
//   dropped and every `Send` — waiting or later — fails at once with the
//   end-of-stream error. A failed write closes the connection, so a
//   half-open connection ends the dispatcher instead of going unnoticed.
// - Handlers run inside tasks: a plain handler on the read loop's task
//   (a slow one stalls reading), an `AsyncHandler` on a task of its own
//   per message. An exception thrown by a handler never reaches a runtime
//   thread: it becomes an error that ends the dispatcher, and the run
//   task's error is that failure.
// - The run task finishes only after both loops and every handler task it
//   started have finished.
// Send may be called from any thread; handlers are registered before Run.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/stream.hpp"
#include "msg/msg.hpp"

namespace orb::msg {

inline constexpr std::size_t kSendQueueCapacity = 100;

using SendQueue = Channel<Message>;
using SendQueuePtr = std::shared_ptr<SendQueue>;

// What the dispatcher calls for one message type: a function of the
// message, run on the read loop or (made by AsyncHandler) on a task of its
// own.
class MsgHandler {
 public:
  using Fn = std::function<void(Message)>;
  MsgHandler() = default;
  template <class F>
    requires std::is_invocable_v<F&, Message> && (!std::is_same_v<std::decay_t<F>, MsgHandler>)
  MsgHandler(F fn) : fn_(std::move(fn)) {}  // NOLINT implicit: any callable is a handler

  explicit operator bool() const { return static_cast<bool>(fn_); }
  bool is_async() const { return async_; }

 private:
  friend class Dispatcher;
  friend MsgHandler AsyncHandler(MsgHandler handler);
  Fn fn_;
  bool async_ = false;
};

// A handler that runs `handler` for each message as a new task and returns
// at once, so a slow handler does not stall reading.
MsgHandler AsyncHandler(MsgHandler handler);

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

  // Starts the read and send loops on the connection's executor and returns
  // the task that runs them (see the model above). Its error says why the
  // dispatcher ended: the context's error when `ctx` ended, a handler's
  // failure, or else the read error (errs::eof() when the peer closed).
  // Call once; a later call returns the same task.
  Task Run(Context ctx);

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
  using Ptr = std::shared_ptr<Dispatcher>;
  static asio::awaitable<Error> run_loops(Ptr d, Context ctx);
  static asio::awaitable<Error> read_loop(Ptr d, Context ctx);
  static asio::awaitable<void> send_loop(Ptr d, Context ctx);
  static asio::awaitable<void> watch_handler(Ptr d, Context ctx, MsgHandler::Fn fn, Message m);
  void start_async(const Context& ctx, const MsgHandler::Fn& fn, Message m);
  void handler_failed(Error err);
  void finish();

  StreamPtr rw_;
  SendQueuePtr send_;
  Waiter done_;
  std::array<MsgHandler, std::variant_size_v<Message>> handlers_;

  std::mutex run_mu_;
  Task run_task_;
  std::mutex mu_;
  std::optional<Context> stop_;  // ends the loops when a handler fails
  Error handler_err_;     // the first handler failure
  TaskGroup handler_tasks_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

DispatcherPtr NewDispatcher(StreamPtr rw);

}  // namespace orb::msg
