// Two-way copy between two streams.
#pragma once

#include <cstdint>
#include <vector>

#include "core/stream.hpp"

namespace orb::layer {

struct JoinResult {
  std::uint64_t in_bytes = 0;   // copied from b to a
  std::uint64_t out_bytes = 0;  // copied from a to b
  std::vector<Error> errors;    // non-empty errors, b->a first
};

// Copies in both directions at once with pooled 16 KiB buffers. When one
// direction ends (end of stream or error) it closes its source and then its
// destination, which also ends the other direction. Returns when both ended.
asio::awaitable<JoinResult> JoinStreams(StreamPtr a, StreamPtr b);

}  // namespace orb::layer
