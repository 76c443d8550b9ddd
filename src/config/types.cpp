/*
 * Parses the text form of bandwidth limits and trims Unicode white space for the configuration
 * records. BandwidthQuantity::Parse trims the text with TrimSpace and splits off a KB or MB unit.
 * It then checks and converts the number with parse_float, and stores the trimmed text together
 * with the truncated byte count. TrimSpace relies on space_prefix, which recognises one encoded
 * white-space character at a time, and on space_suffix, which tests the last one to three bytes
 * with it. The JSON hooks carry a quantity as its text, so a decoded value encodes back as the
 * trimmed text that was parsed.
 */
#include "config/types.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::config {

namespace {

// Length of the UTF-8 encoded white-space character at the start of `s`
// (0 when `s` does not start with one).
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // ASCII space, plus bytes 9 to 13 (tab, line feed, vertical tab, form feed and carriage return).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reading past the end gives 0, which matches no continuation byte, so a sequence cut off at the
  // end of `s` yields 0.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;                      // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                         // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                     at(2) == 0xAF))
    return 3;                                                                          // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                         // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                         // U+3000
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  // Tries tails of 1, 2 and 3 bytes and accepts one only when space_prefix consumes it exactly.
  // For "a" followed by C2 A0, the 1-byte tail A0 is not a space and the 2-byte tail is, so 2 is
  // returned.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (space_prefix(tail) == n) return n;
  }
  return 0;
}

// Parses a decimal floating-point number the way the common number parsers
// of configuration tools do: optional sign, digits with an optional
// fraction, optional exponent, or inf/infinity/nan.
Result<double> parse_float(std::string_view s) {
  auto syntax = [&] { return errorf("strconv.ParseFloat: parsing %q: invalid syntax", s); };
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  std::string lr = to_lower(rest);
  // Infinity and NaN names are matched ignoring letter case and skip the digit scan; strtod
  // converts them.
  bool special = lr == "inf" || lr == "infinity" || lr == "nan";
  if (!special) {
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // Needs a digit before or after the point, so "." and "+" fail. Because this scan lets through
    // no leading white space and no hex prefix, strtod only sees strings of this grammar.
    if (digits == 0) return syntax();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t ed = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++ed;
      if (ed == 0) return syntax();
    }
    if (i != s.size()) return syntax();
  }
  std::string buf(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return syntax();
  // Only overflow is an error; an underflow that sets ERANGE still returns the tiny or zero value.
  if (errno == ERANGE && std::isinf(d)) return errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  return d;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (auto n = space_prefix(s)) s.remove_prefix(n);
  while (auto n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

Result<BandwidthQuantity> BandwidthQuantity::Parse(std::string_view text) {
  BandwidthQuantity q;
  std::string_view s = TrimSpace(text);
  // Blank text gives an empty quantity with zero bytes, which json_is_empty treats as unset.
  if (s.empty()) return q;
  double base = 0;
  std::string_view num;
  // Units match case-sensitively, so "1mb" is refused and "1 MB" fails in parse_float on the space
  // left before the unit.
  if (s.ends_with("MB")) {
    base = 1048576.0;
    num = s.substr(0, s.size() - 2);
  } else if (s.ends_with("KB")) {
    base = 1024.0;
    num = s.substr(0, s.size() - 2);
  } else {
    return make_error("unit not support");
  }
  auto f = parse_float(num);
  if (!f) return f.error();
  // Example: "1.5MB" gives 1.5 × 1048576 = 1572864 bytes and "0.5KB" gives 512. A fraction of a
  // byte is dropped toward zero, and a negative number gives a negative count.
  double bytes = std::trunc(*f * base);
  // A count that does not fit (or is not a number at all) cannot be a limit;
  // refuse it rather than wrap around.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0)
    return errorf("strconv.ParseFloat: parsing %q: value out of range", num);
  q.s_ = std::string(s);
  q.i_ = static_cast<std::int64_t>(bytes);
  return q;
}

void json_encode(json::Writer& w, const BandwidthQuantity& q) { w.string(q.String()); }

Error json_decode(const boost::json::value& jv, BandwidthQuantity& q, json::DecodeContext& c) {
  // A JSON null leaves `q` as it was; any other non-string is a type error.
  if (jv.is_null()) return {};
  if (!jv.is_string()) return c.type_error(jv, "string");
  auto r = BandwidthQuantity::Parse(std::string_view(jv.get_string()));
  if (!r) return r.error();
  q = std::move(*r);
  return {};
}

}  // namespace orb::config
