// Bytes read during dial steps: WebSocket frame headers and NTLM challenges
// read from a proxy.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transport/ntlm.hpp"
#include "transport/websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      auto h = orb::transport::ws::parse_header(rest, (data[0] & 2) != 0);
      if (h.ok() && *h && (*h)->size > rest.size()) __builtin_trap();
      break;
    }
    case 1: {
      orb::transport::ntlm::Bytes msg(reinterpret_cast<const char*>(rest.data()), rest.size());
      auto ch = orb::transport::ntlm::parse_challenge(msg);
      (void)ch;
      break;
    }
  }
  return 0;
}
