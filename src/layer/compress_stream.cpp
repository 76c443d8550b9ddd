/*
 * Implements the snappy framing layer and the CRC-32C it relies on. A SnappyStream splits each
 * write into blocks of at most kSnappyMaxBlock bytes, each sent to the inner stream as one chunk,
 * compressed or stored as is. Reads parse chunks, check the masked checksum and hand data either
 * straight to the caller's buffer or through an internal decoded buffer drained across later
 * reads. Working buffers are borrowed from two process-wide pools for the stream's lifetime.
 * Crc32c picks once, by CPU features, among a table, a three-lane crc32-instruction and a
 * carry-less-multiply implementation.
 */
#include "layer/compress_stream.hpp"

#include "core/byte_order.hpp"

#include <snappy.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/format.hpp"

namespace orb::layer {
namespace {

constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkStreamId = 0xff;
constexpr char kStreamIdBody[] = "sNaPpY";
constexpr std::size_t kStreamIdLen = 4 + 6;
constexpr std::size_t kChunkHeaderLen = 4;
constexpr std::size_t kChecksumLen = 4;
// snappy::MaxCompressedLength(65536): 32 + n + n / 6.
constexpr std::size_t kMaxEncodedBlock = 32 + kSnappyMaxBlock + kSnappyMaxBlock / 6;
// Writer output: stream id + chunk header + checksum + largest body.
constexpr std::size_t kWriterBufLen = kStreamIdLen + kChunkHeaderLen + kChecksumLen + kMaxEncodedBlock;
// Reader input: checksum + largest compressed body.
constexpr std::size_t kReaderInLen = kChecksumLen + kMaxEncodedBlock;

// Worked: 65536 + 65536 / 6 (10922) + 32 = 76490 for the largest body; adding 10 + 4 + 4 gives
// 76508, and adding 4 alone gives 76494.
static_assert(kWriterBufLen == 76508);
static_assert(kReaderInLen == 76494);

const Error& corrupt() {
  static const Error e = make_error("snappy: corrupt input");
  return e;
}
const Error& unsupported() {
  static const Error e = make_error("snappy: unsupported input");
  return e;
}

struct WriterBuffers {
  std::array<std::uint8_t, kWriterBufLen> out;
};
struct ReaderBuffers {
  std::array<std::uint8_t, kSnappyMaxBlock> decoded;
  std::array<std::uint8_t, kReaderInLen> in;
};

// A free list of buffer blocks shared by all connections.
template <class T>
class Pool {
 public:
  // Reuses the most recently returned block, or allocates a new one when none is free; the list is
  // never trimmed, so it holds every block that was returned and not taken again.
  std::unique_ptr<T> get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<T>();
  }
  void put(std::unique_ptr<T> p) {
    if (!p) return;
    std::lock_guard lk(mu_);
    free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

Pool<WriterBuffers>& writer_pool() {
  static Pool<WriterBuffers> p;
  return p;
}
Pool<ReaderBuffers>& reader_pool() {
  static Pool<ReaderBuffers> p;
  return p;
}

// Chunk header: type byte, then the length as 24 bits little-endian; the lengths written here stay
// far below 2^24, so no high bits are lost.
inline void put_chunk_header(std::uint8_t* p, std::uint8_t type, std::size_t len) {
  p[0] = type;
  p[1] = static_cast<std::uint8_t>(len);
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len >> 16);
}

class SnappyStream final : public LayerStream {
 public:
  explicit SnappyStream(StreamPtr inner)
      : LayerStream(std::move(inner)), wb_(writer_pool().get()), rb_(reader_pool().get()) {}
  ~SnappyStream() override {
    writer_pool().put(std::move(wb_));
    reader_pool().put(std::move(rb_));
  }


  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    // A failed inner write is remembered in werr_; every later write fails at once with it,
    // reporting nothing written.
    if (werr_) co_return IoResult{0, werr_};
    auto* src = static_cast<const std::uint8_t*>(buf.data());
    std::size_t left = buf.size(), done = 0;
    auto* out = wb_->out.data();
    while (left > 0) {
      std::size_t off = 0;
      // The stream identifier is placed only in front of the first chunk, sharing its inner write.
      if (!wrote_id_) {
        put_chunk_header(out, kChunkStreamId, 6);
        std::memcpy(out + 4, kStreamIdBody, 6);
        off = kStreamIdLen;
      }
      std::size_t n = std::min(left, kSnappyMaxBlock);
      const std::uint8_t* chunk = src + done;
      // The checksum covers the uncompressed data, whatever the chunk type turns out to be.
      std::uint32_t crc = MaskCrc(Crc32c({chunk, n}));
      std::uint8_t* body = out + off + kChunkHeaderLen + kChecksumLen;
      std::size_t clen = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(chunk), n, reinterpret_cast<char*>(body), &clen);
      std::uint8_t type = kChunkCompressed;
      // Data that barely compresses is cheaper to send and read as is.
      if (clen >= n - n / 8) {
        // Threshold: for n = 65536 the compressed body must be under 65536 - 8192 = 57344 bytes to
        // be kept; for n below 8, n / 8 is 0, so the chunk always goes uncompressed.
        type = kChunkUncompressed;
        std::memcpy(body, chunk, n);
        clen = n;
      }
      put_chunk_header(out + off, type, clen + kChecksumLen);
      le::put32(out + off + kChunkHeaderLen, crc);
      std::size_t total = off + kChunkHeaderLen + kChecksumLen + clen;
      auto r = co_await inner_->write(asio::buffer(out, total));
      if (r.err) {
        werr_ = r.err;
        co_return IoResult{done, werr_};
      }
      wrote_id_ = true;
      done += n;
      left -= n;
    }
    co_return IoResult{done, {}};
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (rerr_) co_return IoResult{0, rerr_};
    // An empty buffer returns zero bytes without touching the inner stream.
    if (buf.size() == 0) co_return IoResult{};
    // Loops while the decoded buffer is drained: chunks that carry no data (identifier, padding,
    // skippable) just go round again.
    while (rpos_ == rend_) {
      // A caller buffer that can hold a whole chunk receives it directly,
      // saving a copy.
      auto chunk = co_await next_chunk(buf);
      if (chunk.err) {
        // Read errors, including a clean end of stream, stick in rerr_ and are returned by every
        // later call.
        rerr_ = chunk.err;
        co_return IoResult{0, rerr_};
      }
      if (chunk.n > 0) co_return IoResult{chunk.n, {}};
    }
    // Leftover decoded data is served first, in pieces as small as the caller's buffers; no new
    // chunk is read until it is used up.
    std::size_t n = std::min(buf.size(), rend_ - rpos_);
    std::memcpy(buf.data(), rb_->decoded.data() + rpos_, n);
    rpos_ += n;
    co_return IoResult{n, {}};
  }


 private:
  // Reads one chunk. Its data goes to `direct` when it fits there (its
  // length is the returned count), else to `decoded` (count 0); a chunk may
  // carry no data, the caller loops. A clean end of stream between chunks is
  // errs::eof().
  asio::awaitable<IoResult> next_chunk(asio::mutable_buffer direct) {
    std::array<std::uint8_t, kChunkHeaderLen> hdr;
    auto r = co_await read_full(inner_, asio::buffer(hdr));
    if (r.err) co_return IoResult{0, r.err};
    std::uint8_t type = hdr[0];
    // Length, 24 bits little-endian: bytes 10 27 00 give 0x002710 = 10000.
    std::size_t len = std::size_t(hdr[1]) | std::size_t(hdr[2]) << 8 | std::size_t(hdr[3]) << 16;
    // The first chunk of a stream must be the identifier; anything else is rejected as corrupt.
    if (!seen_id_ && type != kChunkStreamId) co_return IoResult{0, corrupt()};
    auto* in = rb_->in.data();
    auto read_body = [&](std::size_t n) -> asio::awaitable<Error> {
      auto rr = co_await read_full(inner_, asio::buffer(in, n));
      // Inside a body an end of stream becomes unexpected_eof; only a header read at a chunk
      // boundary can report a clean eof.
      if (rr.err) co_return is(rr.err, errs::eof()) ? unexpected_eof() : rr.err;
      co_return Error{};
    };
    switch (type) {
      case kChunkStreamId: {
        if (len != 6) co_return IoResult{0, corrupt()};
        if (auto e = co_await read_body(len)) co_return IoResult{0, e};
        if (std::memcmp(in, kStreamIdBody, 6) != 0) co_return IoResult{0, corrupt()};
        seen_id_ = true;
        co_return IoResult{0, Error{}};
      }
      case kChunkCompressed: {
        // len includes the checksum and must fit `in`, so at most 76494 bytes; a body declaring
        // more than kSnappyMaxBlock decoded bytes is also rejected before decompressing.
        if (len < kChecksumLen || len > kReaderInLen) co_return IoResult{0, corrupt()};
        if (auto e = co_await read_body(len)) co_return IoResult{0, e};
        const char* body = reinterpret_cast<const char*>(in + kChecksumLen);
        std::size_t blen = len - kChecksumLen;
        std::size_t dlen = 0;
        if (!snappy::GetUncompressedLength(body, blen, &dlen) || dlen > kSnappyMaxBlock) co_return IoResult{0, corrupt()};
        // The chunk goes to the caller only when its full decoded length fits there; otherwise it
        // is decoded into `decoded` and handed out by read_some.
        bool to_caller = dlen <= direct.size();
        auto* dst = to_caller ? static_cast<std::uint8_t*>(direct.data()) : rb_->decoded.data();
        if (!snappy::RawUncompress(body, blen, reinterpret_cast<char*>(dst))) co_return IoResult{0, corrupt()};
        if (MaskCrc(Crc32c({dst, dlen})) != le::get32(in)) co_return IoResult{0, corrupt()};
        co_return IoResult{set_output(to_caller, dlen), {}};
      }
      case kChunkUncompressed: {
        if (len < kChecksumLen || len - kChecksumLen > kSnappyMaxBlock) co_return IoResult{0, corrupt()};
        // Only the checksum passes through `in`; the data is read straight into its destination
        // without an intermediate copy.
        if (auto e = co_await read_body(kChecksumLen)) co_return IoResult{0, e};
        std::uint32_t want = le::get32(in);
        std::size_t dlen = len - kChecksumLen;
        bool to_caller = dlen <= direct.size();
        auto* dst = to_caller ? static_cast<std::uint8_t*>(direct.data()) : rb_->decoded.data();
        auto rr = co_await read_full(inner_, asio::buffer(dst, dlen));
        if (rr.err) co_return IoResult{0, is(rr.err, errs::eof()) ? unexpected_eof() : rr.err};
        if (MaskCrc(Crc32c({dst, dlen})) != want) co_return IoResult{0, corrupt()};
        co_return IoResult{set_output(to_caller, dlen), {}};
      }
      default:
        break;
    }
    // Types below 0x80 not handled above are reserved and must not be skipped; 0x80 to 0xfe are
    // skipped.
    if (type < 0x80) co_return IoResult{0, unsupported()};  // reserved, unskippable
    // Padding (0xfe) and reserved skippable chunks: discard their bodies.
    while (len > 0) {
      // Skipped bodies are read through `in` in pieces of at most its size, so any 24-bit length
      // can be discarded.
      std::size_t n = std::min(len, rb_->in.size());
      if (auto e = co_await read_body(n)) co_return IoResult{0, e};
      len -= n;
    }
    co_return IoResult{0, Error{}};
  }

  // Returns the count that went straight to the caller's buffer.
  std::size_t set_output(bool to_caller, std::size_t n) {
    // Data in the internal buffer resets the read window to [0, n); read_some then copies it out
    // across calls.
    if (to_caller) return n;
    rpos_ = 0;
    rend_ = n;
    return 0;
  }

  std::unique_ptr<WriterBuffers> wb_;
  std::unique_ptr<ReaderBuffers> rb_;
  bool wrote_id_ = false;
  bool seen_id_ = false;
  std::size_t rpos_ = 0, rend_ = 0;
  Error werr_, rerr_;
};

// ---- CRC-32C

constexpr std::uint32_t kCastagnoliReversed = 0x82f63b78u;

struct CrcTables {
  std::uint32_t t[8][256];
  // t[0][i] is the register after feeding byte i bit by bit; t[s][i] extends that by s zero bytes,
  // which lets eight bytes be combined in one step below.
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoliReversed : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

std::uint32_t crc32c_sw(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  static const CrcTables tab;
  const auto& t = tab.t;
  // Slicing by eight: the first 4 bytes are XORed with the register, and each of the eight bytes
  // is looked up in the table for the number of bytes that follow it.
  while (n >= 8) {
    std::uint32_t lo = crc ^ le::get32(p);
    std::uint32_t hi = le::get32(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) inline std::uint64_t crc_u64(std::uint64_t c, const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_ia32_crc32di(c, v);
}

__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw_serial(std::uint32_t crc, const std::uint8_t* p,
                                                                  std::size_t n) {
  std::uint64_t c = crc;
  // One crc32 instruction per 8 bytes, then one per byte for a tail of under 8.
  for (; n >= 8; n -= 8, p += 8) c = crc_u64(c, p);
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

// The crc32 instruction has a latency of three cycles but a throughput of
// one per cycle: three independent lanes over consecutive stretches of
// kLane bytes keep it busy, and their results are joined by advancing the
// earlier lane's register over kLane zero bytes (a linear map, tabulated).
constexpr std::size_t kLane = 1024;

struct LaneShift {
  std::uint32_t t[4][256];
  LaneShift() {
    static const std::uint8_t zeros[kLane] = {};
    std::uint32_t basis[32];
    // Feeding zero bytes is linear in the register, so the shift of any value is the XOR of the
    // shifts of its set bits: basis[i] is the shift of bit i alone, and t[k][b] combines the basis
    // values of byte k's set bits.
    for (int i = 0; i < 32; ++i) basis[i] = crc32c_hw_serial(1u << i, zeros, kLane);
    for (int k = 0; k < 4; ++k) {
      for (int b = 0; b < 256; ++b) {
        std::uint32_t v = 0;
        for (int j = 0; j < 8; ++j) {
          if (b & (1 << j)) v ^= basis[8 * k + j];
        }
        t[k][b] = v;
      }
    }
  }
  std::uint32_t operator()(std::uint32_t x) const {
    return t[0][x & 0xff] ^ t[1][(x >> 8) & 0xff] ^ t[2][(x >> 16) & 0xff] ^ t[3][x >> 24];
  }
};

// Carry-less multiplication folding with 512-bit registers, where the CPU
// has it: four accumulators take 256 bytes per round, each 128-bit lane
// folded forward by multiplying its halves with x^(D+32) and x^(D-32)
// modulo the polynomial (bit-reflected). The folded remainder is finally
// run through the crc32 instruction, which gives the same register as the
// whole input would have.
constexpr std::uint32_t kCastagnoliNormal = 0x1edc6f41u;

// Computes x^exponent modulo the polynomial by repeated doubling with reduction, then reverses its
// 32 bits and shifts left by one.
std::uint64_t fold_constant(unsigned exponent) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < exponent; ++i) {
    r <<= 1;
    if (r & (std::uint64_t(1) << 32)) r ^= (std::uint64_t(1) << 32) | kCastagnoliNormal;
  }
  std::uint64_t refl = 0;
  for (int i = 0; i < 32; ++i) {
    if (r & (std::uint64_t(1) << i)) refl |= std::uint64_t(1) << (31 - i);
  }
  return refl << 1;
}

struct FoldConstants {
  std::uint64_t k128[2];
  std::uint64_t z2048[8], z512[8];  // the pair repeated in each 128-bit lane
  FoldConstants() : k128{fold_constant(128 + 32), fold_constant(128 - 32)} {
    for (int i = 0; i < 8; i += 2) {
      z2048[i] = fold_constant(2048 + 32);
      z2048[i + 1] = fold_constant(2048 - 32);
      z512[i] = fold_constant(512 + 32);
      z512[i + 1] = fold_constant(512 - 32);
    }
  }
};

__attribute__((target("avx512f,vpclmulqdq,pclmul"))) inline __m512i fold512(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}
__attribute__((target("pclmul,sse4.2"))) inline __m128i fold128(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2"))) std::uint32_t crc32c_clmul(std::uint32_t crc,
                                                                                    const std::uint8_t* p,
                                                                                    std::size_t n) {
  // Needs n >= 256, as it loads four 64-byte blocks at once; pick_crc calls it only for n >= 512.
  static const FoldConstants fc;
  const __m512i k2048 = _mm512_loadu_si512(fc.z2048);
  const __m512i k512 = _mm512_loadu_si512(fc.z512);
  const __m128i k128 = _mm_set_epi64x(fc.k128[1], fc.k128[0]);
  __m512i a0 = _mm512_loadu_si512(p), a1 = _mm512_loadu_si512(p + 64);
  __m512i a2 = _mm512_loadu_si512(p + 128), a3 = _mm512_loadu_si512(p + 192);
  a0 = _mm512_xor_si512(a0, _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  p += 256;
  n -= 256;
  while (n >= 256) {
    a0 = _mm512_xor_si512(fold512(a0, k2048), _mm512_loadu_si512(p));
    a1 = _mm512_xor_si512(fold512(a1, k2048), _mm512_loadu_si512(p + 64));
    a2 = _mm512_xor_si512(fold512(a2, k2048), _mm512_loadu_si512(p + 128));
    a3 = _mm512_xor_si512(fold512(a3, k2048), _mm512_loadu_si512(p + 192));
    p += 256;
    n -= 256;
  }
  // The four accumulators, 64 bytes apart, are folded into one with the 512-bit constants, then
  // the four 128-bit lanes of that one with the 128-bit constant.
  a1 = _mm512_xor_si512(fold512(a0, k512), a1);
  a2 = _mm512_xor_si512(fold512(a1, k512), a2);
  a3 = _mm512_xor_si512(fold512(a2, k512), a3);
  alignas(64) std::uint8_t last[64];
  _mm512_store_si512(last, a3);
  __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
  for (int i = 1; i < 4; ++i) {
    x = _mm_xor_si128(fold128(x, k128), _mm_load_si128(reinterpret_cast<const __m128i*>(last + 16 * i)));
  }
  while (n >= 16) {
    x = _mm_xor_si128(fold128(x, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  // Fewer than 16 bytes may remain; they follow the folded 16 bytes through the serial path.
  return crc32c_hw_serial(crc32c_hw_serial(0, rest, 16), p, n);
}

__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  static const LaneShift shift;
  // Worked: for n = 5000 one round covers 3072 bytes and the remaining 1928 go through
  // crc32c_hw_serial; inputs under 3072 skip the lanes entirely.
  while (n >= 3 * kLane) {
    std::uint64_t c0 = crc, c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < kLane; i += 8) {
      c0 = crc_u64(c0, p + i);
      c1 = crc_u64(c1, p + kLane + i);
      c2 = crc_u64(c2, p + 2 * kLane + i);
    }
    // c0 is advanced over lane 1 and combined with c1, then the result is advanced over lane 2 and
    // combined with c2.
    crc = shift(shift(static_cast<std::uint32_t>(c0)) ^ static_cast<std::uint32_t>(c1)) ^
          static_cast<std::uint32_t>(c2);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  return crc32c_hw_serial(crc, p, n);
}
#endif

using CrcFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);
// Chosen at run time by CPU support; on other architectures only the table version exists.
CrcFn pick_crc() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2")) {
    return [](std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
      return n >= 512 ? crc32c_clmul(crc, p, n) : crc32c_hw(crc, p, n);
    };
  }
  if (__builtin_cpu_supports("sse4.2")) return crc32c_hw;
#endif
  return crc32c_sw;
}

}  // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> data) {
  // The implementation is picked once, on first use, and shared by all later calls.
  static const CrcFn fn = pick_crc();
  return ~fn(~0u, data.data(), data.size());
}

StreamPtr CompressStream(StreamPtr inner) { return std::make_shared<SnappyStream>(std::move(inner)); }

}  // namespace orb::layer
