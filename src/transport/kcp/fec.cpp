#include "transport/kcp/fec.hpp"

#include "core/byte_order.hpp"

#include <algorithm>
#include <cstring>

namespace orb::transport::kcp {
namespace {

using le::get16;
using le::get32;
using le::put16;
using le::put32;
// Signed distance between two sequence ids, robust to wrap.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

}  // namespace

FecEncoder::FecEncoder(int data_shards, int parity_shards)
    : data_(data_shards), parity_(parity_shards), rs_(data_shards, parity_shards) {
  const auto group = static_cast<std::uint32_t>(data_ + parity_);
  paws_ = 0xffffffffu / group * group;
  for (int i = 0; i < data_ + parity_; ++i) {
    shards_.emplace_back(new std::uint8_t[kMaxDatagram]);
    std::memset(shards_.back().get(), 0, kMaxDatagram);
  }
  sizes_.assign(static_cast<std::size_t>(data_ + parity_), 0);
  ptrs_.assign(static_cast<std::size_t>(data_ + parity_), nullptr);
}

void FecEncoder::mark(std::uint8_t* p, std::uint16_t type) {
  put32(p, next_);
  put16(p + 4, type);
  next_ = (next_ + 1) % paws_;
}

int FecEncoder::encode(std::uint8_t* pkt, std::size_t len) {
  mark(pkt, kFecTypeData);
  put16(pkt + kFecHeaderSize, static_cast<std::uint16_t>(len - kFecHeaderSize));
  auto* shard = shards_[static_cast<std::size_t>(count_)].get();
  std::memcpy(shard, pkt, len);
  sizes_[static_cast<std::size_t>(count_)] = len;
  max_size_ = std::max(max_size_, len);
  if (++count_ < data_) return 0;

  // Pad every data shard with zeros to the group's longest, then code the
  // bytes after the 6-byte header.
  for (int i = 0; i < data_; ++i) {
    auto* s = shards_[static_cast<std::size_t>(i)].get();
    std::memset(s + sizes_[static_cast<std::size_t>(i)], 0, max_size_ - sizes_[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < data_ + parity_; ++i) ptrs_[static_cast<std::size_t>(i)] = shards_[static_cast<std::size_t>(i)].get() + kFecHeaderSize;
  rs_.encode(ptrs_.data(), max_size_ - kFecHeaderSize);
  for (int p = 0; p < parity_; ++p) mark(shards_[static_cast<std::size_t>(data_ + p)].get(), kFecTypeParity);
  parity_size_ = max_size_;
  count_ = 0;
  max_size_ = 0;
  return parity_;
}

FecDecoder::FecDecoder(int data_shards, int parity_shards)
    : data_(data_shards),
      parity_(parity_shards),
      group_(data_shards + parity_shards),
      rx_limit_(static_cast<std::size_t>(3 * (data_shards + parity_shards))),
      window_(8 * (data_shards + parity_shards)),
      rs_(data_shards, parity_shards) {
  rx_.reserve(rx_limit_ + 1);
  shard_ptrs_.assign(static_cast<std::size_t>(group_), nullptr);
  present_.assign(static_cast<std::size_t>(group_), false);
  for (int i = 0; i < data_; ++i) work_.emplace_back(new std::uint8_t[kMaxDatagram]);
}

std::uint8_t* FecDecoder::take_buf() {
  if (free_.empty()) {
    storage_.emplace_back(new std::uint8_t[kMaxDatagram]);
    return storage_.back().get();
  }
  auto* b = free_.back();
  free_.pop_back();
  return b;
}

void FecDecoder::release(std::size_t first, std::size_t n) {
  for (std::size_t i = first; i < first + n; ++i) free_.push_back(rx_[i].buf);
  rx_.erase(rx_.begin() + static_cast<std::ptrdiff_t>(first), rx_.begin() + static_cast<std::ptrdiff_t>(first + n));
}

void FecDecoder::decode(const std::uint8_t* pkt, std::size_t len, std::uint32_t now_ms, const Recovered& recovered) {
  if (len < kFecHeaderSizePlus2 || len > kMaxDatagram) {
    ++malformed_;
    return;
  }
  const std::uint32_t seqid = get32(pkt);
  const std::uint16_t type = get16(pkt + 4);

  // Every queued id stays within `window_` of the newest, so ordering by
  // distance from the newest is a consistent order even across the wrap.
  // An id far from the newest, either way, means the peer started over (or
  // lies): what is queued is stale, and keeping it would let the far id
  // land inside an old group. Starting over also keeps one forged id from
  // shutting out the real stream.
  if (!rx_.empty() && (diff(seqid, newest_) > window_ || diff(seqid, newest_) < -window_)) release(0, rx_.size());
  if (rx_.empty() || diff(seqid, newest_) > 0) newest_ = seqid;
  // Drop what the newest id left too far behind.
  std::size_t stale = 0;
  while (stale < rx_.size() && diff(newest_, rx_[stale].seqid) > window_) ++stale;
  if (stale > 0) release(0, stale);

  // Insert in order; a duplicate changes nothing.
  std::size_t at = 0;
  for (std::size_t i = rx_.size(); i-- > 0;) {
    if (rx_[i].seqid == seqid) return;
    if (diff(seqid, rx_[i].seqid) > 0) {
      at = i + 1;
      break;
    }
  }
  auto* buf = take_buf();
  std::memcpy(buf, pkt, len);
  rx_.insert(rx_.begin() + static_cast<std::ptrdiff_t>(at), Elem{seqid, type, now_ms, len, buf});

  // The members of this datagram's group that are here, by their index in
  // the group; the shard length is the longest of these members only.
  const std::uint32_t begin = seqid - seqid % static_cast<std::uint32_t>(group_);
  members_.clear();
  int data_count = 0;
  std::size_t max_len = 0;
  std::fill(present_.begin(), present_.end(), false);
  for (std::size_t i = 0; i < rx_.size(); ++i) {
    const std::int32_t off = diff(rx_[i].seqid, begin);
    if (off < 0 || off >= group_) continue;
    members_.push_back(i);
    present_[static_cast<std::size_t>(off)] = true;
    shard_ptrs_[static_cast<std::size_t>(off)] = rx_[i].buf + kFecHeaderSize;
    if (off < data_) ++data_count;
    max_len = std::max(max_len, rx_[i].len - kFecHeaderSize);
  }

  if (data_count == data_) {
    release_members();  // nothing lost: the group is done
  } else if (static_cast<int>(members_.size()) >= data_) {
    // Pad what arrived to the longest member, rebuild the missing data shards.
    for (std::size_t i : members_) {
      const std::size_t l = rx_[i].len - kFecHeaderSize;
      std::memset(rx_[i].buf + kFecHeaderSize + l, 0, max_len - l);
    }
    for (int k = 0; k < data_; ++k)
      if (!present_[static_cast<std::size_t>(k)]) shard_ptrs_[static_cast<std::size_t>(k)] = work_[static_cast<std::size_t>(k)].get();
    bool flags[256];
    for (int k = 0; k < group_; ++k) flags[k] = present_[static_cast<std::size_t>(k)];
    if (rs_.reconstruct_data(shard_ptrs_.data(), flags, max_len)) {
      for (int k = 0; k < data_; ++k) {
        if (flags[k]) continue;
        const std::uint8_t* s = shard_ptrs_[static_cast<std::size_t>(k)];
        const std::uint16_t sz = get16(s);
        if (sz >= 2 && sz <= max_len) {
          ++recovered_;
          recovered(s + 2, sz - 2u);
        } else {
          ++malformed_;
        }
      }
    }
    release_members();
  }

  if (rx_.size() > rx_limit_) release(0, rx_.size() - rx_limit_);
  std::size_t expired = 0;
  while (expired < rx_.size() && diff(now_ms, rx_[expired].ts) > 60000) ++expired;
  if (expired > 0) release(0, expired);
}

void FecDecoder::release_members() {
  // members_ is ascending: erase from the back so earlier indexes hold.
  for (std::size_t j = members_.size(); j-- > 0;) release(members_[j], 1);
  members_.clear();
}

}  // namespace orb::transport::kcp
