/*
 * Hands out port numbers from the allowed ranges under one mutex. acquire either checks the
 * requested port or walks the ranges from a random start. In both cases a number counts as taken
 * only after the caller's try_bind succeeds. release gives a number back and stamps the time, and
 * recently_released reads that stamp for two seconds afterwards.
 */
#include "server/ports.hpp"

#include <openssl/rand.h>

#include "core/format.hpp"

namespace orb::server {

namespace {
// Bounds the binds one allocation may try, so a crowded range fails fast
// instead of walking tens of thousands of ports under the lock.
constexpr std::size_t kMaxTries = 256;
}  // namespace

bool PortPool::allowed(std::uint16_t port) const {
  for (const auto& r : allowed_)
    if (port >= r.from && port <= r.to) return true;
  return false;
}

Result<std::uint16_t> PortPool::acquire(std::uint16_t port, const std::function<bool(std::uint16_t)>& try_bind) {
  std::lock_guard lk(mu_);
  if (port != 0) {
    if (!allowed(port)) return errorf("port %d is not allowed", port);
    if (taken_.count(port) || !try_bind(port)) return errorf("port %d is already in use", port);
    taken_.insert(port);
    return port;
  }
  std::size_t total = 0;
  // Ranges are inclusive, so 1000 to 1009 adds 10 to the total.
  for (const auto& r : allowed_) total += static_cast<std::size_t>(r.to - r.from) + 1;
  if (total == 0) return make_error("no port available in the allowed range");
  std::uint32_t rnd = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof rnd);
  std::size_t tries = 0;
  for (std::size_t i = 0; i < total && tries < kMaxTries; ++i) {
    // The i-th port after a random start, across the ranges in order.
    std::size_t k = (rnd + i) % total;
    // k is mapped onto a range by subtracting each range's size in turn. With ranges 1000-1009 and
    // 2000-2004 and k=12, the first range leaves k=2, so p=2002.
    std::uint16_t p = 0;
    for (const auto& r : allowed_) {
      std::size_t n = static_cast<std::size_t>(r.to - r.from) + 1;
      if (k < n) {
        p = static_cast<std::uint16_t>(r.from + k);
        break;
      }
      k -= n;
    }
    // Ports already taken cost nothing toward kMaxTries; only real bind attempts count.
    if (taken_.count(p)) continue;
    ++tries;
    if (try_bind(p)) {
      taken_.insert(p);
      return p;
    }
  }
  return make_error("no port available in the allowed range");
}

void PortPool::release(std::uint16_t port) {
  std::lock_guard lk(mu_);
  taken_.erase(port);
  auto now = std::chrono::steady_clock::now();
  // Stamps older than two seconds are pruned on each release, so released_ holds only ports that
  // recently_released could still report.
  std::erase_if(released_, [&](const auto& kv) { return now - kv.second > std::chrono::seconds(2); });
  released_[port] = now;
}

bool PortPool::recently_released(std::uint16_t port) {
  std::lock_guard lk(mu_);
  auto it = released_.find(port);
  return it != released_.end() && std::chrono::steady_clock::now() - it->second <= std::chrono::seconds(2);
}

}  // namespace orb::server
