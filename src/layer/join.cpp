#include "layer/join.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>

namespace orb::layer {
namespace {

constexpr std::size_t kCopyBufferLen = 16 * 1024;
using CopyBuffer = std::array<std::uint8_t, kCopyBufferLen>;

class BufferPool {
 public:
  std::unique_ptr<CopyBuffer> get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique<CopyBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<CopyBuffer> b) {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(b));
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

asio::awaitable<OneWay> pipe_one_way(StreamPtr dst, StreamPtr src) {
  OneWay res;
  auto buf = pool().get();
  for (;;) {
    auto r = co_await src->read_some(asio::buffer(*buf));
    if (r.n > 0) {
      auto w = co_await dst->write(asio::buffer(buf->data(), r.n));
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
  }
  pool().put(std::move(buf));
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
