// A copyable, type-erased one-shot completion handler for the program's own
// asynchronous operations (events, pipes). The handler is resumed on its
// own executor, and it keeps that executor's work count while pending.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace orb::detail {

using Completion = std::function<void(boost::system::error_code)>;

template <class Handler>
Completion erase_handler(Handler&& h) {
  using Executor = decltype(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                                boost::asio::execution::outstanding_work.tracked));
  struct State {
    std::optional<Executor> work;
    std::optional<std::decay_t<Handler>> handler;
  };
  auto st = std::make_shared<State>();
  st->work.emplace(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                       boost::asio::execution::outstanding_work.tracked));
  st->handler.emplace(std::forward<Handler>(h));
  // One-shot: the first call posts the handler and releases the work count
  // right there, while the executor's context is certainly alive. Copies of
  // the function that outlive the call (on any thread) then hold nothing
  // that refers to the context.
  return [st](boost::system::error_code ec) {
    if (!st->handler) return;
    Executor ex = std::move(*st->work);
    st->work.reset();
    auto handler = std::move(*st->handler);
    st->handler.reset();
    boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
  };
}

}  // namespace orb::detail
