// A bounded, thread-safe queue of messages with waiting producers and
// consumers, and an end: once ended, waiting and later `push` calls fail at
// once with the end-of-stream error and `pop` returns nothing, so nobody
// blocks on a queue whose consumer has gone.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orb::msg {

template <class T>
class MsgQueue {
 public:
  explicit MsgQueue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  std::size_t capacity() const { return cap_; }

  // Waits for room and queues `v`. Fails with errs::eof() when the queue
  // has ended, with the context's error when `ctx` ends first, and with
  // errs::canceled() when the awaiting task is cancelled.
  asio::awaitable<Error> push(T v, const Context* ctx = nullptr) {
    for (;;) {
      std::shared_ptr<Waiter> ev;
      {
        std::lock_guard lk(mu_);
        if (ended_) co_return errs::eof();
        if (ctx && ctx->done()) co_return ctx->err();
        if (items_.size() < cap_) {
          items_.push_back(std::move(v));
          wake_locked(pop_waiters_);
          co_return Error{};
        }
        ev = std::make_shared<Waiter>();
        push_waiters_.push_back(ev);
      }
      Context::Registration reg;
      if (ctx) reg = ctx->on_done([ev] { ev->set(); });
      co_await ev->wait();
      if (!ev->is_set()) {
        forget(push_waiters_, ev);
        co_return errs::canceled();
      }
    }
  }

  // Queues `v` when there is room; false when full or ended.
  bool try_push(T& v) {
    std::lock_guard lk(mu_);
    if (ended_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    wake_locked(pop_waiters_);
    return true;
  }

  // The same as push, blocking the calling thread (never call it on an
  // executor thread).
  Error push_blocking(T v) {
    for (;;) {
      Waiter ev;
      {
        std::lock_guard lk(mu_);
        if (ended_) return errs::eof();
        if (items_.size() < cap_) {
          items_.push_back(std::move(v));
          wake_locked(pop_waiters_);
          return {};
        }
        push_waiters_.push_back(std::make_shared<Waiter>(ev));
      }
      ev.wait_blocking();
    }
  }

  // Waits for the next item. Nothing once the queue has ended (items still
  // queued then are dropped), when `ctx` ends, or on task cancellation.
  asio::awaitable<std::optional<T>> pop(const Context* ctx = nullptr) {
    for (;;) {
      std::shared_ptr<Waiter> ev;
      {
        std::lock_guard lk(mu_);
        if (ended_) co_return std::nullopt;
        if (ctx && ctx->done()) co_return std::nullopt;
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          wake_locked(push_waiters_);
          co_return v;
        }
        ev = std::make_shared<Waiter>();
        pop_waiters_.push_back(ev);
      }
      Context::Registration reg;
      if (ctx) reg = ctx->on_done([ev] { ev->set(); });
      co_await ev->wait();
      if (!ev->is_set()) {
        forget(pop_waiters_, ev);
        co_return std::nullopt;
      }
    }
  }

  // Ends the queue: drops queued items and wakes every waiter. Idempotent.
  void end() {
    std::list<std::shared_ptr<Waiter>> a, b;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      items_.clear();
      a.swap(push_waiters_);
      b.swap(pop_waiters_);
    }
    for (auto& e : a) e->set();
    for (auto& e : b) e->set();
  }

  bool ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Every waiter re-checks the state, so waking all is always correct; the
  // queues this serves are small and rarely contended.
  void wake_locked(std::list<std::shared_ptr<Waiter>>& waiters) {
    for (auto& e : waiters) e->set();
    waiters.clear();
  }
  void forget(std::list<std::shared_ptr<Waiter>>& waiters, const std::shared_ptr<Waiter>& ev) {
    std::lock_guard lk(mu_);
    waiters.remove(ev);
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t cap_;
  bool ended_ = false;
  std::list<std::shared_ptr<Waiter>> push_waiters_;
  std::list<std::shared_ptr<Waiter>> pop_waiters_;
};

}  // namespace orb::msg
