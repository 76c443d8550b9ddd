#include "layer/join.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>

namespace orb::layer {
namespace {

constexpr std::size_t kCopyBufferLen = 16 * 1024;
using CopyBuffer = std::array<std::uint8_t, kCopyBufferLen>;
// What an idle direction reads into: a joined pair waits most of its life,
// and thousands of them must not each hold two full copy buffers.
constexpr std::size_t kIdleReadLen = 512;
// Free buffers kept for reuse; beyond that they go back to the heap, so a
// burst of connections does not pin its buffers for the process's life.
constexpr std::size_t kMaxPooled = 64;

class BufferPool {
 public:
  std::unique_ptr<CopyBuffer> get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique_for_overwrite<CopyBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<CopyBuffer> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<CopyBuffer>> free_;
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

// Reads of at most 16 KiB. A direction waits on a small buffer of its own
// and takes a pooled 16 KiB one only while data keeps coming (a read filled
// the small one); it gives that back after the first short read, which is
// where a stream usually goes quiet. Bulk data still moves 16 KiB a read.
asio::awaitable<OneWay> pipe_one_way(StreamPtr dst, StreamPtr src) {
  OneWay res;
  std::array<std::uint8_t, kIdleReadLen> small;
  std::unique_ptr<CopyBuffer> big;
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
    if (!big && r.n == small.size()) {
      big = pool().get();
    } else if (big && r.n < big->size()) {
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
