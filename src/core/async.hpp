// The async core: waiters, cancellation contexts, tasks, timers.
//
// Model
// - Work runs as C++20 coroutines (`asio::awaitable`) on Asio executors.
// - A `Context` is a node in a tree: ending a context (cancel or deadline)
//   ends all of its descendants. Every long-running operation takes one.
//   A child that is dropped without being ended unregisters itself from its
//   parent, so a long-lived parent does not accumulate dead children.
// - `spawn(ex, ctx, body)` starts a task on a strand of `ex` whose Asio
//   cancellation slot is wired to `ctx`: when the context ends, every Asio
//   operation pending in that task completes with operation_aborted. After
//   that the task keeps running normally (so it can clean up); loops must
//   check `ctx.done()` before they block again. A context that ends before
//   the task's body has started is delivered once it has.
// - Called on a thread that runs `ex`, spawn may start the body right there
//   and run it up to its first suspension before returning: do not spawn
//   while holding a lock the body takes, and post first in a body that must
//   not delay its spawner.
// - `Waiter` is the one way to wait for something to happen: a latch
//   (`set`) or a pulse (`notify`) with an epoch, so a waiter that read the
//   epoch before checking its condition cannot miss the change. A wait ends
//   with an error when its context ends or its task is cancelled: that is
//   always reported, never swallowed. `Channel<T>` (core/channel.hpp) is
//   built on it.
// - `Task` is the handle to wait for a started task, from a coroutine
//   (`co_await task.wait()`) or from a plain thread (`task.wait_blocking()`).
// Everything here is safe to call from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace orb {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// A cancellation context.
class Context {
 public:
  // A context that never ends.
  static Context background();

  // A child that can be cancelled on its own with `cancel()`.
  Context with_cancel() const;
  // A child that also ends at the given time (or the parent's deadline,
  // whichever is earlier).
  Context with_deadline(TimePoint when) const;
  Context with_timeout(Duration d) const;

  // Ends this context and its descendants with errs::canceled(). No effect
  // on the background context or on an already ended context.
  void cancel() const;

  bool done() const;
  // errs::canceled(), errs::deadline_exceeded(), or no error while running.
  Error err() const;
  std::optional<TimePoint> deadline() const;

  // Completes when the context ends.
  asio::awaitable<void> wait() const;
  bool wait_blocking(std::optional<Duration> timeout = std::nullopt) const;

  // Runs `fn` once when the context ends (at once if it already has). The
  // callback stays registered while the returned handle lives; dropping the
  // handle while `fn` runs on another thread waits for it to return, so what
  // `fn` captured (an executor, say) is never used after that.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  struct State;

 private:
  friend class Waiter;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A waitable signal, shared by its copies (a copy is another handle to the
// same waiter).
//
// - `set()` latches it: every pending and later wait completes at once.
// - `notify()` pulses it: the waits pending now complete, later ones block.
// - `epoch()` counts set/notify calls. To wait for a condition guarded by
//   your own mutex: read the epoch under that mutex while the condition is
//   false, unlock, then `wait(seen, ctx)`; whoever changes the condition
//   calls notify() afterwards. A change in between completes the wait at
//   once, so no wake-up is lost.
//
// A wait completes with no error when woken; with the context's error when
// `ctx` ends first (errs::canceled() or errs::deadline_exceeded()); with
// errs::canceled() when the awaiting task's cancellation slot fires while
// it waits (like Asio's own operations, a wait that starts after the task
// was cancelled is not affected: cleanup code can still wait). The wait
// removes its cancellation handler on every
// outcome, so a later cancellation never reaches an unrelated operation.
// A pending wait holds no allocation of its own beyond a recycled node.
class Waiter {
 public:
  Waiter();

  void set();
  void notify();
  bool is_set() const;
  std::uint64_t epoch() const;

  // Waits for a set/notify after `seen` (at once if one came already).
  asio::awaitable<Error> wait(std::uint64_t seen, Context ctx = Context::background()) const;
  // Waits for the next set/notify from now (at once if set).
  asio::awaitable<Error> wait(Context ctx = Context::background()) const;
  // Blocks the calling thread (never an executor thread); false when the
  // timeout passed first.
  bool wait_blocking(std::uint64_t seen, std::optional<Duration> timeout = std::nullopt) const;
  bool wait_blocking(std::optional<Duration> timeout = std::nullopt) const;

  // Registers a callback run once on set() (at once, on the calling thread,
  // if already set). Returns an id for `remove_callback` (0 when it ran).
  std::uint64_t add_callback(std::function<void()> fn) const;
  // Unregisters a callback. If set() is running it on another thread right
  // now, waits until it has returned (and its captures are gone): do not
  // call it holding a lock that the callback takes.
  void remove_callback(std::uint64_t id) const;

  struct State;

 private:
  friend class Context;
  std::shared_ptr<State> s_;
};

// Handle of a started task.
class Task {
 public:
  Task() = default;
  bool valid() const { return done_ != nullptr; }
  bool done() const { return !done_ || done_->is_set(); }
  // Completes when the task has finished.
  asio::awaitable<void> wait() const;
  void wait_blocking() const;
  bool wait_blocking_for(Duration timeout) const;
  // The error the task ended with: an escaped exception becomes an error.
  Error error() const;


  // Internal: shared completion state.
  struct Shared;
  Task(std::shared_ptr<Waiter> done, std::shared_ptr<Shared> shared)
      : done_(std::move(done)), shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Waiter> done_;
  std::shared_ptr<Shared> shared_;
};

// Starts `body` on a new strand of `ex`, with its cancellation wired to `ctx`.
Task spawn(asio::any_io_executor ex, Context ctx, asio::awaitable<void> body);
// Same, for a body that returns an error, kept in Task::error().
Task spawn_result(asio::any_io_executor ex, Context ctx, asio::awaitable<Error> body);

// Waits for a set of tasks (the program's "wait group").
class TaskGroup {
 public:
  void add(Task t);
  asio::awaitable<void> wait();
  void wait_blocking();

 private:
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Sleeps for `d`; returns the context's error when it ended first.
asio::awaitable<Error> sleep_for(Context ctx, Duration d);
asio::awaitable<Error> sleep_until(Context ctx, TimePoint t);

// Runs `op` and returns its result; when `ctx` ends first the pending Asio
// operations inside `op` are cancelled (they see operation_aborted).
// Use it for a single operation inside a task that is not bound to `ctx`.
asio::awaitable<void> run_with_context(Context ctx, asio::awaitable<void> op);

// A periodic ticker: `tick` completes at each period boundary; ticks that
// were missed while nobody waited are dropped, not queued.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, Duration period);
  // Waits for the next tick; returns the context's error when it ended first.
  asio::awaitable<Error> tick(Context ctx);
  // Changes the period; the next tick is one new period from now.
  void reset(Duration period);
  Duration period() const { return period_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  Duration period_;
  TimePoint next_;
};

namespace detail {
struct PostGate;
}

// Hands work to an io_context from any thread (the deadline thread, a
// cancelling task of another runtime) without outliving it. A task left
// suspended through its runtime's end can still be reached by a deadline
// or a cancellation afterwards; what it hands over then is dropped instead
// of queued on freed memory. Make the gate where the io_context is alive:
// when the I/O object that will use it is made.
class IoGate {
 public:
  IoGate() = default;  // no gate: hands over unconditionally
  explicit IoGate(const asio::any_io_executor& ex);
  // asio::dispatch / asio::post of `fn` on `ex` while its io_context lives;
  // false (and `fn` dropped on this thread) once it has shut down.
  bool dispatch(const asio::any_io_executor& ex, std::function<void()> fn) const;
  bool post(const asio::any_io_executor& ex, std::function<void()> fn) const;

 private:
  std::shared_ptr<detail::PostGate> gate_;
};

// An io_context with its own threads: what the tunnel runtime runs on.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  // Stops the threads after the queued work; idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Converts an Asio error code into an error, mapping end-of-stream to
// errs::eof() and cancellation to errs::canceled().
Error from_asio(const boost::system::error_code& ec, std::string_view context = {});

}  // namespace orb
