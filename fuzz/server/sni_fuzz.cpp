// The ClientHello parser of the shared https port, on bytes from anyone
// who connects to it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/vhost_sni.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = orb::server::parse_client_hello_sni(std::span(data, size));
  if (r.status == orb::server::SniStatus::Found && (r.name.empty() || r.name.size() > 255)) __builtin_trap();
  return 0;
}
