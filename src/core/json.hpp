// The program's one JSON codec.
//
// Encoding writes what the peers' decoders expect: compact output, record
// keys in their declared order, `omitempty` fields left out when empty (false,
// 0, "", empty list or map, absent optional), map keys sorted, "<" ">" "&"
// written as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// written as \ufffd.
//
// Decoding parses with Boost.JSON and fills records by their field lists:
// keys match field names ignoring ASCII letter case, an exact match
// preferred; unknown keys are ignored unless DecodeOptions::disallow_unknown,
// in which case the error names the key; a type mismatch names the key path.
//
// A record opts in with a free function found by argument-dependent lookup:
//
//   struct Login { std::string version; std::string user; ... };
//   inline auto json_fields(const Login*) {
//     using namespace orb::json;
//     return std::make_tuple(field("version", &Login::version),
//                            field("user", &Login::user, omitempty), ...);
//   }
//
// `embed(&T::member)` flattens a member record's fields into the parent (as
// an embedded struct does). Types with their own text form provide
//   void json_encode(orb::json::Writer&, const T&);
//   orb::Error json_decode(const boost::json::value&, T&, orb::json::DecodeContext&);
// Supported out of the box: bool, integers, floating point, std::string,
// std::vector, std::map<std::string, T>, std::optional, boost::json::value
// (kept as is), and records.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace orb::json {

// Appends JSON text to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(std::int64_t v);
  void number(std::uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // Inserts already valid JSON text as one value.
  void raw(std::string_view json);
  // Writes a parsed value (object keys in their stored order).
  void value(const boost::json::value& v);
  std::string& out() { return out_; }

 private:
  void sep();
  std::string& out_;
  // One flag per open container: whether it already holds an element.
  std::vector<bool> has_elem_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes), escaped as above.
void append_escaped(std::string& out, std::string_view s);

inline constexpr struct omitempty_t {
} omitempty{};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*ptr;
  bool omit_empty;
  bool embedded;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*ptr) {
  return {name, ptr, false, false};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*ptr, omitempty_t) {
  return {name, ptr, true, false};
}
template <class T, class M>
constexpr Field<T, M> embed(M T::*ptr) {
  return {{}, ptr, false, true};
}

struct DecodeOptions {
  bool disallow_unknown = false;
};

// State carried through one decode: options and the current key path.
struct DecodeContext {
  DecodeOptions opts;
  std::vector<std::string> path;
  std::string path_text() const;
  Error type_error(const boost::json::value& v, std::string_view want) const;
};

// ---------------------------------------------------------------- traits

template <class T>
concept HasFields = requires(const T* p) { json_fields(p); };

template <class T>
concept HasCustomEncode = requires(Writer& w, const T& v) { json_encode(w, v); };

template <class T>
concept HasCustomDecode =
    requires(const boost::json::value& jv, T& v, DecodeContext& c) { { json_decode(jv, v, c) } -> std::same_as<Error>; };

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V, class C, class A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
  else if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (is_vector<M>::value || is_map<M>::value) return v.empty();
  else if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (std::is_same_v<M, boost::json::value>) return v.is_null();
  else if constexpr (requires { json_is_empty(v); }) return json_is_empty(v);
  else return false;
}

// ---------------------------------------------------------------- encode

template <class T>
void encode_to(Writer& w, const T& v);

template <class T>
void encode_fields(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.ptr);
          if (fd.embedded) {
            if constexpr (HasFields<std::decay_t<decltype(m)>>) encode_fields(w, m);
            return;
          }
          if (fd.omit_empty && is_empty_value(m)) return;
          w.key(fd.name);
          encode_to(w, m);
        };
        (void)one;  // a record may have no fields
        (one(f), ...);
      },
      json_fields(static_cast<const T*>(nullptr)));
}

template <class T>
void encode_to(Writer& w, const T& v) {
  if constexpr (HasCustomEncode<T>) {
    json_encode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) encode_to(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) encode_to(w, e);
    w.end_array();
  } else if constexpr (is_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {  // std::map iterates in sorted key order
      w.key(k);
      encode_to(w, e);
    }
    w.end_object();
  } else if constexpr (HasFields<T>) {
    w.begin_object();
    encode_fields(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  encode_to(w, v);
  return out;
}

template <class T>
void encode_append(std::string& out, const T& v) {
  Writer w(out);
  encode_to(w, v);
}

// ---------------------------------------------------------------- decode

// Parses JSON text (one value, nothing but white space after it).
Result<boost::json::value> parse(std::string_view text);

template <class T>
Error decode_into(const boost::json::value& jv, T& out, DecodeContext& c);

Error decode_int(const boost::json::value& jv, std::int64_t min, std::int64_t max, std::int64_t& out,
                 DecodeContext& c, std::string_view type_name);
Error decode_uint(const boost::json::value& jv, std::uint64_t max, std::uint64_t& out, DecodeContext& c,
                  std::string_view type_name);
Error decode_double(const boost::json::value& jv, double& out, DecodeContext& c);
Error decode_string(const boost::json::value& jv, std::string& out, DecodeContext& c);
Error decode_bool(const boost::json::value& jv, bool& out, DecodeContext& c);
bool equal_fold(std::string_view a, std::string_view b);
Error unknown_field_error(std::string_view key, const DecodeContext& c);

namespace detail {
// Collects (name, setter) pairs of a record, flattening embedded members.
template <class T, class Fn>
void for_each_field(T& v, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          auto& m = v.*(fd.ptr);
          if (fd.embedded) {
            if constexpr (HasFields<std::decay_t<decltype(m)>>) for_each_field(m, fn);
          } else {
            fn(fd.name, m);
          }
        };
        (void)one;  // a record may have no fields
        (one(f), ...);
      },
      json_fields(static_cast<const T*>(nullptr)));
}

template <class T>
Error decode_record(const boost::json::value& jv, T& out, DecodeContext& c) {
  if (jv.is_null()) return {};
  if (!jv.is_object()) return c.type_error(jv, "object");
  for (const auto& kv : jv.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    // exact match first, then a case-insensitive one
    bool found = false;
    Error err;
    auto attempt = [&](bool exact) {
      for_each_field(out, [&](std::string_view name, auto& member) {
        if (found) return;
        if (exact ? name == key : equal_fold(name, key)) {
          found = true;
          c.path.emplace_back(key);
          err = decode_into(kv.value(), member, c);
          if (!err) c.path.pop_back();
        }
      });
    };
    attempt(true);
    if (!found) attempt(false);
    if (err) return err;
    if (!found && c.opts.disallow_unknown) return unknown_field_error(key, c);
  }
  return {};
}
}  // namespace detail

template <class T>
Error decode_into(const boost::json::value& jv, T& out, DecodeContext& c) {
  if constexpr (HasCustomDecode<T>) {
    return json_decode(jv, out, c);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (jv.is_null()) return {};
    return decode_bool(jv, out, c);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (jv.is_null()) return {};
    std::int64_t v = 0;
    if (auto e = decode_int(jv, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, c,
                            sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8"))
      return e;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (jv.is_null()) return {};
    std::uint64_t v = 0;
    if (auto e = decode_uint(jv, std::numeric_limits<T>::max(), v, c,
                             sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8"))
      return e;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (jv.is_null()) return {};
    double d = 0;
    if (auto e = decode_double(jv, d, c)) return e;
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (jv.is_null()) return {};
    return decode_string(jv, out, c);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = jv;
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (jv.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type tmp{};
    if (out) tmp = *out;
    if (auto e = decode_into(jv, tmp, c)) return e;
    out = std::move(tmp);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (jv.is_null()) {
      out.clear();
      return {};
    }
    if (!jv.is_array()) return c.type_error(jv, "array");
    T tmp;
    tmp.reserve(jv.get_array().size());
    std::size_t i = 0;
    for (const auto& e : jv.get_array()) {
      tmp.emplace_back();
      c.path.push_back(std::to_string(i++));
      if (auto err = decode_into(e, tmp.back(), c)) return err;
      c.path.pop_back();
    }
    out = std::move(tmp);
    return {};
  } else if constexpr (is_map<T>::value) {
    if (jv.is_null()) return {};
    if (!jv.is_object()) return c.type_error(jv, "object");
    for (const auto& kv : jv.get_object()) {
      std::string k(kv.key().data(), kv.key().size());
      typename T::mapped_type m{};
      c.path.push_back(k);
      if (auto err = decode_into(kv.value(), m, c)) return err;
      c.path.pop_back();
      out[k] = std::move(m);
    }
    return {};
  } else if constexpr (HasFields<T>) {
    return detail::decode_record(jv, out, c);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
}

template <class T>
Error decode_value(const boost::json::value& jv, T& out, DecodeOptions opts = {}) {
  DecodeContext c{opts, {}};
  return decode_into(jv, out, c);
}

template <class T>
Error decode(std::string_view text, T& out, DecodeOptions opts = {}) {
  auto v = parse(text);
  if (!v) return v.error();
  return decode_value(*v, out, opts);
}

}  // namespace orb::json
