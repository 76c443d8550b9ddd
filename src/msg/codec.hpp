// Framing of control messages and the read/write operations on a stream.
//
// Frame: one type letter, the body length as a signed 64-bit big-endian
// integer, then the JSON body. Readers refuse bodies longer than
// kMaxMsgLength (and negative lengths); the writer refuses them too, so we
// never send a frame the peer has to drop. A frame is built in one buffer
// and written with one call, so frames never interleave on a stream.
//
// The registry is fixed at compile time, so any number of threads may
// encode and decode at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/stream.hpp"
#include "msg/msg.hpp"

namespace orb::msg {

inline constexpr std::int64_t kMaxMsgLength = 10240;
inline constexpr std::size_t kFrameHeaderSize = 9;

// Sentinels, recognisable with orb::is().
const Error& ErrMsgType();         // "message type error"
const Error& ErrMaxMsgLength();    // "message length exceed the limit"
const Error& ErrMsgLength();       // "message length error"
const Error& ErrMsgFormat();       // "message format error"

namespace detail {
// Writes the header in front of the body already appended at `start`;
// refuses an oversized body (and then removes what was appended).
Error finish_frame(std::string& out, std::size_t start, char letter);
}  // namespace detail

// Appends one whole frame for `m` to `out`.
template <class T>
  requires is_message<T>
Error AppendFrame(std::string& out, const T& m) {
  const std::size_t start = out.size();
  out.append(kFrameHeaderSize, '\0');
  json::encode_append(out, m);
  return detail::finish_frame(out, start, msg_letter<T>);
}
Error AppendFrame(std::string& out, const Message& m);

// Decodes a body into a new message of the type `letter` names.
Result<Message> DecodeMsg(char letter, std::string_view body);
// Decodes a body into the given record; unknown keys are ignored.
template <class T>
  requires is_message<T>
Error DecodeMsgInto(std::string_view body, T& m) {
  return json::decode(body, m);
}

// A frame as read from a stream, body not yet decoded.
struct RawFrame {
  char letter = 0;
  std::string body;
};

// The stream is shared, not borrowed, in every call below: a read or write
// may stay suspended for as long as the peer takes, and the stream must
// outlive it whatever the caller does meanwhile.

// Reads one frame: one read call for the letter (an unknown letter fails
// before anything else is read), then exactly 8 length bytes, then the body.
asio::awaitable<Result<RawFrame>> ReadFrame(StreamPtr s);

// Writes an already built frame with one write call.
asio::awaitable<Error> WriteFrame(StreamPtr s, std::string frame);

// Encodes `m` and writes it as one frame.
asio::awaitable<Error> WriteMsg(StreamPtr s, Message m);
template <class T>
  requires is_message<T>
asio::awaitable<Error> WriteMsg(StreamPtr s, T m) {
  std::string frame;
  if (auto e = AppendFrame(frame, m)) co_return e;
  co_return co_await WriteFrame(std::move(s), std::move(frame));
}

// Reads one frame and decodes it into a new message of the type its letter
// names.
asio::awaitable<Result<Message>> ReadMsg(StreamPtr s);

// Reads one frame and decodes its body over `m` (fields the body leaves out
// keep their values in `m`); returns the result. The letter must be a
// registered one but need not be m's own.
template <class T>
  requires is_message<T>
asio::awaitable<Result<T>> ReadMsgInto(StreamPtr s, T m) {
  auto f = co_await ReadFrame(std::move(s));
  if (!f) co_return f.error();
  if (auto e = DecodeMsgInto(f->body, m)) co_return e;
  co_return m;
}
// The same for a Message: decodes into the alternative it already holds.
asio::awaitable<Result<Message>> ReadMsgInto(StreamPtr s, Message m);

}  // namespace orb::msg
