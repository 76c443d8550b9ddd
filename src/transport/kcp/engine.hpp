// The KCP protocol engine: reliable, ordered delivery over datagrams.
//
// Pure state machine: no clock, no sockets. The owner passes the time in
// milliseconds (any origin; 32-bit wrap is fine), feeds received datagrams
// to input(), calls flush() every `interval` ms, and sends what the output
// callback hands out.
//
// Segment (little-endian, 24-byte header):
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | data
// cmd: 81 push, 82 ack, 83 window probe (ask), 84 window size (tell).
//
// Segment payloads live in fixed blocks from a free list and the queues are
// ring buffers, so a running session allocates nothing per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orb::transport::kcp {

inline constexpr std::uint32_t kOverhead = 24;
inline constexpr std::uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;

// A growable ring buffer.
template <class T>
class Ring {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  void push_back(const T& v) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = v;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  void grow() {
    std::vector<T> n(buf_.empty() ? 16 : buf_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) n[i] = (*this)[i];
    buf_.swap(n);
    head_ = 0;
  }
  std::vector<T> buf_;
  std::size_t head_ = 0, size_ = 0;
};

class Engine {
 public:
  // Called with a datagram to send: `data` starts with the reserved bytes
  // (see reserve_bytes), `size` counts them. The buffer is reused after the
  // call returns.
  using Output = std::function<void(std::uint8_t* data, std::size_t size)>;

  Engine(std::uint32_t conv, Output output);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- settings
  // MTU of the datagrams handed to output (50..1500). False if out of range.
  bool set_mtu(std::uint32_t mtu);
  // Leaves `n` bytes free at the front of every output datagram (for the
  // FEC header); the payload per segment shrinks accordingly.
  bool reserve_bytes(std::uint32_t n);
  // nodelay: 1 lowers the minimum RTO to 30 ms and backs off by 1.5x instead
  // of 2x; interval: flush period, clamped to 10..5000 ms; resend: fast
  // resend after that many skipping acks (0 off); nc: 1 turns congestion
  // control off. Negative values leave a setting as it is.
  void set_nodelay(int nodelay, int interval, int resend, int nc);
  // Send and receive windows in segments; 0 leaves one as it is.
  void set_window(std::uint32_t snd, std::uint32_t rcv);
  // Stream mode: send() fills up the last queued segment and never splits
  // messages into fragments; message boundaries are not kept.
  void set_stream(bool on) { stream_ = on; }
  void set_dead_link(std::uint32_t xmit) { dead_link_ = xmit; }

  // ---- data
  // Queues data. In message mode one call is one message (at most 255
  // segments); -1 for empty data, -2 for a message that is too long.
  int send(const std::uint8_t* data, std::size_t len);
  // Size of the next complete message (stream mode: the next segment), or
  // -1 when nothing is ready.
  int peek_size() const;
  // Takes the next message; -1 when none is ready, -2 when `cap` is smaller
  // than peek_size().
  int recv(std::uint8_t* out, std::size_t cap);

  // ---- protocol
  // One received datagram of KCP segments. `regular` is false for data
  // rebuilt by FEC (no window or RTT update from it). With `ack_nodelay`
  // the acks go out at once. 0, or negative for a malformed datagram or
  // another conversation.
  int input(const std::uint8_t* data, std::size_t len, bool regular, bool ack_nodelay, std::uint32_t now);
  // Sends acks, probes, new and due segments. Returns the ms until the next
  // flush is useful (at most the interval).
  std::uint32_t flush(bool ack_only, std::uint32_t now);

  // ---- state
  std::uint32_t conv() const { return conv_; }
  std::uint32_t mss() const { return mss_; }
  std::uint32_t mtu() const { return mtu_; }
  std::uint32_t interval() const { return interval_; }
  std::uint32_t snd_wnd() const { return snd_wnd_; }
  std::uint32_t rcv_wnd() const { return rcv_wnd_; }
  std::uint32_t rmt_wnd() const { return rmt_wnd_; }
  std::uint32_t rto() const { return rx_rto_; }
  std::int32_t srtt() const { return rx_srtt_; }
  std::uint32_t cwnd() const { return cwnd_; }
  // Segments queued or in flight.
  std::size_t wait_snd() const { return snd_buf_.size() + snd_queue_.size(); }
  std::size_t in_flight() const { return snd_buf_.size(); }
  // A segment was sent dead_link times without an ack.
  bool dead() const { return dead_; }
  std::uint64_t retransmits() const { return retrans_; }

 private:
  struct Seg {
    std::uint32_t sn = 0, ts = 0, resendts = 0, rto = 0, xmit = 0, fastack = 0;
    std::uint8_t frg = 0;
    bool acked = false;
    bool used = false;  // for the receive slots
    std::uint32_t len = 0;
    std::uint8_t* data = nullptr;
  };

  std::uint8_t* take_block();
  void free_block(std::uint8_t*& p);
  void update_rtt(std::int32_t rtt);
  void shrink_buf();
  void parse_ack(std::uint32_t sn);
  void parse_fastack(std::uint32_t sn, std::uint32_t ts);
  bool parse_una(std::uint32_t una);
  void parse_data(const Seg& hdr, const std::uint8_t* data);
  void move_ready();
  std::uint16_t wnd_unused() const;
  void resize_slots();
  std::uint8_t* encode(std::uint8_t* p, std::uint8_t cmd, const Seg& s, std::uint16_t wnd, std::uint32_t una) const;

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400, mss_ = 1400 - kOverhead, reserved_ = 0;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  std::uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 32, rmt_wnd_ = 32, cwnd_ = 0, probe_ = 0;
  std::uint32_t interval_ = 100;
  std::uint32_t nodelay_ = 0;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t dead_link_ = 20, incr_ = 0;
  std::uint32_t fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false, dead_ = false;
  std::uint64_t retrans_ = 0;

  Ring<Seg> snd_queue_, snd_buf_, rcv_queue_;
  std::vector<Seg> rcv_slots_;  // out-of-order receive buffer, indexed by sn
  std::size_t rcv_slot_count_ = 0;
  struct Ack {
    std::uint32_t sn, ts;
  };
  std::vector<Ack> acks_;
  std::vector<std::uint8_t> buffer_;

  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::uint8_t*> free_blocks_;
};

}  // namespace orb::transport::kcp
