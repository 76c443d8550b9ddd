// WebSocket framing (RFC 6455), as pure functions over bytes: header
// encoding and parsing and the payload mask. The stream in websocket.hpp
// does the I/O around them.
//
// Frame on the wire:
//   byte 0   FIN(1) RSV1-3(3) opcode(4)
//   byte 1   MASK(1) len7    len7 126: 16-bit length follows; 127: 64-bit
//   [ext len 2 or 8, big-endian] [mask key 4, when MASK] payload
// Frames from a client are masked, frames from a server are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace orb::transport::ws {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

inline constexpr std::size_t kMaxHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = true;
  std::uint8_t opcode = kBinary;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
  std::size_t size = 0;  // bytes the header took on the wire

  bool is_control() const { return opcode >= 8; }
};

// Writes a header to `out` (kMaxHeader bytes available); returns its size.
std::size_t write_header(std::uint8_t* out, const FrameHeader& h);

// Parses a header at the front of `data`. No value: more bytes are needed.
// Errors: reserved bits set (no extension is ever negotiated), an unknown
// opcode, a fragmented or oversized control frame, a 64-bit length with the
// top bit set, or a mask that does not match the side (`want_masked`).
Result<std::optional<FrameHeader>> parse_header(std::span<const std::uint8_t> data, bool want_masked);

// XORs `p` with the key, starting `offset` bytes into the payload.
void apply_mask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::uint64_t offset);
// Copies `src` to `dst` masked, in one pass (the client's send path).
void mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::array<std::uint8_t, 4>& key);

}  // namespace orb::transport::ws
