// A bounded channel of values between tasks and threads.
//
// Model
// - Holds up to `capacity` values (at least 1; a capacity of 0 is taken as
//   1: there is no rendezvous mode). Values come out in the order they went
//   in.
// - `send(ctx, v)` waits for room; `try_send(v)` never waits and says
//   whether the value went in, the channel was full or it was closed.
//   `receive(ctx)` waits for a value; `try_receive()` never waits.
// - `close(reason)` is final and idempotent: senders (waiting or later) fail
//   at once with `reason`; receivers first drain what is buffered, then get
//   `reason`. The default reason is errs::closed().
// - A waiting send or receive ends with the context's error when `ctx` ends
//   and with errs::canceled() when its task is cancelled (see Waiter); the
//   value of a send that failed is dropped. An operation that can complete
//   at once does so without looking at `ctx`.
// - Every call is safe from any thread. Waiting holds no allocation per wait;
//   the buffer grows to the capacity once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orb {

enum class ChannelStatus { sent, full, closed };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return cap_; }

  asio::awaitable<Error> send(Context ctx, T v) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return reason_;
        if (count_ < cap_) {
          push(std::move(v));
          break;
        }
        seen = room_.epoch();
      }
      if (auto e = co_await room_.wait(seen, ctx)) co_return e;
    }
    ready_.notify();
    co_return Error{};
  }

  // Moves from `v` only when it was sent, so a refused value stays with the
  // caller (to be closed or dropped as it sees fit).
  ChannelStatus try_send(T& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return ChannelStatus::closed;
      if (count_ >= cap_) return ChannelStatus::full;
      push(std::move(v));
    }
    ready_.notify();
    return ChannelStatus::sent;
  }

  // The same as send, blocking the calling thread: never call it on an
  // executor thread.
  Error send_blocking(T v) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lk(mu_);
        if (closed_) return reason_;
        if (count_ < cap_) {
          push(std::move(v));
          break;
        }
        seen = room_.epoch();
      }
      room_.wait_blocking(seen);
    }
    ready_.notify();
    return {};
  }

  asio::awaitable<Result<T>> receive(Context ctx) {
    for (;;) {
      std::uint64_t seen;
      {
        std::unique_lock lk(mu_);
        if (count_ > 0) co_return pop(lk);
        if (closed_) co_return reason_;
        seen = ready_.epoch();
      }
      if (auto e = co_await ready_.wait(seen, ctx)) co_return e;
    }
  }

  // Nothing when the channel is empty (or closed and drained).
  std::optional<T> try_receive() {
    std::unique_lock lk(mu_);
    if (count_ == 0) return std::nullopt;
    return pop(lk);
  }

  void close(Error reason = errs::closed()) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      reason_ = reason ? std::move(reason) : errs::closed();
    }
    ready_.notify();
    room_.notify();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  // REQUIRES: `lk` holds mu_ and a value is buffered. Releases the lock.
  T pop(std::unique_lock<std::mutex>& lk) {
    T v(std::move(*ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lk.unlock();
    room_.notify();
    return v;
  }

  // REQUIRES: mu_ held and count_ < cap_. The ring doubles until it reaches
  // the capacity, then stays.
  void push(T v) {
    if (count_ == ring_.size()) {
      std::vector<std::optional<T>> bigger(std::min(cap_, std::max<std::size_t>(4, ring_.size() * 2)));
      for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(bigger);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(v));
    ++count_;
  }

  mutable std::mutex mu_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0, count_ = 0;
  const std::size_t cap_;
  bool closed_ = false;
  Error reason_;
  Waiter ready_;  // notified when a value arrives or at close
  Waiter room_;   // notified when a value leaves or at close
};

}  // namespace orb
