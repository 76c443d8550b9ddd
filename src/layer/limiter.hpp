// Bandwidth limiting: a token bucket shared by every connection of one proxy
// (both directions), and a stream layer that draws from it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/async.hpp"
#include "core/stream.hpp"

namespace orb::layer {

// Token bucket: `rate` tokens (bytes) per second, bucket size `burst`,
// starting full. Safe for concurrent use.
class Limiter {
 public:
  Limiter(double rate, std::size_t burst);

  double rate() const { return rate_; }
  std::size_t burst() const { return burst_; }

  // Takes `n` tokens (n <= burst), going into debt if needed, and returns
  // how long the caller must wait before using them. Waiting callers are
  // thereby served in the order they asked.
  Duration reserve(std::size_t n, TimePoint now = SteadyClock::now());

  // Takes `n` tokens and waits for them (an error only when cancelled).
  asio::awaitable<Error> wait_n(std::size_t n);

 private:
  std::mutex mu_;
  const double rate_;
  const std::size_t burst_;
  double tokens_;
  TimePoint last_;
};
using LimiterPtr = std::shared_ptr<Limiter>;

// A bucket for a bandwidth limit in bytes per second (rate and burst both
// that number); error for zero.
Result<LimiterPtr> NewLimiter(std::uint64_t bytes_per_second);

// A stream whose reads and writes draw from `limiter`. A read asks `inner`
// for at most `burst` bytes and then waits for as many tokens as it got; a
// write is sent in slices of at most `burst` bytes, each after its tokens
// were granted, stopping at the first failure.
StreamPtr NewLimitedStream(StreamPtr inner, LimiterPtr limiter);

}  // namespace orb::layer
