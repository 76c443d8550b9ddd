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
#include <type_traits>

namespace orb::detail {

using Completion = std::function<void(boost::system::error_code)>;

template <class Handler>
Completion erase_handler(Handler&& h) {
  auto ex = boost::asio::prefer(boost::asio::get_associated_executor(h),
                                boost::asio::execution::outstanding_work.tracked);
  auto hp = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
  return [hp, ex](boost::system::error_code ec) {
    boost::asio::post(ex, boost::asio::append(std::move(*hp), ec));
  };
}

}  // namespace orb::detail
