// Helpers shared by the stream-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/stream.hpp"
#include "support/run.hpp"

namespace orb::test {

// Reads until end of stream (or error); returns the bytes and the error.
inline asio::awaitable<std::pair<std::string, Error>> read_all(StreamPtr s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    out.append(buf, r.n);
    if (r.err) co_return std::pair{out, is(r.err, errs::eof()) ? Error{} : r.err};
  }
}

// A stream that counts how often it was closed (on top of a pipe end).
class CountingClose final : public Stream {
 public:
  explicit CountingClose(StreamPtr s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override { return s_->read_some(b); }
  asio::awaitable<IoResult> write(asio::const_buffer b) override { return s_->write(b); }
  void close() override {
    ++closes;
    s_->close();
  }
  std::atomic<int> closes{0};

 private:
  StreamPtr s_;
};

inline std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string text_bytes(std::size_t n) {
  static const std::string words = "tunnel proxy visitor node control work connection stream layer ";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

}  // namespace orb::test
