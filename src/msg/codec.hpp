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

// Reads one frame: one read call for the letter (an unknown letter fails
// before anything else is read), then exactly 8 length bytes, then the body.
asio::awaitable<Result<RawFrame>> ReadFrame(Stream& s);

// Writes an already built frame with one write call.
asio::awaitable<Error> WriteFrame(Stream& s, std::string frame);

namespace detail {
asio::awaitable<Error> write_encoded(Stream& s, std::string frame, Error encode_err);
}  // namespace detail

// Encodes `m` and writes it as one frame. The message is encoded during the
// call itself, so the returned operation never refers back to `m`.
template <class T>
  requires is_message<T> || std::same_as<T, Message>
asio::awaitable<Error> WriteMsg(Stream& s, const T& m) {
  std::string frame;
  Error err = AppendFrame(frame, m);
  return detail::write_encoded(s, std::move(frame), std::move(err));
}

// Reads one frame and decodes it into a new message of the type its letter
// names.
asio::awaitable<Result<Message>> ReadMsg(Stream& s);

// Reads one frame and decodes its body into `m`. The letter must be a
// registered one but need not be m's own.
template <class T>
  requires is_message<T>
asio::awaitable<Error> ReadMsgInto(Stream& s, T& m) {
  auto f = co_await ReadFrame(s);
  if (!f) co_return f.error();
  co_return DecodeMsgInto(f->body, m);
}
// The same for a Message: decodes into the alternative it already holds.
asio::awaitable<Error> ReadMsgInto(Stream& s, Message& m);

}  // namespace orb::msg
