#include "core/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "core/format.hpp"

namespace orb {

// ---------------------------------------------------------------- Waiter
//
// A pending asynchronous wait is a node linked into the waiter's list and,
// when its context can end, into the list of that context's waiter. Three
// parties can complete it: the waiter, the context, the task's cancellation
// slot. The first to flip `fired` wins and unlinks the node from the other
// list; each list membership and the slot's handler hold a reference, so the
// node lives until the last of them lets go.

namespace detail {

struct WaitOp;

struct WaitHook {
  WaitHook* prev = nullptr;
  WaitHook* next = nullptr;
  bool linked = false;  // guarded by the owner's mutex
  WaitOp* op = nullptr;
};

struct WaitOp {
  std::atomic<int> refs{0};
  std::atomic<bool> fired{false};
  std::shared_ptr<Waiter::State> waiter, ctx_done;  // the lists it may be in
  WaitHook on_waiter, on_ctx;
  void (*finish)(WaitOp*, boost::system::error_code) = nullptr;  // posts the handler
  void (*destroy)(WaitOp*) = nullptr;
};

}  // namespace detail

struct Waiter::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> epoch{0};
  bool set = false;
  int blocked = 0;  // threads in wait_blocking
  detail::WaitHook* head = nullptr;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback that set() is running now, outside the lock, and where:
  // remove_callback waits for it, so a callback never outlives its removal
  // (it may hold an executor whose owner goes away right after).
  std::uint64_t running = 0;
  std::thread::id running_on;
  int removers = 0;  // threads waiting in remove_callback

  // REQUIRES: mu held.
  void link(detail::WaitHook* h) {
    h->prev = nullptr;
    h->next = head;
    if (head) head->prev = h;
    head = h;
    h->linked = true;
  }
  void unlink(detail::WaitHook* h) {
    if (!h->linked) return;
    if (h->prev) h->prev->next = h->next;
    else head = h->next;
    if (h->next) h->next->prev = h->prev;
    h->prev = h->next = nullptr;
    h->linked = false;
  }
  // Detaches every pending wait; they are completed outside the lock.
  detail::WaitHook* take_all() {
    detail::WaitHook* list = head;
    for (auto* h = head; h; h = h->next) h->linked = false;
    head = nullptr;
    return list;
  }
  void wake(std::unique_lock<std::mutex>& lk);
};

namespace {

void release(detail::WaitOp* op) {
  if (op->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) op->destroy(op);
}

void unlink_from(const std::shared_ptr<Waiter::State>& st, detail::WaitHook& h) {
  if (!st) return;
  bool was_linked;
  {
    std::lock_guard lk(st->mu);
    was_linked = h.linked;
    st->unlink(&h);
  }
  if (was_linked) release(h.op);
}

// Completes the wait unless another party already did.
void try_fire(detail::WaitOp* op, boost::system::error_code ec) {
  if (op->fired.exchange(true, std::memory_order_acq_rel)) return;
  unlink_from(op->waiter, op->on_waiter);
  unlink_from(op->ctx_done, op->on_ctx);
  op->finish(op, ec);
}

// The handler kept in the task's cancellation slot while the wait is pending.
struct SlotCancel {
  detail::WaitOp* op;
  explicit SlotCancel(detail::WaitOp* o) : op(o) {}
  SlotCancel(SlotCancel&& o) noexcept : op(std::exchange(o.op, nullptr)) {}
  SlotCancel& operator=(SlotCancel&&) = delete;
  ~SlotCancel() {
    if (op) release(op);
  }
  void operator()(asio::cancellation_type) const { try_fire(op, asio::error::operation_aborted); }
};

// The io_context behind an executor, directly or through a strand; null
// for any other kind of executor.
template <std::uintptr_t Bits>
using IoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;
constexpr std::uintptr_t kTracked = 4;  // io_context's outstanding-work bit

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<IoExecutor<0>>()) return &e->context();
  if (auto* e = ex.target<IoExecutor<kTracked>>()) return &e->context();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<IoExecutor<0>>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<asio::strand<IoExecutor<kTracked>>>()) return &s->get_inner_executor().context();
  return nullptr;
}

// Wake-ups that other threads are posting into an io_context right now.
// Asio signals a sleeping io_context thread after it has queued the
// function and released its lock; if that function finishes a task whose
// owner then destroys the io_context, the signal would reach a destroyed
// condition variable. The io_context waits for the posts in flight as it
// shuts down (this service is created after its scheduler, so it shuts
// down first), and a post that comes later finds it closed.
}  // namespace

namespace detail {
struct PostGate {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool closed = false;

  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++in_flight;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--in_flight == 0) cv.notify_all();
  }
  void close() {
    std::unique_lock lk(mu);
    closed = true;
    cv.wait(lk, [&] { return in_flight == 0; });
  }
};

}  // namespace detail

namespace {
using detail::PostGate;

class PostGateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PostGateService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { gate->close(); }
  const std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
};

template <class Handler>
struct WaitOpImpl final : detail::WaitOp {
  // The handler's executor, keeping it busy while the wait is pending and
  // set up once for a later non-blocking submission (so finishing needs no
  // further conversion of a type-erased executor).
  static auto completion_executor(const Handler& h) {
    return asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked,
                        asio::execution::blocking.never, asio::execution::relationship.fork);
  }
  using WorkExecutor = decltype(completion_executor(std::declval<const Handler&>()));
  using Alloc = asio::recycling_allocator<WaitOpImpl>;

  // Runs where the wait starts, on the handler's io_context: it is alive.
  WaitOpImpl(Handler h)
      : work(completion_executor(h)),
        slot(asio::get_associated_cancellation_slot(h)),
        handler(std::move(h)) {
    finish = &do_finish;
    destroy = &do_destroy;
    io = io_context_of(asio::any_io_executor(*work));
    if (io) gate = asio::use_service<PostGateService>(*io).gate;
  }

  static WaitOpImpl* create(Handler h) {
    Alloc a;
    auto* p = std::allocator_traits<Alloc>::allocate(a, 1);
    return new (p) WaitOpImpl(std::move(h));
  }
  static void do_destroy(detail::WaitOp* base) {
    auto* self = static_cast<WaitOpImpl*>(base);
    self->~WaitOpImpl();
    Alloc a;
    std::allocator_traits<Alloc>::deallocate(a, self, 1);
  }
  // The handler runs on its own executor, which is also where the slot may
  // be emitted: the slot is cleared there, before the handler resumes.
  //
  // The finishing thread is often not one of the handler's (a context
  // cancelled elsewhere, the deadline thread). Once the handler has run,
  // its owner may destroy the io_context at once, so that thread must not
  // be left holding anything of it: the work count and any strand copy
  // travel inside the posted function and die on the io_context's own
  // thread; the thread itself posts through a plain, untracked io_context
  // executor, which owns nothing.
  static void do_finish(detail::WaitOp* base, boost::system::error_code ec) {
    auto* self = static_cast<WaitOpImpl*>(base);
    WorkExecutor ex = std::move(*self->work);
    self->work.reset();
    auto resume = [h = std::move(*self->handler), slot = self->slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    };
    self->handler.reset();
    auto* io = self->io;
    // On one of the io_context's own threads (a waiter set by another task
    // of the same runtime) there is nothing to fear: the runtime joins its
    // threads before it goes.
    if (!io || io->get_executor().running_in_this_thread()) {
      ex.execute(std::move(resume));
      return;
    }
    auto gate = std::move(self->gate);
    if (!gate->enter()) {
      // The io_context is gone and took its pending work with it; the
      // handler and work count refer to it, so they are let go without
      // being run or destroyed (a wait left pending through the runtime's
      // destruction and ended afterwards).
      new auto(std::move(resume));
      new auto(std::move(ex));
      return;
    }
    asio::post(io->get_executor(), [ex = std::move(ex), resume = std::move(resume)]() mutable {
      auto target = std::move(ex);
      asio::dispatch(target, std::move(resume));
    });
    gate->leave();
  }

  asio::io_context* io = nullptr;     // behind the handler's executor, if any
  std::shared_ptr<PostGate> gate;     // that io_context's posts in flight
  std::optional<WorkExecutor> work;
  asio::cancellation_slot slot;
  std::optional<Handler> handler;
};

template <class Token>
auto async_wait_waiter(std::shared_ptr<Waiter::State> w, std::uint64_t seen, std::shared_ptr<Waiter::State> ctx_done,
                       Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [w = std::move(w), seen, ctx_done = std::move(ctx_done)](auto handler) mutable {
        using Op = WaitOpImpl<decltype(handler)>;
        auto* op = Op::create(std::move(handler));
        // Both lists are known before the node can fire: whoever completes it
        // reads them from another thread.
        op->waiter = w;
        op->ctx_done = ctx_done;
        op->on_waiter.op = op;
        op->on_ctx.op = op;
        // One reference for this function until it returns.
        op->refs.store(1, std::memory_order_relaxed);
        if (op->slot.is_connected()) {
          op->refs.fetch_add(1, std::memory_order_relaxed);
          op->slot.template emplace<SlotCancel>(op);
        }
        bool woken = false;
        {
          std::lock_guard lk(w->mu);
          if (w->set || w->epoch.load(std::memory_order_relaxed) != seen) {
            woken = true;
          } else {
            op->refs.fetch_add(1, std::memory_order_relaxed);
            w->link(&op->on_waiter);
          }
        }
        if (woken) {
          try_fire(op, {});
        } else if (ctx_done) {
          bool ended = false;
          {
            std::lock_guard lk(ctx_done->mu);
            if (ctx_done->set) {
              ended = true;
            } else if (!op->fired.load(std::memory_order_acquire)) {
              // A node that already fired is not linked: its try_fire may
              // have passed this list already and would never unlink it.
              op->refs.fetch_add(1, std::memory_order_relaxed);
              ctx_done->link(&op->on_ctx);
            }
          }
          if (ended) try_fire(op, asio::error::operation_aborted);
        }
        release(op);
      },
      token);
}

}  // namespace

void Waiter::State::wake(std::unique_lock<std::mutex>& lk) {
  epoch.fetch_add(1, std::memory_order_release);
  auto* list = take_all();
  bool notify_threads = blocked > 0;
  lk.unlock();
  if (notify_threads) cv.notify_all();
  while (list) {
    auto* h = list;
    list = h->next;
    h->prev = h->next = nullptr;
    // A node found through a context's list is a wait that the context
    // ended, not a wake-up.
    auto* op = h->op;
    try_fire(op, h == &op->on_ctx ? boost::system::error_code(asio::error::operation_aborted)
                                  : boost::system::error_code());
    release(op);
  }
}

Waiter::Waiter() : s_(std::make_shared<State>()) {}

void Waiter::set() {
  // A callback may drop the last handle to this waiter; the loop below
  // still needs its state.
  auto keep = s_;
  std::unique_lock lk(s_->mu);
  if (s_->set) return;
  s_->set = true;
  s_->wake(lk);
  // Callbacks run one at a time, each taken out of the map under the lock
  // and marked as running, so remove_callback either erases it first or
  // waits for it to finish. Ones added from now on run at once instead.
  lk.lock();
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    auto fn = std::move(it->second);
    s_->running = it->first;
    s_->running_on = std::this_thread::get_id();
    s_->callbacks.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;  // its captures go too before the removal may return
    lk.lock();
    s_->running = 0;
    if (s_->removers > 0) s_->cv.notify_all();
  }
}

void Waiter::notify() {
  std::unique_lock lk(s_->mu);
  s_->wake(lk);
}

bool Waiter::is_set() const {
  std::lock_guard lk(s_->mu);
  return s_->set;
}

std::uint64_t Waiter::epoch() const { return s_->epoch.load(std::memory_order_acquire); }

bool Waiter::wait_blocking(std::uint64_t seen, std::optional<Duration> timeout) const {
  std::unique_lock lk(s_->mu);
  auto ready = [&] { return s_->set || s_->epoch.load(std::memory_order_relaxed) != seen; };
  ++s_->blocked;
  bool ok = true;
  if (!timeout) s_->cv.wait(lk, ready);
  else ok = s_->cv.wait_for(lk, *timeout, ready);
  --s_->blocked;
  return ok;
}

bool Waiter::wait_blocking(std::optional<Duration> timeout) const { return wait_blocking(epoch(), timeout); }

std::uint64_t Waiter::add_callback(std::function<void()> fn) const {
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

void Waiter::remove_callback(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return;
  // Running on this thread: the callback is removing itself (or a caller
  // up its stack is); waiting would never end.
  if (s_->running != id || s_->running_on == std::this_thread::get_id()) return;
  ++s_->removers;
  s_->cv.wait(lk, [&] { return s_->running != id; });
  --s_->removers;
}

// ---------------------------------------------------------------- Context

struct Context::State {
  Waiter done;
  std::mutex mu;
  Error err;
  bool cancellable = true;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  std::uint64_t parent_cb = 0;                // guarded by mu
  std::shared_ptr<asio::steady_timer> timer;  // guarded by mu

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A child dropped while still running leaves its parent's callback list
  // and stops its deadline timer, so nothing outlives it.
  ~State() {
    if (parent && parent_cb) parent->done.remove_callback(parent_cb);
    if (timer) cancel_timer(std::move(timer));
  }

  static void cancel_timer(std::shared_ptr<asio::steady_timer> t) {
    // The timer belongs to the deadline thread; cancel it there.
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  void end(const Error& e) {
    std::uint64_t cb = 0;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (!cancellable || err) return;
      err = e;
      cb = std::exchange(parent_cb, 0);
      t = std::exchange(timer, nullptr);
    }
    if (parent && cb) parent->done.remove_callback(cb);
    if (t) cancel_timer(std::move(t));
    done.set();
  }
};

// Defined here, after Context::State, which it reads.
asio::awaitable<Error> Waiter::wait(std::uint64_t seen, Context ctx) const {
  if (auto e = ctx.err()) co_return e;
  if (epoch() != seen || is_set()) co_return Error{};
  // The background context never ends: no need to listen to it.
  std::shared_ptr<State> ctx_done;
  if (ctx.s_->cancellable) ctx_done = ctx.s_->done.s_;
  boost::system::error_code ec;
  co_await async_wait_waiter(s_, seen, std::move(ctx_done), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Error{};
  if (auto e = ctx.err()) co_return e;
  co_return errs::canceled();
}

asio::awaitable<Error> Waiter::wait(Context ctx) const { return wait(epoch(), std::move(ctx)); }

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
  // A parent that can never end (the background) needs no registration.
  if (!parent->cancellable) return s;
  std::weak_ptr<Context::State> weak = s;
  auto pweak = std::weak_ptr<Context::State>(parent);
  // The callback may run at once, or on another thread before add_callback
  // returns: the id is stored under the lock, and end() takes it under the
  // same lock, so a callback that already ran leaves a stale id that removes
  // nothing.
  auto id = parent->done.add_callback([weak, pweak] {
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
  std::lock_guard lk(s->mu);
  if (!s->err) s->parent_cb = id;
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
  {
    std::lock_guard lk(s->mu);
    // Ended (by the parent) between creation and arming: no timer needed.
    if (s->err) return Context(s);
    s->timer = timer;
  }
  // Every operation on the timer runs on the deadline thread, so arming it
  // is posted there too; a cancel posted later by end() runs after it.
  std::weak_ptr<State> weak = s;
  asio::post(deadline_thread().io(), [weak, timer] {
    timer->async_wait([weak, timer](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto st = weak.lock()) st->end(errs::deadline_exceeded());
    });
  });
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

asio::awaitable<void> Context::wait() const { (void)co_await s_->done.wait(); }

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
  if (done_) (void)co_await done_->wait();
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
  auto done = std::make_shared<Waiter>();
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

asio::awaitable<Error> sleep_until(Context ctx, TimePoint when) {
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

asio::awaitable<Error> sleep_for(Context ctx, Duration d) {
  return sleep_until(std::move(ctx), SteadyClock::now() + d);
}

asio::awaitable<void> run_with_context(Context ctx, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto reg = ctx.on_done([ex, signal, alive, gate = IoGate(ex)] {
    gate.post(ex, [signal, alive] {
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

asio::awaitable<Error> Ticker::tick(Context ctx) {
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

IoGate::IoGate(const asio::any_io_executor& ex) {
  if (auto* io = io_context_of(ex)) gate_ = asio::use_service<PostGateService>(*io).gate;
}

bool IoGate::dispatch(const asio::any_io_executor& ex, std::function<void()> fn) const {
  if (!gate_) {
    asio::dispatch(ex, std::move(fn));
    return true;
  }
  if (!gate_->enter()) return false;
  asio::dispatch(ex, std::move(fn));
  gate_->leave();
  return true;
}

bool IoGate::post(const asio::any_io_executor& ex, std::function<void()> fn) const {
  if (!gate_) {
    asio::post(ex, std::move(fn));
    return true;
  }
  if (!gate_->enter()) return false;
  asio::post(ex, std::move(fn));
  gate_->leave();
  return true;
}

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
