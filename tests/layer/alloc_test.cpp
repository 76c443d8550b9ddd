// The layered data path (rate limit, encryption, compression, as on a work
// connection) must not allocate per read or write once warmed up. Every
// heap allocation of this process is counted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "support/streams.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/limiter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/count_allocations.hpp"

namespace orb::layer {
namespace {

// One in-memory byte queue read and written by the same task: what is
// written can be read back. Fixed capacity, allocated once.
class LoopStream final : public Stream {
 public:
  explicit LoopStream(asio::any_io_executor ex) : ex_(std::move(ex)), buf_(1 << 20, '\0') {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    std::size_t n = std::min(b.size(), end_ - begin_);
    if (n == 0) co_return IoResult{0, errs::eof()};
    std::memcpy(b.data(), buf_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(asio::const_buffer b) override {
    if (end_ + b.size() > buf_.size()) co_return IoResult{0, make_error("loop buffer full")};
    std::memcpy(buf_.data() + end_, b.data(), b.size());
    end_ += b.size();
    co_return IoResult{b.size(), {}};
  }
  void close() override {}

 private:
  asio::any_io_executor ex_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;
};

struct Stack {
  StreamPtr w, r;
};

// The writing and the reading side of a work connection over one loop.
Stack make_stack(StreamPtr loop, bool compress) {
  auto lim = *NewLimiter(std::uint64_t(1) << 40);
  Stack s;
  s.w = *NewCryptoReadWriter(NewLimitedStream(loop, lim), "token");
  s.r = *NewCryptoReadWriter(NewLimitedStream(loop, lim), "token");
  if (compress) {
    s.w = CompressStream(s.w);
    s.r = CompressStream(s.r);
  }
  return s;
}

TEST(StreamAllocations, LayeredRoundTripsAfterWarmUp) {
  struct Case {
    const char* name;
    bool compress;
    // libsnappy's compressor allocates its working memory on every call
    // (one per chunk, inside the library); our own code must add nothing.
    long allowed_per_round;
  } cases[] = {
      {"limit + encryption", false, 0},
      {"limit + encryption + compression", true, 1},
  };
  constexpr int kRounds = 200;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto loop = std::make_shared<LoopStream>(io.get_executor());
    auto st = make_stack(loop, c.compress);
    // Text of less than one chunk: one compressor call per round.
    const std::string data = test::text_bytes(16 * 1024);
    std::string back(data.size(), '\0');
    long during = -1;
    bool ok = true;
    auto rounds = [&](int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto wr = co_await st.w->write(asio::buffer(data));
        auto rd = co_await read_full(st.r, asio::buffer(back));
        ok = ok && !wr.err && !rd.err && back == data;
      }
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await rounds(20);
          long before = g_allocs.load();
          co_await rounds(kRounds);
          during = g_allocs.load() - before;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(ok);
    EXPECT_LE(during, c.allowed_per_round * kRounds) << "allocations in " << kRounds << " write+read round trips";
  }
}

}  // namespace
}  // namespace orb::layer
