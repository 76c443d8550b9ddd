// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "msg/frame_reader.hpp"

#include <cstring>

#include "msg/codec.hpp"

namespace orb::msg {

static_assert(FrameReader::kChunk >= 2 * (kFrameHeaderSize + kMaxMsgLength), "whole frames must fit");

bool FrameReader::has_frame() const {
  const std::size_t have = end_ - pos_;
  if (have >= 1 && msg_index_of_letter(buf_[pos_]) < 0) return true;
  if (have < kFrameHeaderSize) return false;
  std::uint64_t u = 0;
  for (std::size_t i = 1; i < kFrameHeaderSize; ++i) u = (u << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
  const auto len = static_cast<std::int64_t>(u);
  if (len > kMaxMsgLength || len < 0) return true;
  return have >= kFrameHeaderSize + static_cast<std::size_t>(len);
}

asio::awaitable<Result<FrameView>> FrameReader::next() {
  for (;;) {
    const std::size_t have = end_ - pos_;
    if (have >= 1 && msg_index_of_letter(buf_[pos_]) < 0) co_return ErrMsgType();
    if (have >= kFrameHeaderSize) {
      std::uint64_t u = 0;
      for (std::size_t i = 1; i < kFrameHeaderSize; ++i) u = (u << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
      const auto len = static_cast<std::int64_t>(u);
      if (len > kMaxMsgLength) co_return ErrMaxMsgLength();
      if (len < 0) co_return ErrMsgLength();
      const auto n = static_cast<std::size_t>(len);
      if (have >= kFrameHeaderSize + n) {
        FrameView f{buf_[pos_], std::string_view(buf_).substr(pos_ + kFrameHeaderSize, n)};
        pos_ += kFrameHeaderSize + n;
        co_return f;
      }
    }
    // Keep what is left of a partial frame at the front, then read more
    // behind it. The buffer holds the largest frame several times over, so
    // there is always room.
    if (buf_.empty()) buf_.resize(kChunk);
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, have);
      pos_ = 0;
      end_ = have;
    }
    auto r = co_await s_->read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    if (r.err && r.n == 0) {
      // Ending inside a frame's length or body is not a clean end (as with
      // ReadFrame, a lone letter still counts as one).
      if (have > 1 && is(r.err, errs::eof())) co_return unexpected_eof();
      co_return r.err;
    }
  }
}

}  // namespace orb::msg
