/*
 * Encodes and decodes WebSocket frame headers and XORs payloads with the four-byte mask, doing no
 * I/O of its own. parse_header returns an empty optional while the given bytes end before the
 * header does, so a caller can read more and call it again on the longer span. write_header uses
 * the shortest length form that fits. Masking runs in 16-byte vector blocks: apply_mask first
 * steps byte by byte to a key boundary so the repeated key lines up with the payload offset, while
 * mask_copy always starts at payload offset zero.
 */
#include "transport/websocket_frame.hpp"

#include <cstring>

#include "core/format.hpp"

namespace orb::transport::ws {

std::size_t write_header(std::uint8_t* out, const FrameHeader& h) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((h.fin ? 0x80 : 0) | (h.opcode & 0x0f));
  std::uint8_t mask_bit = h.masked ? 0x80 : 0;
  // Lengths below 126 fit in the seven-bit field; 200 takes the marker 126 and the bytes 0x00
  // 0xC8, and 70000 takes 127 and eight bytes.
  if (h.length < 126) {
    out[n++] = static_cast<std::uint8_t>(mask_bit | h.length);
  } else if (h.length <= 0xffff) {
    out[n++] = mask_bit | 126;
    out[n++] = static_cast<std::uint8_t>(h.length >> 8);
    out[n++] = static_cast<std::uint8_t>(h.length);
  } else {
    out[n++] = mask_bit | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(h.length >> (8 * i));
  }
  if (h.masked) {
    std::memcpy(out + n, h.mask.data(), 4);
    n += 4;
  }
  return n;
}

Result<std::optional<FrameHeader>> parse_header(std::span<const std::uint8_t> d, bool want_masked) {
  // Too few bytes is not an error: the empty optional asks the caller for more.
  if (d.size() < 2) return std::optional<FrameHeader>();
  FrameHeader h;
  h.fin = d[0] & 0x80;
  if (d[0] & 0x70) return make_error("websocket: reserved bits set in frame");
  h.opcode = d[0] & 0x0f;
  switch (h.opcode) {
    case kContinuation: case kText: case kBinary: case kClose: case kPing: case kPong: break;
    default: return errorf("websocket: unknown opcode %d", int(h.opcode));
  }
  h.masked = d[1] & 0x80;
  std::uint64_t len = d[1] & 0x7f;
  std::size_t n = 2;
  if (len == 126) {
    if (d.size() < 4) return std::optional<FrameHeader>();
    len = (std::uint64_t{d[2]} << 8) | d[3];
    n = 4;
  } else if (len == 127) {
    if (d.size() < 10) return std::optional<FrameHeader>();
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | d[2 + i];
    // A 64-bit length must leave its top bit clear.
    if (len >> 63) return make_error("websocket: frame length out of range");
    n = 10;
  }
  // Control frames must be final and carry at most kMaxControlPayload bytes, so the reader can
  // copy one into a fixed buffer.
  if (h.is_control() && (!h.fin || len > kMaxControlPayload)) {
    return make_error("websocket: fragmented or oversized control frame");
  }
  if (h.masked != want_masked) {
    return make_error(want_masked ? "websocket: unmasked frame from client" : "websocket: masked frame from server");
  }
  if (h.masked) {
    if (d.size() < n + 4) return std::optional<FrameHeader>();
    std::memcpy(h.mask.data(), d.data() + n, 4);
    n += 4;
  }
  h.length = len;
  h.size = n;
  return std::optional<FrameHeader>(h);
}

namespace {

// Sixteen bytes at a time in vector registers (SSE2 on any x86-64, NEON on
// ARM): masking runs over every payload byte on both ends, and eight-byte
// scalar steps made it cost more than the kernel's copy of the same bytes.
typedef std::uint8_t Block16 __attribute__((vector_size(16)));

Block16 key_block(const std::array<std::uint8_t, 4>& key) {
  Block16 k;
  // Lane i takes key[i & 3], so a block starting at a multiple of four in the payload masks each
  // byte with its proper key byte.
  for (int i = 0; i < 16; ++i) k[i] = key[i & 3];
  return k;
}

// dst[i] = src[i] ^ key[i & 3] for whole blocks; returns how many bytes
// were done (a multiple of 16). dst may equal src.
std::size_t mask_blocks(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const Block16& k) {
  std::size_t i = 0;
  // Four blocks per pass, then single blocks; a tail under 16 bytes is left for the caller.
  for (; i + 64 <= n; i += 64) {
    Block16 a, b, c, d;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a ^= k;
    b ^= k;
    c ^= k;
    d ^= k;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    Block16 a;
    std::memcpy(&a, src + i, 16);
    a ^= k;
    std::memcpy(dst + i, &a, 16);
  }
  return i;
}

}  // namespace

void apply_mask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  std::size_t i = 0;
  // Byte by byte up to a key boundary, then whole blocks.
  while (i < n && ((offset + i) & 3) != 0) {
    p[i] ^= key[(offset + i) & 3];
    ++i;
  }
  i += mask_blocks(p + i, p + i, n - i, key_block(key));
  for (; i < n; ++i) p[i] ^= key[(offset + i) & 3];
}

void mask_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::array<std::uint8_t, 4>& key) {
  std::size_t i = mask_blocks(dst, src, n, key_block(key));
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

}  // namespace orb::transport::ws
