// Forward error correction for KCP datagrams.
//
// Datagram layout (little-endian):
//   data:   seqid u32 | type u16 = 0xf1 | size u16 | KCP segments
//   parity: seqid u32 | type u16 = 0xf2 | parity bytes
// `size` counts itself plus the segments. Every `data` consecutive data
// datagrams (seqid n*(data+parity) ...) are followed by `parity` parity
// datagrams made over the bytes from `size` on, each data shard padded with
// zeros to the longest of the group. Sequence ids wrap at the largest
// multiple of the group size that fits in 32 bits, so groups never straddle
// the wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "transport/kcp/reed_solomon.hpp"

namespace orb::transport::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;
inline constexpr std::size_t kFecHeaderSizePlus2 = 8;
inline constexpr std::uint16_t kFecTypeData = 0xf1;
inline constexpr std::uint16_t kFecTypeParity = 0xf2;
// Largest datagram handled anywhere in the session.
inline constexpr std::size_t kMaxDatagram = 1500;

class FecEncoder {
 public:
  FecEncoder(int data_shards, int parity_shards);

  // `pkt` is a whole datagram of `len` bytes (kFecHeaderSizePlus2 <= len <=
  // kMaxDatagram) whose first 8 bytes are free: they receive the header and
  // the size. Returns the number of parity datagrams that became ready (0,
  // or `parity` when this closed a group); read them with parity().
  int encode(std::uint8_t* pkt, std::size_t len);
  // Parity datagram i of the group just closed, valid until the next encode.
  const std::uint8_t* parity(int i) const { return shards_[static_cast<std::size_t>(data_ + i)].get(); }
  std::size_t parity_size() const { return parity_size_; }

  std::uint32_t next_seqid() const { return next_; }
  void set_next_seqid(std::uint32_t v) { next_ = v % paws_; }  // for tests

 private:
  void mark(std::uint8_t* p, std::uint16_t type);

  int data_, parity_;
  ReedSolomon rs_;
  std::uint32_t paws_;
  std::uint32_t next_ = 0;
  int count_ = 0;
  std::size_t max_size_ = 0;
  std::size_t parity_size_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> shards_;  // whole datagrams, kMaxDatagram each
  std::vector<std::size_t> sizes_;
  std::vector<std::uint8_t*> ptrs_;
};

class FecDecoder {
 public:
  // Keeps at most 3 groups' worth of datagrams, all within 8 groups' ids
  // of the newest (a farther id starts the queue over); anything older
  // than a minute is dropped too.
  FecDecoder(int data_shards, int parity_shards);

  // Feeds one FEC datagram (header included, len >= kFecHeaderSizePlus2).
  // For every data shard rebuilt from parity, calls `recovered` with its
  // KCP segments (the size prefix checked and removed).
  using Recovered = std::function<void(const std::uint8_t*, std::size_t)>;
  void decode(const std::uint8_t* pkt, std::size_t len, std::uint32_t now_ms, const Recovered& recovered);

  std::size_t queued() const { return rx_.size(); }
  std::uint64_t recovered_count() const { return recovered_; }
  std::uint64_t malformed_count() const { return malformed_; }

 private:
  struct Elem {
    std::uint32_t seqid;
    std::uint16_t type;
    std::uint32_t ts;
    std::size_t len;  // datagram length
    std::uint8_t* buf;
  };
  std::uint8_t* take_buf();
  void release(std::size_t first, std::size_t n);
  void release_members();

  int data_, parity_, group_;
  std::size_t rx_limit_;
  std::int32_t window_;         // ids kept behind the newest
  std::uint32_t newest_ = 0;    // meaningful while rx_ is not empty
  std::vector<std::size_t> members_;  // rx_ indexes of the group being decoded
  ReedSolomon rs_;
  std::vector<Elem> rx_;  // ordered by seqid
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
  std::vector<std::uint8_t*> free_;
  std::vector<std::uint8_t*> shard_ptrs_;
  std::vector<bool> present_;
  std::vector<std::unique_ptr<std::uint8_t[]>> work_;  // buffers for rebuilt shards
  std::uint64_t recovered_ = 0, malformed_ = 0;
};

}  // namespace orb::transport::kcp
