// Helpers for the message, dispatcher and transporter tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/stream.hpp"

namespace orb::msg::msgtest {

// Runs a coroutine body to completion on `rt`, failing the test after 20 s.
template <class F>
void run(Runtime& rt, F&& f) {
  auto t = spawn(rt.executor(), Context::background(), std::forward<F>(f)());
  ASSERT_TRUE(t.wait_blocking_for(std::chrono::seconds(20))) << "test body did not finish";
  ASSERT_FALSE(t.error()) << t.error().message();
}

// A stream over fixed input bytes, handed out in chunks of at most `chunk`
// bytes per read, then either end of stream or (with `hang_at_end`) a read
// that waits until the stream is closed. Records every write call.
class ScriptStream final : public Stream {
 public:
  ScriptStream(asio::any_io_executor ex, std::string input, std::size_t chunk = 1 << 20, bool hang_at_end = false)
      : ex_(ex), in_(std::move(input)), chunk_(chunk), hang_(hang_at_end) {}

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    ++reads;
    if (pos_ < in_.size()) {
      std::size_t n = std::min({b.size(), chunk_, in_.size() - pos_});
      std::memcpy(b.data(), in_.data() + pos_, n);
      pos_ += n;
      co_return IoResult{n, {}};
    }
    if (hang_) co_await closed_.wait();
    co_return IoResult{0, errs::eof()};
  }
  asio::awaitable<IoResult> write(asio::const_buffer b) override {
    std::lock_guard lk(mu_);
    if (fail_writes) co_return IoResult{0, errs::closed()};
    writes.emplace_back(static_cast<const char*>(b.data()), b.size());
    co_return IoResult{b.size(), {}};
  }
  void close() override {
    ++closes;
    closed_.set();
  }
  std::size_t consumed() const { return pos_; }

  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
  std::atomic<bool> fail_writes{false};
  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  bool hang_;
  Waiter closed_;
  std::mutex mu_;
};

// Frame header bytes: letter and big-endian 64-bit length.
inline std::string frame_header(char letter, std::int64_t len) {
  std::string h(1, letter);
  auto u = static_cast<std::uint64_t>(len);
  for (int i = 7; i >= 0; --i) h += static_cast<char>((u >> (8 * i)) & 0xff);
  return h;
}

}  // namespace orb::msg::msgtest
