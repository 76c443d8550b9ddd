// Which ports tcp proxies may take, and which of those are taken.
//
// The pool knows only numbers; whether a port is really free is decided by
// binding it (the caller's `try_bind`), since other programs share the
// machine. Thread-safe.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/error.hpp"
#include "server/settings.hpp"

namespace orb::server {

class PortPool {
 public:
  explicit PortPool(std::vector<PortRange> allowed) : allowed_(std::move(allowed)) {}

  bool allowed(std::uint16_t port) const;

  // Takes `port` (0: any allowed port not taken) when try_bind(port)
  // succeeds. Errors: "port %d is not allowed", "port %d is already in use",
  // "no port available in the allowed range".
  Result<std::uint16_t> acquire(std::uint16_t port, const std::function<bool(std::uint16_t)>& try_bind);
  void release(std::uint16_t port);
  // True for a port released within the last two seconds: its listener may
  // still be closing, so a refusal to bind it is worth retrying shortly.
  bool recently_released(std::uint16_t port);

 private:
  std::vector<PortRange> allowed_;
  std::mutex mu_;
  std::set<std::uint16_t> taken_;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> released_;
};

}  // namespace orb::server
