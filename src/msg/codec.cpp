/*
 * Frames and unframes messages as a type letter, an 8-byte big-endian body length and a JSON body.
 * finish_frame expects kFrameHeaderSize bytes already reserved at `start` ahead of the body and
 * fills them in. Readers call ReadFrame for the letter and body, then DecodeMsg picks a JSON
 * decoder by the variant alternative the letter maps to.
 */
#include "msg/codec.hpp"

#include <array>
#include <utility>

#include "core/format.hpp"

namespace orb::msg {

const Error& ErrMsgType() {
  static const Error e = make_error("message type error");
  return e;
}
const Error& ErrMaxMsgLength() {
  static const Error e = make_error("message length exceed the limit");
  return e;
}
const Error& ErrMsgLength() {
  static const Error e = make_error("message length error");
  return e;
}
const Error& ErrMsgFormat() {
  static const Error e = make_error("message format error");
  return e;
}

namespace detail {
Error finish_frame(std::string& out, std::size_t start, char letter) {
  const std::size_t len = out.size() - start - kFrameHeaderSize;
  if (len > static_cast<std::size_t>(kMaxMsgLength)) {
    // Trims the reserved header and the body off again, so `out` is left as it was before this
    // frame.
    out.resize(start);
    return errorf("message body of %d bytes: %w", len, ErrMaxMsgLength());
  }
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  p[0] = static_cast<unsigned char>(letter);
  auto v = static_cast<std::uint64_t>(len);
  // The length is stored big-endian in bytes 1..8: a 300-byte body gives 0x01 at p[7] and 0x2C at
  // p[8], with zeros before them.
  for (int i = 8; i >= 1; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  return {};
}
}  // namespace detail

Error AppendFrame(std::string& out, const Message& m) {
  return std::visit([&](const auto& v) { return AppendFrame(out, v); }, m);
}

namespace {

template <std::size_t I>
Result<Message> decode_alt(std::string_view body) {
  Message m(std::in_place_index<I>);
  if (auto e = json::decode(body, std::get<I>(m))) return e;
  return m;
}

using DecodeFn = Result<Message> (*)(std::string_view);

template <std::size_t... I>
constexpr std::array<DecodeFn, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_alt<I>...};
}
// One decoder per Message alternative, indexed like the variant, so DecodeMsg dispatches by index
// without a switch.
constexpr auto kDecoders = make_decoders(std::make_index_sequence<std::variant_size_v<Message>>());

}  // namespace

Result<Message> DecodeMsg(char letter, std::string_view body) {
  int idx = msg_index_of_letter(letter);
  if (idx < 0) return ErrMsgType();
  return kDecoders[static_cast<std::size_t>(idx)](body);
}

asio::awaitable<Result<RawFrame>> ReadFrame(Stream& s) {
  RawFrame f;
  for (;;) {
    auto r = co_await s.read_some(asio::buffer(&f.letter, 1));
    if (r.err) co_return r.err;
    // A zero-byte read without an error is retried until the type letter arrives.
    if (r.n == 1) break;
  }
  if (msg_index_of_letter(f.letter) < 0) co_return ErrMsgType();

  unsigned char hdr[8];
  auto r = co_await read_full(s, asio::buffer(hdr, sizeof hdr));
  if (r.err) co_return r.err;
  std::uint64_t u = 0;
  for (unsigned char b : hdr) u = (u << 8) | b;
  // A length with the top bit set turns negative here; it passes the maximum check and is caught
  // as ErrMsgLength.
  const auto len = static_cast<std::int64_t>(u);
  if (len > kMaxMsgLength) co_return ErrMaxMsgLength();
  if (len < 0) co_return ErrMsgLength();

  f.body.resize(static_cast<std::size_t>(len));
  if (len > 0) {
    auto b = co_await read_full(s, asio::buffer(f.body.data(), f.body.size()));
    if (b.err) co_return b.err;
    if (b.n != f.body.size()) co_return ErrMsgFormat();
  }
  co_return f;
}

asio::awaitable<Error> WriteFrame(Stream& s, std::string frame) {
  auto r = co_await s.write(asio::buffer(frame));
  co_return r.err;
}

asio::awaitable<Error> detail::write_encoded(Stream& s, std::string frame, Error encode_err) {
  // An encoding error is returned without writing anything.
  if (encode_err) co_return encode_err;
  auto r = co_await s.write(asio::buffer(frame));
  co_return r.err;
}

asio::awaitable<Result<Message>> ReadMsg(Stream& s) {
  auto f = co_await ReadFrame(s);
  if (!f) co_return f.error();
  co_return DecodeMsg(f->letter, f->body);
}

asio::awaitable<Error> ReadMsgInto(Stream& s, Message& m) {
  auto f = co_await ReadFrame(s);
  if (!f) co_return f.error();
  // Decodes into whichever alternative m already holds; the frame letter is not compared with it.
  co_return std::visit([&](auto& v) { return DecodeMsgInto(f->body, v); }, m);
}

}  // namespace orb::msg
