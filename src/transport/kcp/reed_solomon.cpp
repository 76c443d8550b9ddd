/*
 * Builds GF(2^8) log, exponent and full multiplication tables once, on first use, and uses them
 * for the encoding matrix, for making parity and for rebuilding lost data shards. The ReedSolomon
 * constructor builds a Vandermonde matrix, inverts its top square with Gauss-Jordan elimination
 * and multiplies the two, so the top rows become the identity. encode multiplies the data shards
 * by the parity rows. reconstruct_data inverts the rows of the surviving shards to get the missing
 * data back, using scratch vectors kept in the object, so concurrent calls on one instance would
 * share them.
 */
#include "transport/kcp/reed_solomon.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

namespace orb::transport::kcp {
namespace {

// The generator is 2. exp holds the 255 powers twice, so log[a]+log[b] (at most 254+254 = 508)
// indexes it without a modulo.
struct Tables {
  std::array<std::uint8_t, 256> log{};
  std::array<std::uint8_t, 510> exp{};
  // mul[a][b] = a*b: one row per coefficient keeps the inner coding loop a
  // single table lookup per byte.
  std::array<std::array<std::uint8_t, 256>, 256> mul{};

  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
      exp[static_cast<std::size_t>(i + 255)] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      // Multiplying by 2 is a shift. When bit 8 becomes set, XOR with 0x11d (the field polynomial)
      // brings the value back below 256.
      if (x & 0x100) x ^= 0x11d;
    }
    // Zero has no logarithm, so any product with 0 is set directly. log[0] stays 0 and is never
    // read for a zero operand.
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned b = 0; b < 256; ++b)
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[static_cast<std::size_t>(log[a]) + log[b]];
  }
};

// A function-local static is initialized once, even when the first calls come from several
// threads.
const Tables& tables() {
  static const Tables t;
  return t;
}

// Computes a^n as exp[log(a)*n mod 255]. n = 0 gives 1 even for a = 0, so row 0 of the Vandermonde
// matrix is 1,0,0,...
std::uint8_t gf_pow(std::uint8_t a, int n) {
  if (n == 0) return 1;
  if (a == 0) return 0;
  return tables().exp[static_cast<std::size_t>((tables().log[a] * n) % 255)];
}

using Matrix = std::vector<std::uint8_t>;  // row-major, n columns

// Inverts the n x n matrix `m` in place (Gauss-Jordan), using `inv` as
// scratch; false if singular.
bool invert(Matrix& m, Matrix& inv, int n) {
  // inv starts as the identity and gets every row operation applied to m. When m has become the
  // identity, inv is m's inverse.
  inv.assign(static_cast<std::size_t>(n * n), 0);
  for (int i = 0; i < n; ++i) inv[static_cast<std::size_t>(i * n + i)] = 1;
  auto at = [n](Matrix& x, int r, int c) -> std::uint8_t& { return x[static_cast<std::size_t>(r * n + c)]; };
  for (int col = 0; col < n; ++col) {
    // Any row at or below col with a nonzero entry can serve as pivot. If there is none, the
    // column is zero from the diagonal down and m is singular.
    int pivot = col;
    while (pivot < n && at(m, pivot, col) == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int c = 0; c < n; ++c) {
        std::swap(at(m, pivot, c), at(m, col, c));
        std::swap(at(inv, pivot, c), at(inv, col, c));
      }
    }
    std::uint8_t d = at(m, col, col);
    if (d != 1) {
      for (int c = 0; c < n; ++c) {
        at(m, col, c) = gf_div(at(m, col, c), d);
        at(inv, col, c) = gf_div(at(inv, col, c), d);
      }
    }
    // Clears this column in every other row. Subtraction in GF(2^8) is XOR, so row r -= f*row col
    // becomes an XOR with the scaled row.
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      std::uint8_t f = at(m, r, col);
      if (f == 0) continue;
      const auto& row = tables().mul[f];
      for (int c = 0; c < n; ++c) {
        at(m, r, c) ^= row[at(m, col, c)];
        at(inv, r, c) ^= row[at(inv, col, c)];
      }
    }
  }
  // Hands the inverse back in m and leaves the reduced identity in inv as scratch.
  m.swap(inv);
  return true;
}

// out ^= coef * in, or out = coef * in when `first`.
void mul_add(std::uint8_t coef, const std::uint8_t* in, std::uint8_t* out, std::size_t len, bool first) {
  // When first is set the output is overwritten, so it needs no zeroing beforehand.
  const auto& row = tables().mul[coef];
  if (first) {
    for (std::size_t i = 0; i < len; ++i) out[i] = row[in[i]];
  } else {
    for (std::size_t i = 0; i < len; ++i) out[i] ^= row[in[i]];
  }
}

}  // namespace

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) { return tables().mul[a][b]; }

std::uint8_t gf_div(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  // a/b = exp[log a - log b], wrapped into 0..254 because the multiplicative group has order 255.
  int l = tables().log[a] - tables().log[b];
  if (l < 0) l += 255;
  return tables().exp[static_cast<std::size_t>(l)];
}

ReedSolomon::ReedSolomon(int data_shards, int parity_shards) : data_(data_shards), parity_(parity_shards) {
  if (data_ < 1 || parity_ < 1 || data_ + parity_ > 256) throw std::invalid_argument("reed-solomon: bad shard counts");
  const int total = data_ + parity_;
  // Entries are r^c for r = 0..total-1. With total <= 256, every r is a distinct field element, so
  // any data rows are independent. For 2+1 the rows are [1,0],[1,1],[1,2].
  Matrix vm(static_cast<std::size_t>(total * data_));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data_; ++c) vm[static_cast<std::size_t>(r * data_ + c)] = gf_pow(static_cast<std::uint8_t>(r), c);
  Matrix top(vm.begin(), vm.begin() + data_ * data_), scratch;
  // Multiplying by the inverse of the top square turns rows 0..data-1 into the identity. For 2+1
  // the top [[1,0],[1,1]] is its own inverse, and the parity row becomes [1^2, 2] = [3,2], so
  // parity = 3*d0 ^ 2*d1.
  if (!invert(top, scratch, data_)) throw std::logic_error("reed-solomon: singular Vandermonde top");
  matrix_.assign(static_cast<std::size_t>(total * data_), 0);
  // Reserved at full size so that clear and resize in reconstruct_data never allocate.
  rows_.reserve(static_cast<std::size_t>(data_));
  sub_.reserve(static_cast<std::size_t>(data_ * data_));
  inv_.reserve(static_cast<std::size_t>(data_ * data_));
  for (int r = 0; r < total; ++r)
    for (int c = 0; c < data_; ++c) {
      std::uint8_t v = 0;
      for (int k = 0; k < data_; ++k)
        v ^= gf_mul(vm[static_cast<std::size_t>(r * data_ + k)], top[static_cast<std::size_t>(k * data_ + c)]);
      matrix_[static_cast<std::size_t>(r * data_ + c)] = v;
    }
}

void ReedSolomon::encode(std::uint8_t* const* shards, std::size_t len) const {
  for (int p = 0; p < parity_; ++p) {
    // Parity p is the XOR over d of coefficient(data+p, d) * shard d, accumulated in the parity
    // buffer itself.
    const std::uint8_t* row = &matrix_[static_cast<std::size_t>((data_ + p) * data_)];
    for (int d = 0; d < data_; ++d) mul_add(row[d], shards[d], shards[data_ + p], len, d == 0);
  }
}

bool ReedSolomon::reconstruct_data(std::uint8_t* const* shards, const bool* present, std::size_t len) {
  const int total = data_ + parity_;
  int missing = 0;
  for (int i = 0; i < data_; ++i) missing += present[i] ? 0 : 1;
  if (missing == 0) return true;
  // The first `data` present shards and their rows of the encoding matrix.
  // Scratch space is kept between calls: repairing allocates nothing.
  auto& rows = rows_;
  auto& sub = sub_;
  rows.clear();
  // Data shards have the lowest indexes, so present data shards are chosen before parity shards.
  for (int i = 0; i < total && static_cast<int>(rows.size()) < data_; ++i)
    if (present[i]) rows.push_back(i);
  if (static_cast<int>(rows.size()) < data_) return false;
  sub.resize(static_cast<std::size_t>(data_ * data_));
  // sub maps the data shards to the chosen shards, so its inverse maps the chosen shards back to
  // the data.
  for (int r = 0; r < data_; ++r)
    std::memcpy(&sub[static_cast<std::size_t>(r * data_)], &matrix_[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)] * data_)],
                static_cast<std::size_t>(data_));
  // invert swaps the inverse into sub and leaves its scratch in inv_.
  if (!invert(sub, inv_, data_)) return false;
  // Missing data shard i = row i of the inverse applied to the chosen shards.
  for (int i = 0; i < data_; ++i) {
    if (present[i]) continue;
    for (int k = 0; k < data_; ++k)
      mul_add(sub[static_cast<std::size_t>(i * data_ + k)], shards[rows[static_cast<std::size_t>(k)]], shards[i], len, k == 0);
  }
  return true;
}

}  // namespace orb::transport::kcp
