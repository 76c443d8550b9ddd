#include "msg/msg.hpp"

#include <array>

namespace orb::msg {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& x : r) x = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();
}  // namespace

void append_base64(std::string& out, std::string_view in) {
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

Result<std::string> decode_base64(std::string_view in) {
  // Line breaks are tolerated (some encoders wrap long output); anything
  // else outside the alphabet, or padding in the wrong place, is refused.
  std::string clean;
  clean.reserve(in.size());
  for (char ch : in)
    if (ch != '\r' && ch != '\n') clean += ch;
  auto bad = [](std::size_t at) { return make_error("illegal base64 data at input byte " + std::to_string(at)); };
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char ch = clean[i + k];
      if (ch == '=') {
        // padding only in the last quantum, only in its last two places
        if (i + 4 != clean.size() || k < 2) return bad(i + k);
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad) return bad(i + k);
      auto d = kReverse[static_cast<unsigned char>(ch)];
      if (d < 0) return bad(i + k);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

void json_encode(json::Writer& w, const Base64Bytes& v) {
  std::string text;
  append_base64(text, v.data);
  w.string(text);
}

Error json_decode(const boost::json::value& jv, Base64Bytes& v, json::DecodeContext& c) {
  if (jv.is_null()) {
    v.data.clear();
    return {};
  }
  if (!jv.is_string()) return c.type_error(jv, "string");
  const auto& s = jv.get_string();
  auto r = decode_base64(std::string_view(s.data(), s.size()));
  if (!r) return r.error();
  v.data = std::move(*r);
  return {};
}

void json_encode(json::Writer& w, const ReqWorkConn&) {
  w.begin_object();
  w.end_object();
}

Error json_decode(const boost::json::value& jv, ReqWorkConn&, json::DecodeContext& c) {
  if (jv.is_null() || jv.is_object()) return {};
  return c.type_error(jv, "object");
}

}  // namespace orb::msg
