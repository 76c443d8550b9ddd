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
// yamux or TLS turn). A loopback or LAN socket in bulk usually holds more
// than 64 KiB by the time we read it, so 256 KiB units take a quarter of
// the reads 64 KiB ones did on a sender's side; a read still returns only
// what is there, so a slow stream is not delayed.
constexpr std::size_t kCopyBufferLen = 256 * 1024;
using CopyBuffer = std::array<std::uint8_t, kCopyBufferLen>;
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
// Free buffers kept for reuse (4 MiB); beyond that they go back to the
// heap, so a burst of connections does not pin its buffers for the
// process's life.
constexpr std::size_t kMaxPooled = 16;
// Big buffers out at once (16 MiB) beyond which a direction gives its
// buffer back at its first short read. Holding on through short reads
// means a direction that goes quiet straight out of bulk data keeps its
// buffer while it waits; a process with thousands of such connections must
// not keep 64 KiB for each.
constexpr std::size_t kMaxHeldThroughShortReads = 64;

class BufferPool {
 public:
  std::unique_ptr<CopyBuffer> get() {
    out_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique_for_overwrite<CopyBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<CopyBuffer> b) {
    out_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
  }
  bool crowded() const { return out_.load(std::memory_order_relaxed) > kMaxHeldThroughShortReads; }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<CopyBuffer>> free_;
  std::atomic<std::size_t> out_{0};
};

BufferPool& pool() {
  static BufferPool p;
  return p;
}

// What one direction of a join moved, and the first failure other than a
// clean end of its source.
struct OneWay {
  std::uint64_t count = 0;
  Error err;
};

// Reads of at most 256 KiB. A direction waits on a small buffer of its own
// and takes a pooled big one once a read fills the small one; it gives that
// back after kThinReadsToIdle thin reads in a row, which is where a stream
// trickles or goes quiet. A direction that stops in the middle of bulk data
// holds its big buffer until its next reads show the stream is quiet, unless
// too many are out already (then the first short read gives it back).
asio::awaitable<OneWay> pipe_one_way(StreamPtr dst, StreamPtr src) {
  OneWay res;
  std::array<std::uint8_t, kIdleReadLen> small;
  std::unique_ptr<CopyBuffer> big;
  int thin_reads = 0;
  for (;;) {
    const asio::mutable_buffer into = big ? asio::buffer(*big) : asio::buffer(small);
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
    if (!big) {
      if (r.n == small.size()) {
        big = pool().get();
        thin_reads = 0;
      }
    } else if (r.n < big->size() && pool().crowded()) {
      pool().put(std::move(big));
    } else if (r.n >= kThinReadLen) {
      thin_reads = 0;
    } else if (++thin_reads >= kThinReadsToIdle) {
      pool().put(std::move(big));
    }
  }
  if (big) pool().put(std::move(big));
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
