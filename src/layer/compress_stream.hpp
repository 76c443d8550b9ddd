// The compression layer: both directions carry the snappy framing format
// (stream identifier chunk, then compressed or uncompressed chunks of at
// most 64 KiB of data, each checked with a masked CRC-32C).
#pragma once

#include <cstdint>
#include <span>

#include "core/stream.hpp"

namespace orb::layer {

// Chunk limits of the framing format.
inline constexpr std::size_t kSnappyMaxBlock = 65536;

// Wraps `inner`. Every write is turned into chunks and sent at once, so no
// flush is ever needed. The working buffers come from process-wide pools
// and go back when the layer is destroyed. Close closes `inner` (once).
StreamPtr CompressStream(StreamPtr inner);

// CRC-32C (Castagnoli) and the masked form the framing format stores.
std::uint32_t Crc32c(std::span<const std::uint8_t> data);
inline std::uint32_t MaskCrc(std::uint32_t c) { return ((c >> 15) | (c << 17)) + 0xa282ead8u; }

}  // namespace orb::layer
