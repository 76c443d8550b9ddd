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

// Copies in both directions at once, up to 1 MiB a read, with buffers from
// a pool taken only while data flows in bulk (an idle pair holds 1 KiB; a
// busy direction reads 256 KiB units, and 1 MiB ones once its source fills
// those). When one direction ends (end of stream or error) it closes its
// source and then its destination, which also ends the other direction.
// Returns when both ended.
asio::awaitable<JoinResult> JoinStreams(StreamPtr a, StreamPtr b);

}  // namespace orb::layer
