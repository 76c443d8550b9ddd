#include "core/text.hpp"

#include <array>
#include <cstdint>

#include "core/format.hpp"

namespace orb {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& x : r) x = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kStdReverse = reverse(kStd);
constexpr auto kUrlReverse = reverse(kUrl);

// Writes through a pointer into room made once: appending character by
// character costs a capacity check per character, and datagrams cross the
// tunnel as base64.
void encode(std::string& out, std::string_view in, const char* alphabet, bool pad) {
  const std::size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(in[k])); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    *o++ = alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (rest == 2) *o++ = alphabet[v >> 6 & 63];
    if (pad) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

Error illegal_at(std::size_t at) { return errorf("illegal base64 data at input byte %d", static_cast<std::int64_t>(at)); }

// `padded`: the input must be whole quanta, '=' allowed only at the end;
// else '=' is accepted at the end but not required.
Result<std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& rev, bool padded) {
  // Room for the most the text can hold, written through a pointer and cut
  // to size at the end (see encode).
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int have = 0;  // sextets in acc
  std::size_t pads = 0;
  std::size_t i = 0;
  auto sextet = [&](std::size_t k) { return rev[static_cast<unsigned char>(text[k])]; };
  for (; i < text.size(); ++i) {
    // Whole quanta of four alphabet characters, the bulk of any text, go
    // four at a time; anything else ('=', line breaks, a bad character)
    // takes the careful path below.
    if (have == 0 && pads == 0) {
      while (i + 4 <= text.size()) {
        const auto a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
        if ((a | b | c | d) < 0) break;
        const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                                static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        *o++ = static_cast<char>(v >> 16 & 0xff);
        *o++ = static_cast<char>(v >> 8 & 0xff);
        *o++ = static_cast<char>(v & 0xff);
        i += 4;
      }
      if (i == text.size()) break;
    }
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three sextets; after it only
      // more padding (up to the quantum) may follow.
      if (have < 2) return illegal_at(i);
      ++pads;
      if (have + static_cast<int>(pads) > 4) return illegal_at(i);
      continue;
    }
    if (pads > 0) return illegal_at(i);
    const auto d = rev[static_cast<unsigned char>(c)];
    if (d < 0) return illegal_at(i);
    acc = acc << 6 | static_cast<std::uint32_t>(d);
    ++have;
    if (have == 4) {
      *o++ = static_cast<char>(acc >> 16 & 0xff);
      *o++ = static_cast<char>(acc >> 8 & 0xff);
      *o++ = static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (pads > 0 && have + static_cast<int>(pads) != 4) return illegal_at(text.size());
  if (padded && have > 0 && pads == 0) return illegal_at(text.size());
  if (have == 1) return illegal_at(text.size());  // six bits cannot make a byte
  if (have == 2) {
    *o++ = static_cast<char>(acc >> 4 & 0xff);
  } else if (have == 3) {
    *o++ = static_cast<char>(acc >> 10 & 0xff);
    *o++ = static_cast<char>(acc >> 2 & 0xff);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string base64_encode(std::string_view raw) {
  std::string out;
  encode(out, raw, kStd, true);
  return out;
}

void base64_append(std::string& out, std::string_view raw) { encode(out, raw, kStd, true); }

Result<std::string> base64_decode(std::string_view text) { return decode(text, kStdReverse, true); }

std::string base64url_encode(std::string_view raw) {
  std::string out;
  encode(out, raw, kUrl, false);
  return out;
}

Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlReverse, false); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ConstantTimeEqString(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit memcmp.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace orb
