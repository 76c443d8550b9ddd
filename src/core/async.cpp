#include "core/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "core/completion.hpp"
#include "core/format.hpp"

namespace orb {

// ---------------------------------------------------------------- Event

struct Event::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

Event::Event() : s_(std::make_shared<State>()) {}

void Event::set() {
  std::map<std::uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(s_->mu);
    if (s_->set) return;
    s_->set = true;
    cbs.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

bool Event::is_set() const {
  std::lock_guard lk(s_->mu);
  return s_->set;
}

std::uint64_t Event::add_callback(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->set) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Event::remove_callback(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

bool Event::wait_blocking(std::optional<Duration> timeout) const {
  std::unique_lock lk(s_->mu);
  if (!timeout) {
    s_->cv.wait(lk, [&] { return s_->set; });
    return true;
  }
  return s_->cv.wait_for(lk, *timeout, [&] { return s_->set; });
}

namespace {

// One pending waiter: completed exactly once, by the event or by its
// cancellation slot, whichever comes first.
struct WaitOp {
  detail::Completion complete;
  std::atomic<bool> fired{false};
  std::uint64_t id = 0;
};

template <class Token>
auto async_wait_event(const Event& ev, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [ev](auto handler) {
        auto op = std::make_shared<WaitOp>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        op->complete = detail::erase_handler(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([op, ev](asio::cancellation_type) {
            if (op->fired.exchange(true)) return;
            ev.remove_callback(op->id);
            op->complete(asio::error::operation_aborted);
          });
        }
        // The callback may run at once (event already set).
        auto id = ev.add_callback([op] {
          if (op->fired.exchange(true)) return;
          op->complete({});
        });
        op->id = id;
      },
      token);
}

}  // namespace

asio::awaitable<void> Event::wait() const {
  if (is_set()) co_return;
  boost::system::error_code ec;
  co_await async_wait_event(*this, asio::redirect_error(asio::use_awaitable, ec));
}

// ---------------------------------------------------------------- Context

struct Context::State {
  Event done;
  std::mutex mu;
  Error err;
  bool cancellable = true;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  std::uint64_t parent_cb = 0;
  std::shared_ptr<asio::steady_timer> timer;

  void end(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (!cancellable || err) return;
      err = e;
    }
    if (parent) {
      parent->done.remove_callback(parent_cb);
    }
    if (auto t = std::exchange(timer, nullptr)) {
      // The timer belongs to the deadline thread; cancel it there.
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    done.set();
  }
};

namespace {

// The thread that fires context deadlines.
class DeadlineThread {
 public:
  DeadlineThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~DeadlineThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

DeadlineThread& deadline_thread() {
  static DeadlineThread t;
  return t;
}

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  {
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  auto pweak = std::weak_ptr<Context::State>(parent);
  s->parent_cb = parent->done.add_callback([weak, pweak] {
    auto child = weak.lock();
    auto p = pweak.lock();
    if (!child) return;
    Error e;
    if (p) {
      std::lock_guard lk(p->mu);
      e = p->err;
    }
    child->end(e ? e : errs::canceled());
  });
  return s;
}

}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::with_cancel() const { return Context(make_child(s_)); }

Context Context::with_deadline(TimePoint when) const {
  auto s = make_child(s_);
  {
    std::lock_guard lk(s->mu);
    if (s->deadline && *s->deadline <= when) return Context(s);
    s->deadline = when;
  }
  if (when <= SteadyClock::now()) {
    s->end(errs::deadline_exceeded());
    return Context(s);
  }
  auto timer = std::make_shared<asio::steady_timer>(deadline_thread().io(), when);
  std::weak_ptr<State> weak = s;
  s->timer = timer;
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) st->end(errs::deadline_exceeded());
  });
  if (s->done.is_set()) {
    // Parent ended between creation and arming.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  return Context(s);
}

Context Context::with_timeout(Duration d) const { return with_deadline(SteadyClock::now() + d); }

void Context::cancel() const { s_->end(errs::canceled()); }

bool Context::done() const { return s_->done.is_set(); }

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

asio::awaitable<void> Context::wait() const { return s_->done.wait(); }

bool Context::wait_blocking(std::optional<Duration> timeout) const { return s_->done.wait_blocking(timeout); }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto s = std::static_pointer_cast<State>(state_.lock())) s->done.remove_callback(id_);
  state_.reset();
  id_ = 0;
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration r;
  r.id_ = s_->done.add_callback(std::move(fn));
  if (r.id_) r.state_ = s_;
  return r;
}

// ---------------------------------------------------------------- Task

struct Task::Shared {
  std::mutex mu;
  Error err;
};

asio::awaitable<void> Task::wait() const {
  if (done_) co_await done_->wait();
}

void Task::wait_blocking() const {
  if (done_) done_->wait_blocking();
}

bool Task::wait_blocking_for(Duration timeout) const { return !done_ || done_->wait_blocking(timeout); }

Error Task::error() const {
  if (!shared_) return {};
  std::lock_guard lk(shared_->mu);
  return shared_->err;
}

namespace {

Error from_exception(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return from_asio(e.code());
  } catch (const std::exception& e) {
    return make_error(std::string("task failed: ") + e.what());
  } catch (...) {
    return make_error("task failed: unknown exception");
  }
}

// Cancellation of one task. Touched only on the task's strand.
struct TaskCancel {
  asio::cancellation_signal signal;
  // Asio throws out of a coroutine thread that is cancelled before its
  // body has turned off throw-on-cancel, and nothing catches that: a
  // cancellation that arrives before the body starts is held back until it
  // has.
  bool started = false;
  bool pending = false;
};

template <class Body>
Task spawn_impl(asio::any_io_executor ex, Context ctx, Body body) {
  auto done = std::make_shared<Event>();
  auto shared = std::make_shared<Task::Shared>();
  auto strand = asio::make_strand(ex);
  auto cancel = std::make_shared<TaskCancel>();
  // The signal may only be emitted on the task's strand.
  auto reg = std::make_shared<Context::Registration>(ctx.on_done([strand, cancel, done] {
    asio::post(strand, [cancel, done] {
      if (done->is_set()) return;
      if (!cancel->started) {
        cancel->pending = true;
        return;
      }
      cancel->signal.emit(asio::cancellation_type::terminal);
    });
  }));
  auto finish = [done, shared, reg, cancel](std::exception_ptr ep, Error err) {
    if (ep) err = from_exception(ep);
    {
      std::lock_guard lk(shared->mu);
      shared->err = std::move(err);
    }
    reg->reset();
    done->set();
  };
  auto wrapper = [](Body b, std::shared_ptr<TaskCancel> c) -> asio::awaitable<Error> {
    co_await asio::this_coro::throw_if_cancelled(false);
    c->started = true;
    if (c->pending) c->signal.emit(asio::cancellation_type::terminal);
    if constexpr (std::is_same_v<Body, asio::awaitable<void>>) {
      co_await std::move(b);
      co_return Error{};
    } else {
      co_return co_await std::move(b);
    }
  };
  asio::co_spawn(strand, wrapper(std::move(body), cancel),
                 asio::bind_cancellation_slot(cancel->signal.slot(), [finish](std::exception_ptr ep, Error err) {
                   finish(ep, std::move(err));
                 }));
  return Task(std::move(done), std::move(shared));
}

}  // namespace

Task spawn(asio::any_io_executor ex, Context ctx, asio::awaitable<void> body) {
  return spawn_impl(std::move(ex), std::move(ctx), std::move(body));
}

Task spawn_result(asio::any_io_executor ex, Context ctx, asio::awaitable<Error> body) {
  return spawn_impl(std::move(ex), std::move(ctx), std::move(body));
}

void TaskGroup::add(Task t) {
  std::lock_guard lk(mu_);
  // Forget finished tasks so a long-lived group does not grow.
  std::erase_if(tasks_, [](const Task& x) { return x.done(); });
  tasks_.push_back(std::move(t));
}

asio::awaitable<void> TaskGroup::wait() {
  for (;;) {
    Task t;
    {
      std::lock_guard lk(mu_);
      std::erase_if(tasks_, [](const Task& x) { return x.done(); });
      if (tasks_.empty()) co_return;
      t = tasks_.front();
    }
    co_await t.wait();
  }
}

void TaskGroup::wait_blocking() {
  for (;;) {
    Task t;
    {
      std::lock_guard lk(mu_);
      std::erase_if(tasks_, [](const Task& x) { return x.done(); });
      if (tasks_.empty()) return;
      t = tasks_.front();
    }
    t.wait_blocking();
  }
}

// ---------------------------------------------------------------- timers

asio::awaitable<Error> sleep_until(const Context& ctx, TimePoint when) {
  if (auto e = ctx.err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, when);
  auto reg = ctx.on_done([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (auto e = ctx.err()) co_return e;
  if (ec) co_return from_asio(ec);
  co_return Error{};
}

asio::awaitable<Error> sleep_for(const Context& ctx, Duration d) {
  return sleep_until(ctx, SteadyClock::now() + d);
}

asio::awaitable<void> run_with_context(const Context& ctx, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto reg = ctx.on_done([ex, signal, alive] {
    asio::post(ex, [signal, alive] {
      if (*alive) signal->emit(asio::cancellation_type::terminal);
    });
  });
  co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  *alive = false;
}

Ticker::Ticker(asio::any_io_executor ex, Duration period)
    : timer_(std::make_shared<asio::steady_timer>(std::move(ex))), period_(period), next_(SteadyClock::now() + period) {}

void Ticker::reset(Duration period) {
  period_ = period;
  next_ = SteadyClock::now() + period;
}

asio::awaitable<Error> Ticker::tick(const Context& ctx) {
  if (auto e = ctx.err()) co_return e;
  auto now = SteadyClock::now();
  if (next_ < now) {
    // Drop the ticks nobody waited for; keep the phase.
    auto missed = (now - next_) / period_;
    next_ += period_ * missed;
    if (next_ < now) next_ += period_;
    // A tick was due: deliver it at once.
    next_ += period_;
    co_return Error{};
  }
  timer_->expires_at(next_);
  auto ex = timer_->get_executor();
  auto reg = ctx.on_done([t = timer_, ex] { asio::post(ex, [t] { t->cancel(); }); });
  boost::system::error_code ec;
  co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.reset();
  if (auto e = ctx.err()) co_return e;
  if (ec) co_return from_asio(ec);
  next_ += period_;
  co_return Error{};
}

// ---------------------------------------------------------------- Runtime

Runtime::Runtime(unsigned threads) : guard_(io_.get_executor()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Error from_asio(const boost::system::error_code& ec, std::string_view context) {
  if (!ec) return {};
  if (ec == asio::error::eof) return errs::eof();
  if (ec == asio::error::operation_aborted) {
    return context.empty() ? errs::canceled() : wrap(format("%s: %v", context, errs::canceled()), errs::canceled());
  }
  return system_error(ec, context);
}

}  // namespace orb
