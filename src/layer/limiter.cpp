/*
 * Implements a token bucket that lends tokens into debt and turns the debt into a wait time, plus
 * a stream layer that charges each read after it completes and each write slice before it is sent.
 * reserve refills by elapsed time under a mutex; wait_n and LimitedStream::wait both sleep on a
 * steady_timer for the duration it returns.
 */
#include "layer/limiter.hpp"

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/format.hpp"

namespace orb::layer {

Limiter::Limiter(double rate, std::size_t burst)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(SteadyClock::now()) {}

Duration Limiter::reserve(std::size_t n, TimePoint now) {
  std::lock_guard lk(mu_);
  // Refills only when time has moved forward, so an older or equal `now` never adds tokens; the
  // bucket is capped at burst.
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
    last_ = now;
  }
  // Tokens may go negative, and the debt becomes the wait. With rate 1000 and an empty bucket,
  // reserving 500 leaves -500 and returns 0.5 s; a second 500 at the same instant leaves -1000 and
  // returns 1 s, so later callers wait longer.
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

asio::awaitable<Error> Limiter::wait_n(std::size_t n) {
  auto d = reserve(n);
  if (d <= Duration::zero()) co_return Error{};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return from_asio(ec);
  co_return Error{};
}

Result<LimiterPtr> NewLimiter(std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return make_error("bandwidth limit must be positive");
  // Burst equals one second's worth of tokens, so a LimitedStream slice is at most
  // bytes_per_second.
  return std::make_shared<Limiter>(static_cast<double>(bytes_per_second), static_cast<std::size_t>(bytes_per_second));
}

namespace {

class LimitedStream final : public LayerStream {
 public:
  LimitedStream(StreamPtr inner, LimiterPtr lim)
      : LayerStream(std::move(inner)), lim_(std::move(lim)), rtimer_(inner_->get_executor()), wtimer_(inner_->get_executor()) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    // Clamped to burst so that the tokens requested after the read never exceed the bucket size.
    if (buf.size() > lim_->burst()) buf = asio::buffer(buf.data(), lim_->burst());
    auto r = co_await inner_->read_some(buf);
    if (r.n > 0) {
      // Tokens are charged after the read, for the bytes actually received; the data is still
      // returned alongside any wait error.
      if (auto e = co_await wait(Dir::kRead, r.n)) co_return IoResult{r.n, e};
    }
    co_return r;
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t left = buf.size(), done = 0;
    while (left > 0) {
      std::size_t n = std::min(left, lim_->burst());
      if (auto e = co_await wait(Dir::kWrite, n)) co_return IoResult{done, e};
      auto r = co_await inner_->write(asio::buffer(p + done, n));
      done += r.n;
      if (r.err) co_return IoResult{done, r.err};
      left -= n;
    }
    co_return IoResult{done, {}};
  }


 private:
  // One timer per direction, made once, so waiting allocates nothing. The
  // timer is named by direction rather than passed by reference: it is a
  // member, so it lives exactly as long as `this`, which the caller holds.
  enum class Dir { kRead, kWrite };
  asio::awaitable<Error> wait(Dir dir, std::size_t n) {
    auto& t = dir == Dir::kRead ? rtimer_ : wtimer_;
    auto d = lim_->reserve(n);
    if (d <= Duration::zero()) co_return Error{};
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return from_asio(ec);
    co_return Error{};
  }

  LimiterPtr lim_;
  asio::steady_timer rtimer_, wtimer_;
};

}  // namespace

StreamPtr NewLimitedStream(StreamPtr inner, LimiterPtr limiter) {
  return std::make_shared<LimitedStream>(std::move(inner), std::move(limiter));
}

}  // namespace orb::layer
