// Reed-Solomon erasure coding over GF(2^8) for the KCP forward error
// correction. The field (polynomial x^8+x^4+x^3+x^2+1) and the encoding
// matrix (a Vandermonde matrix multiplied by the inverse of its top square,
// so that data shards pass through unchanged) are the ones the Go peers use
// by default: parity made on either side repairs losses on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orb::transport::kcp {

class ReedSolomon {
 public:
  // 1 <= data, 1 <= parity, data + parity <= 256.
  ReedSolomon(int data_shards, int parity_shards);

  int data_shards() const { return data_; }
  int parity_shards() const { return parity_; }
  int total_shards() const { return data_ + parity_; }

  // shards[0..data) are read, shards[data..total) are written; every shard
  // is `len` bytes long.
  void encode(std::uint8_t* const* shards, std::size_t len) const;

  // Rebuilds the data shards whose `present` flag is false from any `data`
  // present shards (data or parity). Every shard buffer must hold `len`
  // bytes; missing parity shards are left alone. False when fewer than
  // `data` shards are present.
  bool reconstruct_data(std::uint8_t* const* shards, const bool* present, std::size_t len);

  // Row r, column c of the encoding matrix (for tests).
  std::uint8_t coefficient(int r, int c) const { return matrix_[static_cast<std::size_t>(r * data_ + c)]; }

 private:
  int data_, parity_;
  std::vector<std::uint8_t> matrix_;  // (data + parity) x data, row-major
  std::vector<int> rows_;              // scratch for reconstruct_data
  std::vector<std::uint8_t> sub_, inv_;
};

// Field arithmetic, exposed for tests.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
std::uint8_t gf_div(std::uint8_t a, std::uint8_t b);  // b != 0

}  // namespace orb::transport::kcp
