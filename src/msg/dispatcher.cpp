#include "msg/dispatcher.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "msg/codec.hpp"

namespace orb::msg {

namespace {

// The body of a handler's task. An exception thrown by the handler leaves
// this coroutine and is turned into the task's error by spawn.
asio::awaitable<void> call_handler(MsgHandler::Fn fn, Message m) {
  // A task spawned from a runtime thread starts there and then; give the
  // read loop that spawned it its thread back before the handler runs.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  fn(std::move(m));
}

}  // namespace

MsgHandler AsyncHandler(MsgHandler handler) {
  handler.async_ = true;
  return handler;
}

Dispatcher::Dispatcher(StreamPtr rw) : rw_(std::move(rw)), send_(std::make_shared<SendQueue>(kSendQueueCapacity)) {}

Dispatcher::~Dispatcher() = default;

DispatcherPtr NewDispatcher(StreamPtr rw) { return std::make_shared<Dispatcher>(std::move(rw)); }

void Dispatcher::RegisterHandler(const Message& example, MsgHandler handler) {
  handlers_[example.index()] = std::move(handler);
}

Task Dispatcher::Run(Context ctx) {
  // Not mu_: the loops may start on this thread inside spawn, and a failing
  // handler takes mu_.
  std::lock_guard lk(run_mu_);
  if (run_task_.valid()) return run_task_;
  {
    std::lock_guard lk2(mu_);
    stop_ = ctx.with_cancel();
  }
  // The run task itself is not bound to the context: it must outlive the
  // loops it waits for, and they end on their own when the context does.
  run_task_ = spawn_result(rw_->get_executor(), Context::background(), run_loops(shared_from_this(), *stop_));
  return run_task_;
}

asio::awaitable<Error> Dispatcher::run_loops(Ptr d, Context ctx) {
  auto ex = d->rw_->get_executor();
  Task send = spawn(ex, ctx, send_loop(d, ctx));
  Task read = spawn_result(ex, ctx, read_loop(d, ctx));
  co_await read.wait();
  d->finish();
  co_await send.wait();
  co_await d->handler_tasks_.wait();
  Error handler_err;
  {
    std::lock_guard lk(d->mu_);
    handler_err = d->handler_err_;
  }
  if (handler_err) co_return handler_err;
  if (ctx.done()) co_return ctx.err();
  co_return read.error();
}

asio::awaitable<Error> Dispatcher::Send(Message m) { co_return co_await send_->send(Context::background(), std::move(m)); }

Error Dispatcher::SendBlocking(Message m) { return send_->send_blocking(std::move(m)); }

asio::awaitable<void> Dispatcher::send_loop(Ptr d, Context ctx) {
  std::string frame;
  for (;;) {
    auto m = co_await d->send_->receive(ctx);
    // Once done, what is still queued is dropped, not written.
    if (!m || d->done_.is_set()) co_return;
    frame.clear();
    Error err = AppendFrame(frame, *m);
    if (err) {
      // Only an oversized message fails here; the peer would drop the
      // frame, so it is not sent and the connection stays usable.
      log::warnf("drop %s message: %v", type_name(*m), err);
      continue;
    }
    auto r = co_await d->rw_->write(asio::buffer(frame));
    if (r.err) {
      // A connection we cannot write to is finished: closing it ends the
      // read loop, and with it the dispatcher, so the session reconnects.
      d->rw_->close();
      co_return;
    }
  }
}

asio::awaitable<Error> Dispatcher::read_loop(Ptr d, Context ctx) {
  for (;;) {
    // A context that ended between two reads cancels nothing by itself.
    if (ctx.done()) co_return ctx.err();
    auto m = co_await ReadMsg(d->rw_);
    if (!m) co_return m.error();
    const auto& h = d->handlers_[m->index()];
    if (!h) continue;
    if (h.async_) {
      d->start_async(ctx, h.fn_, std::move(*m));
    } else {
      h.fn_(std::move(*m));
    }
  }
}

void Dispatcher::start_async(const Context& ctx, const MsgHandler::Fn& fn, Message m) {
  // The watcher is not bound to the context so that it always learns how
  // the handler's task ended.
  handler_tasks_.add(
      spawn(rw_->get_executor(), Context::background(), watch_handler(shared_from_this(), ctx, fn, std::move(m))));
}

asio::awaitable<void> Dispatcher::watch_handler(Ptr d, Context ctx, MsgHandler::Fn fn, Message m) {
  Task t = spawn(d->rw_->get_executor(), ctx, call_handler(std::move(fn), std::move(m)));
  co_await t.wait();
  if (auto e = t.error()) d->handler_failed(std::move(e));
}

void Dispatcher::handler_failed(Error err) {
  std::optional<Context> stop;
  {
    std::lock_guard lk(mu_);
    if (!handler_err_) handler_err_ = std::move(err);
    stop = stop_;
  }
  if (stop) stop->cancel();
}

void Dispatcher::finish() {
  // Close the queue first: whoever wakes on Done must find Send failing.
  send_->close(errs::eof());
  done_.set();
}

}  // namespace orb::msg
