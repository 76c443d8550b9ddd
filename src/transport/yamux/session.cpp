/*
 * Runs one yamux session over one connection: Core keeps the protocol Engine under one mutex and
 * runs a reader, a writer and a timer coroutine on the connection's executor, while YamuxStream
 * adapts one stream id to the Stream interface by calling the same engine under the same mutex.
 * Incoming bytes go from the reader into the engine's input and are copied out by stream reads.
 * Stream writes queue frames in the engine, and the writer takes everything queued and sends it in
 * one connection write. Every wait takes its Waiter's epoch under mu_ and waits on it after
 * unlocking. fail_locked is the single way the session ends, waking all waiters and cancelling the
 * loops.
 */
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/format.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::transport::yamux {
namespace {

// Writers wait while more than this is queued for the connection.
constexpr std::size_t kOutputHigh = 512 * 1024;
// The reader stops reading while the output (control frames the peer's
// input made us queue) is above this: a peer that floods pings and never
// reads cannot grow it further.
constexpr std::size_t kOutputHard = 4 * 1024 * 1024;

}  // namespace

class YamuxStream;

// Shared by the Session, every YamuxStream and the three loops through shared_ptr, so it lives
// until the last of them lets go; the Observer callbacks are invoked by the engine while mu_ is
// held.
class Session::Core final : public Engine::Observer, public std::enable_shared_from_this<Session::Core> {
 public:
  // ctx_ is a cancellable child of the background context; fail_locked cancels it to stop every
  // loop waiting on it.
  Core(StreamPtr conn, Config cfg, Role role)
      : conn_(std::move(conn)),
        cfg_(std::move(cfg)),
        ex_(conn_->get_executor()),
        ctx_(Context::background().with_cancel()),
        engine_(Engine::Options{role, cfg_.max_stream_window, cfg_.accept_backlog, cfg_.stream_open_timeout,
                                cfg_.stream_close_timeout, 64 * 1024},
                *this) {}

  // Needs an owning shared_ptr already (shared_from_this), which is why client() and server() call
  // it after make_shared; each loop holds its own reference.
  void start() {
    auto self = shared_from_this();
    spawn(ex_, ctx_, read_loop(self));
    spawn(ex_, ctx_, write_loop(self));
    spawn(ex_, ctx_, timer_loop(self));
  }

  // ---- Engine::Observer (under mu_)
  void on_stream(std::uint32_t id) override;
  void on_accept() override { accept_wait_.notify(); }
  // Only the reply carrying the latest ping value clears the outstanding ping; late or unsolicited
  // replies are ignored.
  void on_ping_reply(std::uint32_t value) override {
    if (ping_outstanding_ && value == ping_value_) {
      ping_outstanding_ = false;
      ++stats_.ping_replies;
    }
  }
  void on_log(std::string_view line) override {
    if (cfg_.log) cfg_.log(line);
  }

  // Ends the session: the connection closes, every waiter wakes.
  void fail_locked(Error why) {
    // Runs even when already done, then returns; the done_ check makes the rest happen once, so
    // repeated close() calls are harmless.
    engine_.end(why);
    if (done_.is_set()) return;
    open_wait_.notify();
    accept_wait_.notify();
    writer_wait_.notify();
    drain_wait_.notify();
    // Closing the connection ends a pending read_some or write on it, and the cancel ends the
    // loops' waits on ctx_.
    conn_->close();
    ctx_.cancel();
    done_.set();
  }
  void fail(Error why) {
    std::lock_guard lk(mu_);
    fail_locked(std::move(why));
  }

  void kick_locked() {
    // An empty output would wake the writer only for it to find nothing to send.
    if (engine_.output_size() > 0) writer_wait_.notify();
  }
  // Wakes the next writer waiting for room (all of them when `all`);
  // entries whose writer no longer waits are dropped on the way.
  void pass_space_turn_locked(bool all);

  asio::awaitable<Result<StreamPtr>> open_stream(Context ctx);
  asio::awaitable<Result<StreamPtr>> accept(Context ctx);

  // Holds mu_ only around engine calls; the connection read itself runs unlocked so streams and
  // the writer keep going.
  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self) {
    for (;;) {
      // Read into the engine's own input chunk: payloads stay there until
      // their stream reads them.
      std::span<std::uint8_t> space;
      {
        std::lock_guard lk(self->mu_);
        space = self->engine_.input_space();
      }
      auto r = co_await self->conn_->read_some(asio::buffer(space.data(), space.size()));
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(self->mu_);
        // Bytes are committed before the error is looked at, so data that came with EOF or an
        // error still reaches the engine; after the engine ended they are dropped.
        if (r.n > 0 && !self->engine_.ended()) self->engine_.input_commit(r.n);
        if (self->engine_.ended()) {
          // A protocol error queued a go-away: the writer sends it, then
          // closes the connection.
          self->writer_wait_.notify();
          co_return;
        }
        if (r.err) {
          // A clean EOF from the peer becomes session_shutdown; any other read error is reported
          // as it is.
          self->fail_locked(is(r.err, errs::eof()) ? errors::session_shutdown() : r.err);
          co_return;
        }
        self->kick_locked();
        // Backpressure: above 4 MiB of queued output the reader pauses on drain_wait_, which each
        // finished connection write (and fail_locked) notifies.
        if (self->engine_.output_size() <= kOutputHard) continue;
        seen = self->drain_wait_.epoch();
      }
      // A wait that returns an error means ctx_ was cancelled, so the loop ends.
      if (co_await self->drain_wait_.wait(seen, self->ctx_)) co_return;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Core> self) {
    // Reused across writes so its capacity is kept; take_output hands over all output queued since
    // the last take.
    std::vector<std::uint8_t> buf;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(self->mu_);
        self->engine_.take_output(buf);
        if (buf.empty()) {
          // Ended with nothing left to send: the go-away has been flushed, so the session now
          // closes with the engine's error.
          if (self->engine_.ended()) {
            self->fail_locked(self->engine_.error());
            co_return;
          }
          seen = self->writer_wait_.epoch();
        } else {
          // Set under mu_ so timer_loop can see how long the in-flight write has taken; cleared
          // once it returns.
          self->write_started_ = SteadyClock::now();
          ++self->stats_.writes;
          self->stats_.bytes_written += buf.size();
        }
      }
      if (buf.empty()) {
        if (co_await self->writer_wait_.wait(seen, self->ctx_)) co_return;
        continue;
      }
      // Unlocked: frames queued during this write are batched into the next one.
      auto r = co_await self->conn_->write(asio::buffer(buf));
      std::lock_guard lk(self->mu_);
      self->write_started_.reset();
      buf.clear();
      if (r.err) {
        // When the engine already ended, its error is the reason, not the connection error the
        // close caused.
        self->fail_locked(self->engine_.ended() ? self->engine_.error() : r.err);
        co_return;
      }
      self->drain_wait_.notify();
      // One writer at a time: each passes the turn on while room is left
      // (see write), so a drain does not wake every waiting writer only for
      // most of them to queue again.
      self->pass_space_turn_locked(false);
    }
  }

  // A quarter of the shortest nonzero timeout, at most 1 s and at least 5 ms. Defaults 30 s, 10 s,
  // 75 s, 300 s give min(1 s, 2.5 s, ...) = 1 s; a 10 ms write timeout gives 2.5 ms, raised to 5
  // ms. Zero durations are skipped.
  Duration tick_period() const {
    Duration p = std::chrono::seconds(1);
    for (Duration d : {cfg_.keepalive_interval, cfg_.connection_write_timeout, cfg_.stream_open_timeout,
                       cfg_.stream_close_timeout})
      if (d.count() > 0) p = std::min(p, d / 4);
    return std::max<Duration>(p, std::chrono::milliseconds(5));
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<Core> self) {
    Ticker ticker(self->ex_, self->tick_period());
    // The first ping goes out one keep-alive interval after start.
    TimePoint next_ping = SteadyClock::now() + self->cfg_.keepalive_interval;
    for (;;) {
      if (co_await ticker.tick(self->ctx_)) co_return;
      std::lock_guard lk(self->mu_);
      if (self->engine_.ended()) co_return;
      const auto now = SteadyClock::now();
      // Only a write still in flight can time out; a zero timeout disables the check.
      if (self->write_started_ && self->cfg_.connection_write_timeout.count() > 0 &&
          now - *self->write_started_ > self->cfg_.connection_write_timeout) {
        self->on_log("[ERR] yamux: connection write timed out, closing the session");
        self->fail_locked(errors::write_timeout());
        co_return;
      }
      self->engine_.tick(now);
      if (self->cfg_.enable_keepalive && self->cfg_.keepalive_interval.count() > 0) {
        // The answer to a ping is allowed connection_write_timeout; when that is zero an
        // unanswered ping never ends the session, and since ping_outstanding_ then stays set, no
        // further pings are sent.
        if (self->ping_outstanding_ && self->cfg_.connection_write_timeout.count() > 0 &&
            now - self->ping_sent_ > self->cfg_.connection_write_timeout) {
          self->on_log("[ERR] yamux: keepalive failed: no answer to ping, closing the session");
          self->fail_locked(errors::keepalive_timeout());
          co_return;
        }
        if (!self->ping_outstanding_ && now >= next_ping) {
          self->ping_outstanding_ = true;
          self->ping_sent_ = now;
          // Each ping carries the next value (wrapping at 2^32), so on_ping_reply can match the
          // latest one.
          self->engine_.ping(++self->ping_value_);
          ++self->stats_.pings_sent;
          next_ping = now + self->cfg_.keepalive_interval;
        }
      }
      // Gets the ping and any frames the engine tick queued onto the wire.
      self->kick_locked();
    }
  }

  StreamPtr conn_;
  Config cfg_;
  asio::any_io_executor ex_;
  Context ctx_;
  mutable std::mutex mu_;
  Engine engine_;
  // Non-owning: each YamuxStream inserts itself when created and erases itself in its destructor,
  // both under mu_.
  std::unordered_map<std::uint32_t, YamuxStream*> streams_;
  Waiter open_wait_, accept_wait_, writer_wait_, drain_wait_, done_;
  // Streams whose writer waits for room in the output, woken one at a time
  // (their own write waiter) so a drain does not wake every writer.
  std::deque<std::uint32_t> space_queue_;
  // Lets on_stream skip waking open_wait_ while no open_stream call is blocked.
  int openers_waiting_ = 0;
  std::optional<TimePoint> write_started_;
  bool ping_outstanding_ = false;
  std::uint32_t ping_value_ = 0;
  TimePoint ping_sent_{};
  Session::Stats stats_;
};

// Holds core_, so the session stays alive as long as any of its streams exists.
class YamuxStream final : public Stream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<Session::Core> core, std::uint32_t id) : core_(std::move(core)), id_(id) {}
  // Tells the engine the stream is closed and removes it from streams_; a leftover id in
  // space_queue_ is then skipped by pass_space_turn_locked.
  ~YamuxStream() override {
    std::lock_guard lk(core_->mu_);
    core_->engine_.close(id_, SteadyClock::now());
    core_->streams_.erase(id_);
    core_->kick_locked();
  }

  asio::any_io_executor get_executor() override { return core_->ex_; }
  Addr local_addr() const override { return core_->conn_->local_addr(); }
  Addr remote_addr() const override { return core_->conn_->remote_addr(); }

  // Turns an engine status into the error callers see; a reset reports the engine's own error for
  // the stream when it has one, an ended session the session's error, and unknown statuses an
  // empty Error.
  Error status_error(StreamStatus st) const {
    switch (st) {
      case StreamStatus::eof:
        return errs::eof();
      case StreamStatus::closed:
        return errs::closed();
      case StreamStatus::reset: {
        auto e = core_->engine_.stream_error(id_);
        return e ? e : errors::stream_reset();
      }
      case StreamStatus::session_ended:
        return core_->engine_.error() ? core_->engine_.error() : errors::session_shutdown();
      default:
        return {};
    }
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    // A zero-size read returns at once with no error.
    if (buf.size() == 0) co_return IoResult{};
    auto& c = *core_;
    auto* out = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
      std::uint64_t seen;
      std::optional<TimePoint> dl;
      {
        std::lock_guard lk(c.mu_);
        std::size_t n = 0;
        auto st = c.engine_.read(id_, out, buf.size(), n);
        if (st == StreamStatus::ok) {
          c.kick_locked();
          co_return IoResult{n, {}};
        }
        // Any status other than ok or would_block (eof, closed, reset, session ended) ends the
        // read with its error.
        if (st != StreamStatus::would_block) co_return IoResult{0, status_error(st)};
        // The deadline is checked before each wait, so a passed deadline returns io_timeout
        // without waiting.
        if (rdl_ && SteadyClock::now() >= *rdl_) co_return IoResult{0, errs::io_timeout()};
        // Lets the engine place arriving payload straight into `out` during the wait;
        // clear_read_target returns how many bytes it placed there.
        c.engine_.set_read_target(id_, out, buf.size());
        seen = rw_.epoch();
        dl = rdl_;
      }
      Error werr = co_await rw_.wait(seen, deadline_context(dl));
      std::size_t n;
      {
        std::lock_guard lk(c.mu_);
        n = c.engine_.clear_read_target(id_);
        c.kick_locked();
      }
      // Bytes that arrived count even if the wait was cancelled meanwhile.
      if (n > 0) co_return IoResult{n, {}};
      if (werr && !is(werr, errs::deadline_exceeded())) co_return IoResult{0, werr};
    }
  }

  // Returns the bytes queued so far with any error, so a partial write reports its count.
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    auto& c = *core_;
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    for (;;) {
      std::uint64_t seen;
      std::optional<TimePoint> dl;
      {
        std::lock_guard lk(c.mu_);
        StreamStatus st = StreamStatus::ok;
        // Reset on each pass; it is set again only if this pass ends up waiting for room.
        space_wait_ = false;
        while (done < buf.size()) {
          if (c.engine_.output_size() >= kOutputHigh) {
            // Window left, but the connection is behind: wait for a turn.
            space_wait_ = true;
            // The find keeps one queue entry per stream however often its writer comes back.
            if (std::find(c.space_queue_.begin(), c.space_queue_.end(), id_) == c.space_queue_.end())
              c.space_queue_.push_back(id_);
            break;
          }
          std::size_t n = 0;
          // Each chunk is bounded by the room left below 512 KiB: with 500 KiB queued at most 12
          // KiB goes in; the engine may take fewer (n) when the stream window is smaller.
          st = c.engine_.write(id_, p + done, std::min(buf.size() - done, kOutputHigh - c.engine_.output_size()), n);
          done += n;
          // would_block means the window is used up; the writer then waits for the peer's window
          // update.
          if (st != StreamStatus::ok) break;
        }
        c.kick_locked();
        // Room left: pass the turn to the next writer waiting for it.
        if (c.engine_.output_size() < kOutputHigh) c.pass_space_turn_locked(false);
        if (st != StreamStatus::ok && st != StreamStatus::would_block) co_return IoResult{done, status_error(st)};
        if (done == buf.size()) co_return IoResult{done, {}};
        if (wdl_ && SteadyClock::now() >= *wdl_) co_return IoResult{done, errs::io_timeout()};
        seen = ww_.epoch();
        dl = wdl_;
      }
      // Woken by a space turn, by on_stream (window updates), close, a deadline change, or the
      // deadline itself.
      Error werr = co_await ww_.wait(seen, deadline_context(dl));
      if (werr && !is(werr, errs::deadline_exceeded())) {
        // Giving up: a turn this writer was handed must not be lost.
        std::lock_guard lk(c.mu_);
        // This writer may have been handed the turn just before giving up; passing it on keeps the
        // next waiting writer from waiting for ever.
        if (c.engine_.output_size() < kOutputHigh) c.pass_space_turn_locked(false);
        co_return IoResult{done, werr};
      }
    }
  }

  void close() override {
    std::lock_guard lk(core_->mu_);
    core_->engine_.close(id_, SteadyClock::now());
    // Wakes this stream's own blocked reader and writer so they see the closed status.
    rw_.notify();
    ww_.notify();
    core_->kick_locked();
  }

  Error close_write() override {
    std::lock_guard lk(core_->mu_);
    auto st = core_->engine_.close_write(id_);
    core_->kick_locked();
    return st == StreamStatus::ok ? Error{} : status_error(st);
  }

  // The notify makes a blocked read re-check against the new deadline.
  Error set_read_deadline(std::optional<TimePoint> t) override {
    std::lock_guard lk(core_->mu_);
    rdl_ = t;
    rw_.notify();
    return {};
  }
  Error set_write_deadline(std::optional<TimePoint> t) override {
    std::lock_guard lk(core_->mu_);
    wdl_ = t;
    ww_.notify();
    return {};
  }

  void notify_locked() {
    rw_.notify();
    ww_.notify();
  }
  // Hands this stream's writer the turn when it waits for one; false when
  // it does not (it was woken otherwise and went on).
  bool take_space_turn_locked() {
    if (!space_wait_) return false;
    space_wait_ = false;
    ww_.notify();
    return true;
  }

 private:
  // A wait ends by itself at the stream's deadline; the loop then reports it.
  static Context deadline_context(std::optional<TimePoint> dl) {
    return dl ? Context::background().with_deadline(*dl) : Context::background();
  }

  std::shared_ptr<Session::Core> core_;
  std::uint32_t id_;
  Waiter rw_, ww_;
  std::optional<TimePoint> rdl_, wdl_;
  bool space_wait_ = false;  // the writer waits in the space queue (under mu_)
};

// Pops entries until one writer takes the turn (or the queue empties); every caller here passes
// false.
void Session::Core::pass_space_turn_locked(bool all) {
  while (!space_queue_.empty()) {
    auto it = streams_.find(space_queue_.front());
    space_queue_.pop_front();
    // An id whose stream is gone or whose writer no longer waits is dropped and the next is tried.
    if (it == streams_.end() || !it->second->take_space_turn_locked()) continue;
    if (!all) return;
  }
}

// The engine calls this when a stream's state changes; it wakes that stream's reader and writer,
// and blocked openers once fewer than accept_backlog streams are unacknowledged.
void Session::Core::on_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->notify_locked();
  if (openers_waiting_ > 0 && engine_.unacknowledged() < cfg_.accept_backlog) open_wait_.notify();
}

asio::awaitable<Result<StreamPtr>> Session::Core::open_stream(Context ctx) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (ctx.done()) co_return ctx.err();
      // When the engine ended or the peer went away, open is tried anyway so the caller gets the
      // engine's refusal in `why` rather than waiting.
      if (engine_.unacknowledged() < cfg_.accept_backlog || engine_.ended() || engine_.remote_went_away()) {
        Error why;
        std::uint32_t id = engine_.open(SteadyClock::now(), &why);
        if (id == 0) co_return why;
        auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
        // Registered before returning, so on_stream can already wake this stream.
        streams_[id] = s.get();
        kick_locked();
        co_return StreamPtr(std::move(s));
      }
      seen = open_wait_.epoch();
      ++openers_waiting_;
    }
    Error e = co_await open_wait_.wait(seen, ctx);
    {
      std::lock_guard lk(mu_);
      // Undone after every wake, error or not, before the loop tries again.
      --openers_waiting_;
    }
    if (e) co_return e;
  }
}

asio::awaitable<Result<StreamPtr>> Session::Core::accept(Context ctx) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (ctx.done()) co_return ctx.err();
      // Streams the peer opened are no longer handed out once the session ended.
      if (engine_.ended()) co_return engine_.error();
      if (std::uint32_t id = engine_.accept()) {
        auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
        streams_[id] = s.get();
        kick_locked();
        co_return StreamPtr(std::move(s));
      }
      seen = accept_wait_.epoch();
    }
    if (Error e = co_await accept_wait_.wait(seen, ctx)) co_return e;
  }
}

// ---- Session

Config connector_config(Duration keepalive_interval, std::function<void(std::string_view)> log) {
  // Same as the Config defaults except a 6 MiB stream window and the given keep-alive interval and
  // log.
  Config c;
  c.accept_backlog = 256;
  c.enable_keepalive = true;
  c.keepalive_interval = keepalive_interval;
  c.connection_write_timeout = std::chrono::seconds(10);
  c.max_stream_window = 6 * 1024 * 1024;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::seconds(300);
  c.log = std::move(log);
  return c;
}

std::shared_ptr<Session> Session::client(StreamPtr conn, Config cfg) {
  // The loops are running before the Session handle exists, so frames may be read before the
  // caller gets it.
  auto core = std::make_shared<Core>(std::move(conn), std::move(cfg), Role::client);
  core->start();
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

std::shared_ptr<Session> Session::server(StreamPtr conn, Config cfg) {
  auto core = std::make_shared<Core>(std::move(conn), std::move(cfg), Role::server);
  core->start();
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

// Dropping the last handle ends the session with session_shutdown.
Session::~Session() { close(); }

// The coroutines hold the core, so a session dropped meanwhile stays valid.
asio::awaitable<Result<StreamPtr>> Session::open_stream(Context ctx) {
  // The local copy keeps the core alive while the coroutine is suspended.
  auto core = core_;
  co_return co_await core->open_stream(std::move(ctx));
}
asio::awaitable<Result<StreamPtr>> Session::accept(Context ctx) {
  auto core = core_;
  co_return co_await core->accept(std::move(ctx));
}

void Session::go_away() {
  std::lock_guard lk(core_->mu_);
  core_->engine_.go_away();
  // The go-away frame is queued in the engine; the kick sends it.
  core_->kick_locked();
}

void Session::close() { core_->fail(errors::session_shutdown()); }

// Reads done_ without mu_; true once fail_locked has run.
bool Session::is_closed() const { return core_->done_.is_set(); }

Error Session::error() const {
  std::lock_guard lk(core_->mu_);
  return core_->engine_.error();
}

asio::awaitable<void> Session::wait() const {
  auto core = core_;
  co_await core->done_.wait();
}

std::size_t Session::num_streams() const {
  std::lock_guard lk(core_->mu_);
  return core_->engine_.stream_count();
}

Session::Stats Session::stats() const {
  std::lock_guard lk(core_->mu_);
  return core_->stats_;
}

}  // namespace orb::transport::yamux
