// Helpers shared by the fuzz targets: a stream that reads a fixed byte
// string (as a peer would send it, in small pieces) and a way to run one
// coroutine to completion on a private io_context.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/stream.hpp"

namespace orb::fuzz {

namespace asio = boost::asio;

// Reads hand out at most `chunk` bytes each, so readers meet partial
// headers; writes are accepted and dropped.
class BytesStream final : public Stream {
 public:
  BytesStream(asio::any_io_executor ex, std::string data, std::size_t chunk)
      : ex_(std::move(ex)), data_(std::move(data)), chunk_(std::max<std::size_t>(chunk, 1)) {}

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (closed_) co_return IoResult{0, errs::closed()};
    if (buf.size() == 0) co_return IoResult{};
    if (off_ >= data_.size()) co_return IoResult{0, errs::eof()};
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (closed_) co_return IoResult{0, errs::closed()};
    co_return IoResult{buf.size(), {}};
  }
  void close() override { closed_ = true; }
  // How many of the bytes have been handed out so far.
  std::size_t consumed() const { return off_; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  std::size_t chunk_;
  std::size_t off_ = 0;
  bool closed_ = false;
};

// Runs `body` (a coroutine that takes its inputs by value) to completion.
inline void run_to_end(asio::io_context& io, asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// The first byte of a fuzz input picks the read size (1..256).
inline std::size_t chunk_of(const std::uint8_t* data, std::size_t size) { return size ? std::size_t{data[0]} + 1 : 1; }

}  // namespace orb::fuzz
