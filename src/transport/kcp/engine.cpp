/*
 * Implements the engine's send and receive paths against a caller-supplied clock. send() cuts data
 * into segments in snd_queue_. flush() moves them into snd_buf_ as the windows allow, numbers
 * them, and writes acks, probes and pushes through output_, resending on timeout or skipped acks.
 * input() retires acknowledged segments via una and acks, stores pushes in rcv_slots_ by sn, and
 * move_ready() shifts in-order ones into rcv_queue_ for recv(). Payload blocks cycle through
 * free_blocks_, and sequence numbers and times are always compared with diff so they survive
 * 32-bit wrap.
 */
#include "transport/kcp/engine.hpp"

#include "core/byte_order.hpp"

#include <algorithm>
#include <cstring>

namespace orb::transport::kcp {
namespace {

// Every block has this size, and set_mtu never allows a larger MTU, so any segment payload (at
// most mss_) fits in one block.
constexpr std::uint32_t kBlockSize = 1500;  // the largest MTU; every payload fits
constexpr std::uint32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr std::uint32_t kAskSend = 1, kAskTell = 2;

// Wrap-aware signed distance: diff(2, 0xfffffffe) is 4, so a later sn or time still compares as
// later after the counter wraps.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

using le::get16;
using le::get32;
using le::put16;
using le::put32;

}  // namespace

Engine::Engine(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  // buffer_ stages one outgoing datagram in flush. resize_slots here makes rcv_slots_ a power of
  // two of at least 16, which the `sn & (size - 1)` indexing in parse_data and move_ready needs.
  buffer_.resize(mtu_);
  resize_slots();
}

Engine::~Engine() = default;

// Reuses a freed block if there is one; otherwise allocates a new one that blocks_ owns until the
// engine dies, so the pool only grows.
std::uint8_t* Engine::take_block() {
  if (free_blocks_.empty()) {
    blocks_.emplace_back(new std::uint8_t[kBlockSize]);
    return blocks_.back().get();
  }
  auto* b = free_blocks_.back();
  free_blocks_.pop_back();
  return b;
}

// Nulls the caller's pointer, so freeing the same segment twice is a no-op, as when an acked
// segment is later popped by parse_una.
void Engine::free_block(std::uint8_t*& p) {
  if (p) free_blocks_.push_back(p);
  p = nullptr;
}

bool Engine::set_mtu(std::uint32_t mtu) {
  // Header plus reserved bytes must leave payload room: mtu 50 with 8 reserved gives mss 50 - 24 -
  // 8 = 18.
  if (mtu < 50 || mtu > kBlockSize || reserved_ + kOverhead >= mtu) return false;
  mtu_ = mtu;
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_.assign(mtu_, 0);
  return true;
}

bool Engine::reserve_bytes(std::uint32_t n) {
  // Checked against the current mtu_; with mtu 1400 and n 8, mss becomes 1368.
  if (n + kOverhead >= mtu_) return false;
  reserved_ = n;
  mss_ = mtu_ - kOverhead - reserved_;
  return true;
}

void Engine::set_nodelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    // The floor also bounds update_rtt's clamp, so nodelay lets the RTO fall to 30 ms.
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  // interval_ also floors the variance term of the RTO and caps flush's return value.
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Engine::set_window(std::uint32_t snd, std::uint32_t rcv) {
  if (snd > 0) snd_wnd_ = snd;
  if (rcv > 0) {
    rcv_wnd_ = rcv;
    resize_slots();
  }
}

void Engine::resize_slots() {
  // Rounds the window up to a power of two, so rcv_wnd 100 gives 128 slots. Because the window
  // never exceeds the slot count, in-window sns map to distinct slots.
  std::size_t n = 16;
  while (n < rcv_wnd_) n <<= 1;
  if (n == rcv_slots_.size()) return;
  std::vector<Seg> slots(n);
  for (auto& s : rcv_slots_)
    if (s.used) {
      // Keep only what the (possibly smaller) window still covers.
      if (diff(s.sn, rcv_nxt_ + rcv_wnd_) < 0 && slots[s.sn & (n - 1)].used == false) {
        slots[s.sn & (n - 1)] = s;
      } else {
        free_block(s.data);
        --rcv_slot_count_;
      }
    }
  rcv_slots_.swap(slots);
}

// ------------------------------------------------------------------ data

int Engine::send(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return -1;
  // Stream mode first tops up the last segment still queued. With mss 1376 and 1000 bytes in it, a
  // 500-byte send appends 376 bytes and queues 124 as a new segment.
  if (stream_ && !snd_queue_.empty()) {
    Seg& last = snd_queue_.back();
    if (last.len < mss_) {
      std::size_t n = std::min<std::size_t>(mss_ - last.len, len);
      std::memcpy(last.data + last.len, data, n);
      last.len += static_cast<std::uint32_t>(n);
      data += n;
      len -= n;
    }
    if (len == 0) return 0;
  }
  std::size_t count = (len + mss_ - 1) / mss_;
  // frg is one byte counting down to 0, so a message can span at most 255 segments.
  if (count > 255) return -2;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = std::min<std::size_t>(len, mss_);
    Seg s;
    s.data = take_block();
    std::memcpy(s.data, data, n);
    s.len = static_cast<std::uint32_t>(n);
    // A three-segment message gets frg 2, 1, 0; peek_size and recv treat frg 0 as the message's
    // end.
    s.frg = stream_ ? 0 : static_cast<std::uint8_t>(count - i - 1);
    snd_queue_.push_back(s);
    data += n;
    len -= n;
  }
  return 0;
}

int Engine::peek_size() const {
  if (rcv_queue_.empty()) return -1;
  const Seg& f = rcv_queue_[0];
  if (f.frg == 0) return static_cast<int>(f.len);
  // A first segment with frg 2 needs at least three queued segments before the message is
  // complete.
  if (rcv_queue_.size() < std::size_t(f.frg) + 1) return -1;
  int total = 0;
  for (std::size_t i = 0; i < rcv_queue_.size(); ++i) {
    total += static_cast<int>(rcv_queue_[i].len);
    if (rcv_queue_[i].frg == 0) break;
  }
  return total;
}

int Engine::recv(std::uint8_t* out, std::size_t cap) {
  int size = peek_size();
  if (size < 0) return -1;
  if (static_cast<std::size_t>(size) > cap) return -2;
  // Taken before segments are popped, so the check below sees whether this recv freed room in a
  // full queue.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  int n = 0;
  while (!rcv_queue_.empty()) {
    Seg s = rcv_queue_.front();
    rcv_queue_.pop_front();
    std::memcpy(out + n, s.data, s.len);
    n += static_cast<int>(s.len);
    free_block(s.data);
    if (s.frg == 0) break;
  }
  // Must follow the pops: move_ready stops once rcv_queue_ holds rcv_wnd_ segments.
  move_ready();
  // The window reopened: tell the peer now instead of letting it probe.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// -------------------------------------------------------------- protocol

void Engine::update_rtt(std::int32_t rtt) {
  // The first sample sets srtt = rtt and var = rtt/2. Later samples move srtt by 1/8 of the error.
  // With srtt 100, var 50, interval 100 and rtt 120, srtt becomes 102, var becomes 42 ((20-50)>>2
  // = -8), and rto = 102 + max(100, 168) = 270.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // Samples below the expected range move the variance 8x less.
    if (rtt < rx_srtt_ - rx_rttvar_)
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    else
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
  }
  std::uint32_t rto = static_cast<std::uint32_t>(rx_srtt_) + std::max(interval_, static_cast<std::uint32_t>(rx_rttvar_) << 2);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

void Engine::shrink_buf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// snd_buf_ holds consecutive sns, so the index is direct. The entry stays, marked acked and
// without a block, until parse_una pops it; flush skips it meanwhile.
void Engine::parse_ack(std::uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0 || snd_buf_.empty()) return;
  // snd_buf holds consecutive sequence numbers from its front on.
  std::uint32_t idx = sn - snd_buf_.front().sn;
  if (idx >= snd_buf_.size()) return;
  Seg& s = snd_buf_[idx];
  if (s.sn != sn || s.acked) return;
  s.acked = true;
  free_block(s.data);
}

// Each earlier in-flight segment sent no later than the acked one gets one more skip. flush
// resends a segment once its count reaches fastresend_.
void Engine::parse_fastack(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    Seg& s = snd_buf_[i];
    if (diff(sn, s.sn) <= 0) break;
    if (diff(s.ts, ts) <= 0) ++s.fastack;
  }
}

// Pops everything below the peer's cumulative una; true tells input the send window slid.
bool Engine::parse_una(std::uint32_t una) {
  bool any = false;
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().sn) > 0) {
    free_block(snd_buf_.front().data);
    snd_buf_.pop_front();
    any = true;
  }
  return any;
}

void Engine::move_ready() {
  const std::size_t mask = rcv_slots_.size() - 1;
  while (rcv_queue_.size() < rcv_wnd_) {
    Seg& slot = rcv_slots_[rcv_nxt_ & mask];
    // Stops at the first gap. The slot is cleared so a later sn mapping to it finds it free.
    if (!slot.used || slot.sn != rcv_nxt_) break;
    Seg s = slot;
    s.used = false;
    slot = Seg{};
    --rcv_slot_count_;
    rcv_queue_.push_back(s);
    ++rcv_nxt_;
  }
}

void Engine::parse_data(const Seg& hdr, const std::uint8_t* data) {
  // Only sns in [rcv_nxt_, rcv_nxt_ + rcv_wnd_) are stored; a duplicate keeps the first copy.
  if (diff(hdr.sn, rcv_nxt_ + rcv_wnd_) >= 0 || diff(hdr.sn, rcv_nxt_) < 0) return;
  Seg& slot = rcv_slots_[hdr.sn & (rcv_slots_.size() - 1)];
  if (!slot.used) {
    slot = hdr;
    slot.used = true;
    slot.data = take_block();
    std::memcpy(slot.data, data, hdr.len);
    ++rcv_slot_count_;
  }
  move_ready();
}

// Segments before a malformed one stay applied: -1 for a short datagram or foreign conv, -2 for a
// length overrun, -3 for an unknown cmd.
int Engine::input(const std::uint8_t* data, std::size_t len, bool regular, bool ack_nodelay, std::uint32_t now) {
  const std::uint32_t prev_una = snd_una_;
  if (len < kOverhead) return -1;
  std::uint32_t latest = 0;
  bool got_ack = false, window_slides = false;
  while (len >= kOverhead) {
    const std::uint32_t conv = get32(data);
    if (conv != conv_) return -1;
    const std::uint8_t cmd = data[4];
    Seg h;
    h.frg = data[5];
    const std::uint16_t wnd = get16(data + 6);
    h.ts = get32(data + 8);
    h.sn = get32(data + 12);
    const std::uint32_t una = get32(data + 16);
    h.len = get32(data + 20);
    data += kOverhead;
    len -= kOverhead;
    if (len < h.len) return -2;
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) return -3;
    if (h.len > kBlockSize) return -2;  // larger than any datagram we take

    // Window updates only from datagrams the peer really sent now.
    if (regular) rmt_wnd_ = wnd;
    if (parse_una(una)) window_slides = true;
    // Keeps snd_una_ current so parse_ack's range check in this same segment uses it.
    shrink_buf();

    if (cmd == kCmdAck) {
      parse_ack(h.sn);
      parse_fastack(h.sn, h.ts);
      got_ack = true;
      latest = h.ts;
    } else if (cmd == kCmdPush) {
      // A push beyond the window gets no ack, so the peer resends it. One below rcv_nxt_ is acked
      // again, since its earlier ack may have been lost, but it is not stored.
      if (diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
        acks_.push_back(Ack{h.sn, h.ts});
        if (diff(h.sn, rcv_nxt_) >= 0) parse_data(h, data);
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data += h.len;
    len -= h.len;
  }

  // Only the last ack's echoed ts gives a sample. Samples from rebuilt data or a ts ahead of now
  // are skipped.
  if (got_ack && regular && diff(now, latest) >= 0) update_rtt(diff(now, latest));

  // Grows only when una advanced. Above ssthresh_, with mss 1000, cwnd 4 and incr 4000, incr_
  // rises by 250 + 62 to 4312; cwnd reaches 5 only once incr_ is at least 5000.
  if (!nocwnd_ && diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const std::uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }

  // A slid window calls for a full flush so queued segments can enter flight; otherwise only acks
  // go out, and only with ack_nodelay.
  if (window_slides)
    flush(false, now);
  else if (ack_nodelay && !acks_.empty())
    flush(true, now);
  return 0;
}

std::uint16_t Engine::wnd_unused() const {
  // The advertised window counts free places in rcv_queue_, not in the out-of-order slots.
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<std::uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

std::uint8_t* Engine::encode(std::uint8_t* p, std::uint8_t cmd, const Seg& s, std::uint16_t wnd, std::uint32_t una) const {
  put32(p, conv_);
  p[4] = cmd;
  p[5] = s.frg;
  put16(p + 6, wnd);
  put32(p + 8, s.ts);
  put32(p + 12, s.sn);
  put32(p + 16, una);
  put32(p + 20, s.len);
  return p + kOverhead;
}

std::uint32_t Engine::flush(bool ack_only, std::uint32_t now) {
  std::uint8_t* const base = buffer_.data();
  std::uint8_t* p = base + reserved_;
  // Sends the staged datagram when the next item would overflow mtu_. p restarts after reserved_,
  // so output always receives the reserved prefix first.
  auto make_space = [&](std::size_t space) {
    if (static_cast<std::size_t>(p - base) + space > mtu_) {
      output_(base, static_cast<std::size_t>(p - base));
      p = base + reserved_;
    }
  };
  auto flush_buffer = [&] {
    if (static_cast<std::size_t>(p - base) > reserved_) output_(base, static_cast<std::size_t>(p - base));
    p = base + reserved_;
  };
  const std::uint16_t wnd = wnd_unused();
  const std::uint32_t una = rcv_nxt_;

  // Acks; those already covered by una only matter as the last one.
  for (std::size_t i = 0; i < acks_.size(); ++i) {
    make_space(kOverhead);
    // Acks already covered by una are dropped unless one is the last in the list.
    if (diff(acks_[i].sn, rcv_nxt_) >= 0 || i + 1 == acks_.size()) {
      Seg a;
      a.sn = acks_[i].sn;
      a.ts = acks_[i].ts;
      p = encode(p, kCmdAck, a, wnd, una);
    }
  }
  acks_.clear();
  if (ack_only) {
    flush_buffer();
    return interval_;
  }

  // Probe a closed remote window, backing off up to two minutes.
  if (rmt_wnd_ == 0) {
    // The first ask goes out 7 s after the window closed; later waits grow 1.5x, from 10500 to
    // 15750 and so on, capped at 120000 ms.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min(probe_wait_, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  Seg ctl;
  if (probe_ & kAskSend) {
    make_space(kOverhead);
    p = encode(p, kCmdWask, ctl, wnd, una);
  }
  if (probe_ & kAskTell) {
    make_space(kOverhead);
    p = encode(p, kCmdWins, ctl, wnd, una);
  }
  // Clears the bits input and recv set since the last flush.
  probe_ = 0;

  // Move queued segments into flight as far as the windows allow.
  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  // The usable window is the smallest of our send window, the peer's advertised window and, unless
  // nocwnd_, cwnd_.
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  std::size_t new_segs = 0;
  while (!snd_queue_.empty() && diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Seg s = snd_queue_.front();
    snd_queue_.pop_front();
    s.sn = snd_nxt_++;
    snd_buf_.push_back(s);
    ++new_segs;
  }

  // With fast resend off, the threshold can never be reached.
  const std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  std::uint32_t lost = 0, change = 0;
  // Starting from interval_ makes the returned wait at most one interval.
  std::int32_t min_rto = static_cast<std::int32_t>(interval_);
  for (std::size_t i = 0; i < snd_buf_.size(); ++i) {
    Seg& s = snd_buf_[i];
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent) {
      send = true;
      s.fastack = 0;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
      ++change;
    } else if (s.fastack > 0 && new_segs == 0) {
      // Nothing new to send: resend early on the first skipping ack.
      send = true;
      s.fastack = 0;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
      ++change;
    } else if (diff(now, s.resendts) >= 0) {
      send = true;
      // Timeout backoff: with rx_rto_ 200, nodelay 0 gives rto 200, then 400, then 600; nodelay
      // adds 100 per timeout instead.
      s.rto += nodelay_ == 0 ? rx_rto_ : rx_rto_ / 2;
      s.fastack = 0;
      s.resendts = now + s.rto;
      ++lost;
    }
    if (send) {
      if (s.xmit > 0) ++retrans_;
      ++s.xmit;
      s.ts = now;
      make_space(kOverhead + s.len);
      p = encode(p, kCmdPush, s, wnd, una);
      std::memcpy(p, s.data, s.len);
      p += s.len;
      // dead_ is only ever set here, never cleared.
      if (s.xmit >= dead_link_) dead_ = true;
    }
    // Computed for every unacked segment, sent now or not, so the return reflects the earliest
    // pending resend.
    const std::int32_t due = diff(s.resendts, now);
    if (due > 0 && due < min_rto) min_rto = due;
  }
  flush_buffer();

  if (!nocwnd_) {
    if (change > 0) {
      const std::uint32_t inflight = snd_nxt_ - snd_una_;
      // A fast resend halves the flight: 10 in flight with resend 2 gives ssthresh 5 and cwnd 7.
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    if (lost > 0) {
      // A timeout falls back to slow start from half the window used in this flush.
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return static_cast<std::uint32_t>(min_rto);
}

}  // namespace orb::transport::kcp
