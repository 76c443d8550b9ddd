// An I/O deadline for a socket-backed stream or packet connection: when the
// deadline passes, pending operations on the socket are cancelled and the
// owner reports errs::io_timeout() until the deadline is set again.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/async.hpp"

namespace orb::detail {

struct IoDeadline {
  explicit IoDeadline(asio::any_io_executor ex) : timer(std::move(ex)) {}

  // Runs on the socket's executor. `cancel` is called (on that executor,
  // while `owner` lives) when the deadline passes.
  template <class Owner, class Cancel>
  void arm(std::optional<TimePoint> t, std::weak_ptr<Owner> owner, Cancel cancel) {
    expired = false;
    ++generation;
    timer.cancel();
    if (!t) return;
    if (*t <= SteadyClock::now()) {
      expired = true;
      cancel();
      return;
    }
    timer.expires_at(*t);
    timer.async_wait([this, owner, gen = generation, cancel](const boost::system::error_code& ec) {
      auto keep = owner.lock();
      if (ec || !keep || generation != gen) return;
      expired = true;
      cancel();
    });
  }

  asio::steady_timer timer;
  bool expired = false;
  std::uint64_t generation = 0;
};

}  // namespace orb::detail
