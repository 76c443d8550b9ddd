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

asio::awaitable<void> pipe_one_way(StreamPtr dst, StreamPtr src, std::uint64_t& count, Error& err) {
  auto buf = pool().get();
  for (;;) {
    auto r = co_await src->read_some(asio::buffer(*buf));
    if (r.n > 0) {
      auto w = co_await dst->write(asio::buffer(buf->data(), r.n));
      count += w.n;
      if (w.err) {
        err = w.err;
        break;
      }
    }
    if (r.err) {
      if (!is(r.err, errs::eof())) err = r.err;
      break;
    }
  }
  pool().put(std::move(buf));
  src->close();
  dst->close();
}

}  // namespace

asio::awaitable<JoinResult> JoinStreams(StreamPtr a, StreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  JoinResult res;
  Error in_err, out_err;
  co_await (pipe_one_way(a, b, res.in_bytes, in_err) && pipe_one_way(b, a, res.out_bytes, out_err));
  if (in_err) res.errors.push_back(in_err);
  if (out_err) res.errors.push_back(out_err);
  co_return res;
}

}  // namespace orb::layer
