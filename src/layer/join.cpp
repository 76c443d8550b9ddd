#include "layer/join.hpp"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>

namespace orb::layer {
namespace {

// What a direction reads into while data flows in bulk. Much of the cost of
// a read and a write is paid per call (a system call, an epoll round, a
// yamux or TLS turn, a wake-up of the process at the other end). A loopback
// or LAN socket in bulk usually holds more than 64 KiB by the time we read
// it, so 256 KiB units take a quarter of the reads 64 KiB ones did on a
// sender's side; a read still returns only what is there, so a slow stream
// is not delayed.
constexpr std::size_t kBulkLen = 256 * 1024;
// A read that fills a whole bulk unit finds its source ahead of us (a busy
// machine, a fast local service): the direction moves on to 1 MiB units,
// which halve the system calls and wake-ups per byte of a tunnelled stream
// again. Only directions that fill 256 KiB take them, so a stream slower
// than its reader keeps the smaller unit.
constexpr std::size_t kDeepBulkLen = 1024 * 1024;
// What an idle direction reads into: a joined pair waits most of its life,
// and thousands of them must not each hold two full copy buffers.
constexpr std::size_t kIdleReadLen = 512;
// A read below this is a thin one: the stream is trickling or going quiet.
constexpr std::size_t kThinReadLen = 8 * 1024;
// Thin reads in a row after which a direction gives its big buffer back.
// One is not enough: out of an encrypted or multiplexed stream a read
// returns what one record or frame held, so bulk data brings a short read
// now and then, and giving the buffer back at each would drop the next
// burst into 512-byte reads (and 512-byte writes downstream).
constexpr int kThinReadsToIdle = 2;
// Free buffers kept for reuse, 2 MiB of each size; beyond that they go back
// to the heap, so a burst of connections does not pin its buffers for the
// process's life.
constexpr std::size_t kMaxPooledBytes = 2 * 1024 * 1024;
// Bytes of big buffers out at once (16 MiB) beyond which a direction gives
// its buffer back at its first short read. Holding on through short reads
// means a direction that goes quiet straight out of bulk data keeps its
// buffer while it waits; a process with thousands of such connections must
// not keep a bulk unit for each.
constexpr std::size_t kMaxHeldThroughShortReads = 16 * 1024 * 1024;

std::atomic<std::size_t> g_bytes_out{0};

// Buffers of one size.
class BufferPool {
 public:
  explicit BufferPool(std::size_t len) : len_(len) {}
  std::size_t len() const { return len_; }
  std::unique_ptr<std::uint8_t[]> get() {
    g_bytes_out.fetch_add(len_, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(len_);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<std::uint8_t[]> b) {
    g_bytes_out.fetch_sub(len_, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if ((free_.size() + 1) * len_ <= kMaxPooledBytes) free_.push_back(std::move(b));
  }

 private:
  const std::size_t len_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

BufferPool& bulk_pool() {
  static BufferPool p(kBulkLen);
  return p;
}
BufferPool& deep_pool() {
  static BufferPool p(kDeepBulkLen);
  return p;
}
bool crowded() { return g_bytes_out.load(std::memory_order_relaxed) > kMaxHeldThroughShortReads; }

// A direction's pooled buffer, if it holds one.
class BigBuffer {
 public:
  BigBuffer() = default;
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  ~BigBuffer() { release(); }
  explicit operator bool() const { return static_cast<bool>(mem_); }
  std::size_t size() const { return pool_ ? pool_->len() : 0; }
  asio::mutable_buffer buffer() const { return asio::buffer(mem_.get(), size()); }
  // Takes the next size up: the bulk unit, then the deep one.
  void grow() {
    BufferPool& next = !mem_ ? bulk_pool() : deep_pool();
    if (pool_ == &next) return;
    release();
    mem_ = next.get();
    pool_ = &next;
  }
  void release() {
    if (mem_) pool_->put(std::move(mem_));
    pool_ = nullptr;
  }

 private:
  std::unique_ptr<std::uint8_t[]> mem_;
  BufferPool* pool_ = nullptr;
};

// What one direction of a join moved, and the first failure other than a
// clean end of its source.
struct OneWay {
  std::uint64_t count = 0;
  Error err;
};

// A direction waits on a small buffer of its own and takes a pooled 256 KiB
// one once a read fills the small one, and a 1 MiB one once a read fills
// that; it gives the big one back after kThinReadsToIdle thin reads in a
// row, which is where a stream trickles or goes quiet. A direction that
// stops in the middle of bulk data holds its big buffer until its next
// reads show the stream is quiet, unless too many bytes of them are out
// already (then the first short read gives it back).
asio::awaitable<OneWay> pipe_one_way(StreamPtr dst, StreamPtr src) {
  OneWay res;
  std::array<std::uint8_t, kIdleReadLen> small;
  BigBuffer big;
  int thin_reads = 0;
  for (;;) {
    const asio::mutable_buffer into = big ? big.buffer() : asio::buffer(small);
    auto r = co_await src->read_some(into);
    if (r.n > 0) {
      auto w = co_await dst->write(asio::buffer(into.data(), r.n));
      res.count += w.n;
      if (w.err) {
        res.err = w.err;
        break;
      }
    }
    if (r.err) {
      if (!is(r.err, errs::eof())) res.err = r.err;
      break;
    }
    if (r.n == into.size()) {
      big.grow();
      thin_reads = 0;
    } else if (big && crowded()) {
      big.release();
    } else if (r.n >= kThinReadLen) {
      thin_reads = 0;
    } else if (big && ++thin_reads >= kThinReadsToIdle) {
      big.release();
    }
  }
  big.release();
  src->close();
  dst->close();
  co_return res;
}

}  // namespace

asio::awaitable<JoinResult> JoinStreams(StreamPtr a, StreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  auto [in, out] = co_await (pipe_one_way(a, b) && pipe_one_way(b, a));
  JoinResult res;
  res.in_bytes = in.count;
  res.out_bytes = out.count;
  if (in.err) res.errors.push_back(in.err);
  if (out.err) res.errors.push_back(out.err);
  co_return res;
}

}  // namespace orb::layer
