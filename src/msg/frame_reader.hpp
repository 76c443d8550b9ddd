// Reading many small frames from one stream.
//
// Model
// - A stream of datagrams carries many frames to a read. ReadFrame reads
//   letter, length and body one by one: three trips through every stream
//   layer per frame. A FrameReader reads up to 64 KiB at a time and hands
//   out the frames it holds; it reads again only when no whole frame is
//   left.
// - The checks are ReadFrame's: an unknown letter fails with ErrMsgType
//   before its length is read, a body over kMaxMsgLength with
//   ErrMaxMsgLength, a negative length with ErrMsgLength; a stream that ends
//   inside a frame's length or body fails with unexpected_eof, one that ends
//   elsewhere with the read's error (eof).
// - The body handed out stays valid until the next call.
// Threads: one reader per stream, used by one task at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::msg {

struct FrameView {
  char letter = 0;
  std::string_view body;
};

class FrameReader {
 public:
  explicit FrameReader(StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<Result<FrameView>> next();
  // Bytes read from the stream and not handed out yet.
  std::size_t buffered() const { return end_ - pos_; }
  // Whether the next call answers without reading the stream (a whole
  // frame, or a refused header, is buffered): what a caller holding work
  // back until the stream goes quiet asks.
  bool has_frame() const;

  static constexpr std::size_t kChunk = 64 * 1024;

 private:
  StreamPtr s_;
  std::string buf_;  // frames in [pos_, end_)
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace orb::msg
