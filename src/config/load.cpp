#include "config/load.hpp"

// yaml-cpp's node templates trip g++ 12's flow warnings inside its own
// headers; the warnings are about the library's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <toml++/toml.h>

#include "core/format.hpp"

namespace orb::config {

namespace detail {

namespace {
std::mutex g_load_mu;
std::atomic<bool> g_strict{false};
}  // namespace

bool strict_decoding() { return g_strict.load(std::memory_order_relaxed); }
void set_strict_decoding(bool strict) { g_strict.store(strict, std::memory_order_relaxed); }

LoadScope::LoadScope(bool strict) : lk_(g_load_mu) { set_strict_decoding(strict); }
LoadScope::~LoadScope() = default;

// ---------------------------------------------------------------- TOML

namespace {

Error unsupported_float(double d) {
  return errorf("json: unsupported value: %s", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
}

Result<boost::json::value> toml_node_to_json(const toml::node& n) {
  if (auto* t = n.as_table()) {
    boost::json::object o;
    o.reserve(t->size());
    for (const auto& [k, v] : *t) {
      auto sub = toml_node_to_json(v);
      if (!sub) return sub.error();
      o[std::string_view(k.str())] = std::move(*sub);
    }
    return boost::json::value(std::move(o));
  }
  if (auto* a = n.as_array()) {
    boost::json::array arr;
    arr.reserve(a->size());
    for (const auto& v : *a) {
      auto sub = toml_node_to_json(v);
      if (!sub) return sub.error();
      arr.push_back(std::move(*sub));
    }
    return boost::json::value(std::move(arr));
  }
  if (auto* s = n.as_string()) return boost::json::value(std::string_view(s->get()));
  if (auto* i = n.as_integer()) return boost::json::value(static_cast<std::int64_t>(i->get()));
  if (auto* f = n.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) return unsupported_float(d);
    return boost::json::value(d);
  }
  if (auto* b = n.as_boolean()) return boost::json::value(b->get());
  // Dates and times travel as their text.
  std::ostringstream ss;
  if (auto* d = n.as_date()) ss << d->get();
  else if (auto* t = n.as_time()) ss << t->get();
  else if (auto* dt = n.as_date_time()) ss << dt->get();
  return boost::json::value(ss.str());
}

}  // namespace

Result<boost::json::value> toml_to_json(std::string_view text) {
  toml::table tbl;
  try {
    tbl = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return errorf("toml: %s", std::string(e.description()));
  }
  return toml_node_to_json(tbl);
}

// ---------------------------------------------------------------- YAML

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set)
    if (s == v) return true;
  return false;
}

bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    if (d >= base) return false;
  }
  return true;
}

// Magnitude of an unsigned integer in the given base; false on overflow.
bool parse_magnitude(std::string_view s, int base, unsigned __int128& out) {
  out = 0;
  for (char ch : s) {
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : ch - 'A' + 10;
    out = out * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (out > static_cast<unsigned __int128>(UINT64_MAX)) return false;
  }
  return true;
}

// Decimal, 0x hex, 0o / leading-0 octal and 0b binary integers with an
// optional sign and "_" separators (YAML 1.1). Empty result: not an integer.
std::optional<boost::json::value> resolve_int(std::string_view in) {
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in)
    if (ch != '_') plain += ch;
  std::string_view s = plain;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (!is_digits(s, base)) return std::nullopt;
  unsigned __int128 mag = 0;
  if (!parse_magnitude(s, base, mag)) return std::nullopt;
  if (neg) {
    if (mag > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    return boost::json::value(static_cast<std::int64_t>(-static_cast<__int128>(mag)));
  }
  if (mag <= static_cast<unsigned __int128>(INT64_MAX)) return boost::json::value(static_cast<std::int64_t>(mag));
  return boost::json::value(static_cast<std::uint64_t>(mag));
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_yaml_float(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// YAML 1.1 resolution of an untagged plain scalar.
Result<boost::json::value> resolve_plain(const std::string& s) {
  if (is_one_of(s, {"", "~", "null", "Null", "NULL"})) return boost::json::value(nullptr);
  if (is_one_of(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}))
    return boost::json::value(true);
  if (is_one_of(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}))
    return boost::json::value(false);
  if (is_one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return unsupported_float(HUGE_VAL);
  if (is_one_of(s, {"-.inf", "-.Inf", "-.INF"})) return unsupported_float(-HUGE_VAL);
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return unsupported_float(NAN);
  char c0 = s[0];
  if ((c0 >= '0' && c0 <= '9') || c0 == '-' || c0 == '+' || c0 == '.') {
    if (auto iv = resolve_int(s)) return std::move(*iv);
    std::string plain;
    for (char ch : s)
      if (ch != '_') plain += ch;
    if (is_yaml_float(plain)) {
      double d = std::strtod(plain.c_str(), nullptr);
      if (!std::isfinite(d)) return unsupported_float(d);
      return boost::json::value(d);
    }
  }
  return boost::json::value(std::string_view(s));
}

Result<boost::json::value> node_to_json(const YAML::Node& n);

Result<std::string> key_text(const YAML::Node& k) {
  if (!k.IsScalar() && !k.IsNull()) return make_error("yaml: invalid map key: only scalar keys are supported");
  if (k.IsNull()) return std::string("null");
  if (k.Tag() != "?") return k.Scalar();
  auto v = resolve_plain(k.Scalar());
  if (!v) return v.error();
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool()) return std::string(v->get_bool() ? "true" : "false");
  if (v->is_null()) return std::string("null");
  return boost::json::serialize(*v);
}

Error map_into(const YAML::Node& n, boost::json::object& o, bool merging) {
  // Explicit keys win over merged ones, whatever their order.
  for (const auto& kv : n) {
    const YAML::Node& k = kv.first;
    if (k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<") continue;
    auto key = key_text(k);
    if (!key) return key.error();
    if (merging && o.contains(*key)) continue;
    auto v = node_to_json(kv.second);
    if (!v) return v.error();
    o[*key] = std::move(*v);
  }
  for (const auto& kv : n) {
    const YAML::Node& k = kv.first;
    if (!(k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<")) continue;
    const YAML::Node& src = kv.second;
    if (src.IsMap()) {
      if (auto e = map_into(src, o, true)) return e;
    } else if (src.IsSequence()) {
      for (const auto& m : src) {
        if (!m.IsMap()) return make_error("yaml: map merge requires map or sequence of maps as the value");
        if (auto e = map_into(m, o, true)) return e;
      }
    } else {
      return make_error("yaml: map merge requires map or sequence of maps as the value");
    }
  }
  return {};
}

Result<boost::json::value> node_to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return boost::json::value(nullptr);
    case YAML::NodeType::Scalar: {
      const auto& tag = n.Tag();
      if (tag == "!" || tag == kTagStr) return boost::json::value(std::string_view(n.Scalar()));
      return resolve_plain(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      boost::json::array arr;
      arr.reserve(n.size());
      for (const auto& e : n) {
        auto v = node_to_json(e);
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return boost::json::value(std::move(arr));
    }
    case YAML::NodeType::Map: {
      boost::json::object o;
      o.reserve(n.size());
      if (auto e = map_into(n, o, false)) return e;
      return boost::json::value(std::move(o));
    }
  }
  return boost::json::value(nullptr);
}

}  // namespace

Result<boost::json::value> yaml_to_json(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errorf("error converting YAML to JSON: yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  try {
    return node_to_json(root);
  } catch (const YAML::Exception& e) {
    return errorf("error converting YAML to JSON: yaml: %s", e.msg);
  }
}

// ---------------------------------------------------------------- JSON

namespace {
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

// Reads the first JSON value of the text; what follows it is not looked at.
Result<boost::json::value> first_json_value(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  boost::json::parser p({}, opt);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) return errorf("invalid JSON: %s", ec.message());
  return p.release();
}
}  // namespace

Result<boost::json::value> config_to_json(std::string_view text, bool strict) {
  auto toml = toml_to_json(text);
  if (toml) return toml;
  // TOML's own error is not reported: the text is tried as JSON or YAML and
  // that error is the useful one.
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '{') return first_json_value(text);
  auto tree = yaml_to_json(text);
  if (!tree) return tree;
  if (strict && tree->is_object()) {
    auto& o = tree->get_object();
    for (auto it = o.begin(); it != o.end();) {
      if (!it->key().empty() && it->key().front() == '.') it = o.erase(it);
      else ++it;
    }
  }
  return tree;
}

}  // namespace detail
}  // namespace orb::config

#pragma GCC diagnostic pop
