/*
 * Holds the JSON writer and the non-template decode helpers. Writer appends tokens to a
 * caller-owned string and places the commas itself. One flag per open container records whether an
 * element was written, and a pending key makes its value skip the separator, so callers just issue
 * begin, key, value and end calls in document order. Decoding parses with Boost.JSON, and each
 * decode_* helper checks one value's kind and range. Mismatches are reported through
 * DecodeContext, so the error names the key path.
 */
#include "core/json.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

#include "core/format.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace orb::json {

// ---------------------------------------------------------------- writer

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path: a run of plain printable ASCII.
    std::size_t start = i;
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: validate the sequence.
    auto [cp, len] = orb::detail::decode_utf8(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.data() + i, len);
    i += len;
  }
  out += '"';
}

// Called before every key and value. A value right after its key only clears the flag, since the
// colon already separates them; otherwise a comma precedes every element except a container's
// first. With no open container, nothing is written.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_elem_.empty()) {
    if (has_elem_.back()) out_ += ',';
    has_elem_.back() = true;
  }
}

void Writer::begin_object() {
  sep();
  out_ += '{';
  has_elem_.push_back(false);
}
// End calls skip sep and pop the flag pushed by the matching begin, so every end must pair with a
// begin.
void Writer::end_object() {
  out_ += '}';
  has_elem_.pop_back();
}
void Writer::begin_array() {
  sep();
  out_ += '[';
  has_elem_.push_back(false);
}
void Writer::end_array() {
  out_ += ']';
  has_elem_.pop_back();
}
void Writer::key(std::string_view k) {
  sep();
  append_escaped(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::string(std::string_view s) {
  sep();
  append_escaped(out_, s);
}
void Writer::number(std::int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::number(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
// Non-finite values have no JSON form and are written as null.
void Writer::number(double v) {
  sep();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Non-zero magnitudes below 1e-6 or from 1e21 up use scientific form. The rest use fixed form
  // with the shortest round-trip digits, so 0.5 gives "0.5" and 1e20 gives all 21 digits.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // 1e-07 rather than 1e-7, as the usual encoders write it
    auto e = s.find('e');
    // Three characters from 'e' means one exponent digit, as in "1e-7"; a zero inserted after the
    // sign gives "1e-07".
    if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
    out_ += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}
void Writer::boolean(bool v) {
  sep();
  out_ += v ? "true" : "false";
}
void Writer::null() {
  sep();
  out_ += "null";
}
// Counts as one element for comma placement; the text is appended as given.
void Writer::raw(std::string_view json) {
  sep();
  out_ += json;
}

// Replays a parsed value through the writer recursively, so it gets the same escaping and number
// forms as encoded records.
void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(v.get_bool()); break;
    case boost::json::kind::int64: number(v.get_int64()); break;
    case boost::json::kind::uint64: number(v.get_uint64()); break;
    case boost::json::kind::double_: number(v.get_double()); break;
    case boost::json::kind::string: string(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) value(e);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) {
        key(std::string_view(kv.key().data(), kv.key().size()));
        value(kv.value());
      }
      end_object();
      break;
  }
}

// ---------------------------------------------------------------- decode

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  // Boost.JSON rejects nesting deeper than max_depth; here that limit is set to 10000.
  opt.max_depth = 10000;
  auto v = boost::json::parse(text, ec, {}, opt);
  if (ec) return errorf("invalid JSON: %s", ec.message());
  return v;
}

// Array indices are pushed as decimal text, so the path {"items", "2", "id"} gives "items.2.id".
std::string DecodeContext::path_text() const {
  std::string s;
  for (const auto& p : path) {
    if (!s.empty()) s += '.';
    s += p;
  }
  return s;
}

namespace {
// All three numeric kinds read as "number" in type errors.
std::string_view kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}
}  // namespace

// A string at path items.2.id wanted as int64 gives: json: cannot unmarshal string into field
// "items.2.id" of type int64.
Error DecodeContext::type_error(const boost::json::value& v, std::string_view want) const {
  if (path.empty()) return errorf("json: cannot unmarshal %s into value of type %s", kind_name(v), want);
  return errorf("json: cannot unmarshal %s into field %q of type %s", kind_name(v), path_text(), want);
}

Error unknown_field_error(std::string_view key, const DecodeContext& c) {
  if (c.path.empty()) return errorf("json: unknown field %q", key);
  return errorf("json: unknown field %q in %q", key, c.path_text());
}

bool equal_fold(std::string_view a, std::string_view b) { return orb::equal_fold(a, b); }

// Accepts a JSON number only if it is an exact integer in [min, max]. Doubles must have no
// fraction, so 3.0 decodes as 3 while 3.5 fails. Non-numbers, including null, are type errors,
// since callers handle null first.
Error decode_int(const boost::json::value& jv, std::int64_t min, std::int64_t max, std::int64_t& out,
                 DecodeContext& c, std::string_view type_name) {
  if (jv.is_int64()) {
    auto v = jv.get_int64();
    if (v < min || v > max) return c.type_error(jv, type_name);
    out = v;
    return {};
  }
  if (jv.is_uint64()) {
    auto v = jv.get_uint64();
    if (v > static_cast<std::uint64_t>(max)) return c.type_error(jv, type_name);
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (jv.is_double()) {
    double d = jv.get_double();
    if (std::trunc(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max))
      return c.type_error(jv, type_name);
    out = static_cast<std::int64_t>(d);
    return {};
  }
  return c.type_error(jv, type_name);
}

// Follows the same rules for unsigned targets, and any negative number fails, so -1 into uint8 is
// a type error while 255.0 gives 255.
Error decode_uint(const boost::json::value& jv, std::uint64_t max, std::uint64_t& out, DecodeContext& c,
                  std::string_view type_name) {
  if (jv.is_int64()) {
    auto v = jv.get_int64();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return c.type_error(jv, type_name);
    out = static_cast<std::uint64_t>(v);
    return {};
  }
  if (jv.is_uint64()) {
    auto v = jv.get_uint64();
    if (v > max) return c.type_error(jv, type_name);
    out = v;
    return {};
  }
  if (jv.is_double()) {
    double d = jv.get_double();
    if (std::trunc(d) != d || d < 0 || d > static_cast<double>(max)) return c.type_error(jv, type_name);
    out = static_cast<std::uint64_t>(d);
    return {};
  }
  return c.type_error(jv, type_name);
}

Error decode_double(const boost::json::value& jv, double& out, DecodeContext& c) {
  if (jv.is_number()) {
    out = jv.to_number<double>();
    return {};
  }
  return c.type_error(jv, "float64");
}

Error decode_string(const boost::json::value& jv, std::string& out, DecodeContext& c) {
  if (!jv.is_string()) return c.type_error(jv, "string");
  out.assign(jv.get_string().data(), jv.get_string().size());
  return {};
}

Error decode_bool(const boost::json::value& jv, bool& out, DecodeContext& c) {
  if (!jv.is_bool()) return c.type_error(jv, "bool");
  out = jv.get_bool();
  return {};
}

}  // namespace orb::json
