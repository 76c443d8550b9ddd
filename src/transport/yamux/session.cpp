#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/completion.hpp"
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
constexpr std::size_t kReadBuffer = 256 * 1024;

// Waiters parked on a condition guarded by their owner's mutex. A waiter
// records seq() under the lock, releases it and waits: a notify() in
// between completes the wait at once, so no wake-up is lost. A wait ends
// with success (notified), operation_aborted (its cancellation slot) or
// timed_out (its deadline).
class Waiters {
 public:
  std::uint64_t seq() const { return seq_; }
  bool empty() const { return list_.empty(); }
  // Under the owner's lock.
  void notify() {
    ++seq_;
    if (list_.empty()) return;
    auto list = std::move(list_);
    list_.clear();
    for (auto& w : list) w.done(boost::system::error_code{});
  }
  // Wakes the longest waiting one (for a resource only one can take at a
  // time; whoever took it passes the turn on while some is left).
  void notify_one() {
    ++seq_;
    if (list_.empty()) return;
    auto d = std::move(list_.front().done);
    list_.erase(list_.begin());
    d(boost::system::error_code{});
  }

  template <class Token>
  auto wait(std::mutex& mu, std::weak_ptr<void> owner, std::uint64_t seen, std::optional<TimePoint> deadline,
            Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &mu, owner, seen, deadline](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto done = orb::detail::erase_handler(std::move(handler));
          std::unique_lock lk(mu);
          if (seq_ != seen) {
            lk.unlock();
            done(boost::system::error_code{});
            return;
          }
          const std::uint64_t id = ++next_id_;
          list_.push_back(Entry{id, std::move(done)});
          auto drop = [this, &mu, owner, id](boost::system::error_code ec) {
            auto keep = owner.lock();
            if (!keep) return;
            std::lock_guard lk2(mu);
            for (auto it = list_.begin(); it != list_.end(); ++it) {
              if (it->id != id) continue;
              auto d = std::move(it->done);
              list_.erase(it);
              d(ec);
              return;
            }
          };
          if (slot.is_connected()) slot.assign([drop](asio::cancellation_type) { drop(asio::error::operation_aborted); });
          if (deadline) {
            // Left to fire even when the wait ended first: it then finds
            // no entry and does nothing.
            auto timer = std::make_shared<asio::steady_timer>(ex, *deadline);
            timer->async_wait([timer, drop](const boost::system::error_code&) { drop(asio::error::timed_out); });
          }
        },
        token);
  }

 private:
  struct Entry {
    std::uint64_t id;
    orb::detail::Completion done;
  };
  std::vector<Entry> list_;
  std::uint64_t seq_ = 0, next_id_ = 0;
};

}  // namespace

class YamuxStream;

class Session::Core final : public Engine::Observer, public std::enable_shared_from_this<Session::Core> {
 public:
  Core(StreamPtr conn, Config cfg, Role role)
      : conn_(std::move(conn)),
        cfg_(std::move(cfg)),
        ex_(conn_->get_executor()),
        ctx_(Context::background().with_cancel()),
        engine_(Engine::Options{role, cfg_.max_stream_window, cfg_.accept_backlog, cfg_.stream_open_timeout,
                                cfg_.stream_close_timeout, 64 * 1024},
                *this) {}

  void start() {
    auto self = shared_from_this();
    spawn(ex_, ctx_, read_loop(self));
    spawn(ex_, ctx_, write_loop(self));
    spawn(ex_, ctx_, timer_loop(self));
  }

  // ---- Engine::Observer (under mu_)
  void on_stream(std::uint32_t id) override;
  void on_accept() override { accept_wait_.notify(); }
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
    engine_.end(why);
    if (done_.is_set()) return;
    open_wait_.notify();
    accept_wait_.notify();
    writer_wait_.notify();
    space_wait_.notify();
    drain_wait_.notify();
    conn_->close();
    ctx_.cancel();
    done_.set();
  }
  void fail(Error why) {
    std::lock_guard lk(mu_);
    fail_locked(std::move(why));
  }

  void kick_locked() {
    if (engine_.output_size() > 0) writer_wait_.notify();
  }

  asio::awaitable<Result<StreamPtr>> open_stream(Context ctx);
  asio::awaitable<Result<StreamPtr>> accept(Context ctx);

  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    for (;;) {
      auto r = co_await self->conn_->read_some(asio::buffer(buf));
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(self->mu_);
        if (r.n > 0 && !self->engine_.ended()) self->engine_.input(buf.data(), r.n);
        if (self->engine_.ended()) {
          // A protocol error queued a go-away: the writer sends it, then
          // closes the connection.
          self->writer_wait_.notify();
          co_return;
        }
        if (r.err) {
          self->fail_locked(is(r.err, errs::eof()) ? errors::session_shutdown() : r.err);
          co_return;
        }
        self->kick_locked();
        if (self->engine_.output_size() <= kOutputHard) continue;
        seen = self->drain_wait_.seq();
      }
      boost::system::error_code ec;
      co_await self->drain_wait_.wait(self->mu_, self, seen, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> buf;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(self->mu_);
        self->engine_.take_output(buf);
        if (buf.empty()) {
          if (self->engine_.ended()) {
            self->fail_locked(self->engine_.error());
            co_return;
          }
          seen = self->writer_wait_.seq();
        } else {
          self->write_started_ = SteadyClock::now();
          ++self->stats_.writes;
          self->stats_.bytes_written += buf.size();
        }
      }
      if (buf.empty()) {
        boost::system::error_code ec;
        co_await self->writer_wait_.wait(self->mu_, self, seen, std::nullopt,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec && self->ctx_.done()) co_return;
        continue;
      }
      auto r = co_await self->conn_->write(asio::buffer(buf));
      std::lock_guard lk(self->mu_);
      self->write_started_.reset();
      buf.clear();
      if (r.err) {
        self->fail_locked(self->engine_.ended() ? self->engine_.error() : r.err);
        co_return;
      }
      self->drain_wait_.notify();
      self->space_wait_.notify_one();
    }
  }

  Duration tick_period() const {
    Duration p = std::chrono::seconds(1);
    for (Duration d : {cfg_.keepalive_interval, cfg_.connection_write_timeout, cfg_.stream_open_timeout,
                       cfg_.stream_close_timeout})
      if (d.count() > 0) p = std::min(p, d / 4);
    return std::max<Duration>(p, std::chrono::milliseconds(5));
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<Core> self) {
    Ticker ticker(self->ex_, self->tick_period());
    TimePoint next_ping = SteadyClock::now() + self->cfg_.keepalive_interval;
    for (;;) {
      if (co_await ticker.tick(self->ctx_)) co_return;
      std::lock_guard lk(self->mu_);
      if (self->engine_.ended()) co_return;
      const auto now = SteadyClock::now();
      if (self->write_started_ && self->cfg_.connection_write_timeout.count() > 0 &&
          now - *self->write_started_ > self->cfg_.connection_write_timeout) {
        self->on_log("[ERR] yamux: connection write timed out, closing the session");
        self->fail_locked(errors::write_timeout());
        co_return;
      }
      self->engine_.tick(now);
      if (self->cfg_.enable_keepalive && self->cfg_.keepalive_interval.count() > 0) {
        if (self->ping_outstanding_ && self->cfg_.connection_write_timeout.count() > 0 &&
            now - self->ping_sent_ > self->cfg_.connection_write_timeout) {
          self->on_log("[ERR] yamux: keepalive failed: no answer to ping, closing the session");
          self->fail_locked(errors::keepalive_timeout());
          co_return;
        }
        if (!self->ping_outstanding_ && now >= next_ping) {
          self->ping_outstanding_ = true;
          self->ping_sent_ = now;
          self->engine_.ping(++self->ping_value_);
          ++self->stats_.pings_sent;
          next_ping = now + self->cfg_.keepalive_interval;
        }
      }
      self->kick_locked();
    }
  }

  StreamPtr conn_;
  Config cfg_;
  asio::any_io_executor ex_;
  Context ctx_;
  Event done_;
  mutable std::mutex mu_;
  Engine engine_;
  std::unordered_map<std::uint32_t, YamuxStream*> streams_;
  // Writers waiting for room in the output (one is woken at a time) and
  // the reader waiting for the output to drain.
  Waiters open_wait_, accept_wait_, writer_wait_, space_wait_, drain_wait_;
  std::optional<TimePoint> write_started_;
  bool ping_outstanding_ = false;
  std::uint32_t ping_value_ = 0;
  TimePoint ping_sent_{};
  Session::Stats stats_;
};

class YamuxStream final : public Stream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<Session::Core> core, std::uint32_t id) : core_(std::move(core)), id_(id) {}
  ~YamuxStream() override {
    std::lock_guard lk(core_->mu_);
    core_->engine_.close(id_, SteadyClock::now());
    core_->streams_.erase(id_);
    core_->kick_locked();
  }

  asio::any_io_executor get_executor() override { return core_->ex_; }
  Addr local_addr() const override { return core_->conn_->local_addr(); }
  Addr remote_addr() const override { return core_->conn_->remote_addr(); }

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
        if (st != StreamStatus::would_block) co_return IoResult{0, status_error(st)};
        if (rdl_ && SteadyClock::now() >= *rdl_) co_return IoResult{0, errs::io_timeout()};
        c.engine_.set_read_target(id_, out, buf.size());
        seen = rw_.seq();
        dl = rdl_;
      }
      boost::system::error_code ec;
      co_await rw_.wait(c.mu_, weak_from_this(), seen, dl, asio::redirect_error(asio::use_awaitable, ec));
      std::size_t n;
      {
        std::lock_guard lk(c.mu_);
        n = c.engine_.clear_read_target(id_);
        c.kick_locked();
      }
      // Bytes that arrived count even if the wait was cancelled meanwhile.
      if (n > 0) co_return IoResult{n, {}};
      if (ec == asio::error::operation_aborted) co_return IoResult{0, errs::canceled()};
    }
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    auto& c = *core_;
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    for (;;) {
      std::uint64_t seen;
      std::optional<TimePoint> dl;
      Waiters* w = &ww_;
      {
        std::lock_guard lk(c.mu_);
        StreamStatus st = StreamStatus::ok;
        while (done < buf.size()) {
          if (c.engine_.output_size() >= kOutputHigh) {
            w = &c.space_wait_;  // window left, but the connection is behind
            break;
          }
          std::size_t n = 0;
          st = c.engine_.write(id_, p + done, std::min(buf.size() - done, kOutputHigh - c.engine_.output_size()), n);
          done += n;
          if (st != StreamStatus::ok) break;
        }
        c.kick_locked();
        // Room left: pass the turn to the next writer waiting for it.
        if (c.engine_.output_size() < kOutputHigh) c.space_wait_.notify_one();
        if (st != StreamStatus::ok && st != StreamStatus::would_block) co_return IoResult{done, status_error(st)};
        if (done == buf.size()) co_return IoResult{done, {}};
        if (wdl_ && SteadyClock::now() >= *wdl_) co_return IoResult{done, errs::io_timeout()};
        seen = w->seq();
        dl = wdl_;
      }
      boost::system::error_code ec;
      co_await w->wait(c.mu_, weak_from_this(), seen, dl, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return IoResult{done, errs::canceled()};
    }
  }

  void close() override {
    std::lock_guard lk(core_->mu_);
    core_->engine_.close(id_, SteadyClock::now());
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

 private:
  std::shared_ptr<Session::Core> core_;
  std::uint32_t id_;
  Waiters rw_, ww_;
  std::optional<TimePoint> rdl_, wdl_;
};

void Session::Core::on_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->notify_locked();
  if (!open_wait_.empty() && engine_.unacknowledged() < cfg_.accept_backlog) open_wait_.notify();
}

asio::awaitable<Result<StreamPtr>> Session::Core::open_stream(Context ctx) {
  auto reg = ctx.on_done([w = weak_from_this()] {
    if (auto s = w.lock()) {
      std::lock_guard lk(s->mu_);
      s->open_wait_.notify();
    }
  });
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (ctx.done()) co_return ctx.err();
      if (engine_.unacknowledged() < cfg_.accept_backlog || engine_.ended() || engine_.remote_went_away()) {
        Error why;
        std::uint32_t id = engine_.open(SteadyClock::now(), &why);
        if (id == 0) co_return why;
        auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
        streams_[id] = s.get();
        kick_locked();
        co_return StreamPtr(std::move(s));
      }
      seen = open_wait_.seq();
    }
    boost::system::error_code ec;
    co_await open_wait_.wait(mu_, shared_from_this(), seen, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return errs::canceled();
  }
}

asio::awaitable<Result<StreamPtr>> Session::Core::accept(Context ctx) {
  auto reg = ctx.on_done([w = weak_from_this()] {
    if (auto s = w.lock()) {
      std::lock_guard lk(s->mu_);
      s->accept_wait_.notify();
    }
  });
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lk(mu_);
      if (ctx.done()) co_return ctx.err();
      if (engine_.ended()) co_return engine_.error();
      if (std::uint32_t id = engine_.accept()) {
        auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
        streams_[id] = s.get();
        kick_locked();
        co_return StreamPtr(std::move(s));
      }
      seen = accept_wait_.seq();
    }
    boost::system::error_code ec;
    co_await accept_wait_.wait(mu_, shared_from_this(), seen, std::nullopt,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return errs::canceled();
  }
}

// ---- Session

Config connector_config(Duration keepalive_interval, std::function<void(std::string_view)> log) {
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
  auto core = std::make_shared<Core>(std::move(conn), std::move(cfg), Role::client);
  core->start();
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

std::shared_ptr<Session> Session::server(StreamPtr conn, Config cfg) {
  auto core = std::make_shared<Core>(std::move(conn), std::move(cfg), Role::server);
  core->start();
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() { close(); }

// The coroutines hold the core, so a session dropped meanwhile stays valid.
asio::awaitable<Result<StreamPtr>> Session::open_stream(Context ctx) {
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
  core_->kick_locked();
}

void Session::close() { core_->fail(errors::session_shutdown()); }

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
