#include "config/load.hpp"

// yaml-cpp's node templates trip g++ 12's flow warnings inside its own
// headers; the warnings are about the library's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <vector>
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

// Builds the JSON tree straight from the parser's events (much cheaper than
// building yaml-cpp's node graph first). Anchors are kept by id for aliases;
// merge keys ("<<") are applied when their map ends, explicit keys winning.
//
// Every alias copies its anchor's whole tree, so a few hundred bytes of
// nested aliases can ask for billions of nodes. The nodes copied (through
// aliases, and into anchors) are counted against a budget that grows with
// the text: configuration texts come from outside, and refusing such a
// text early beats exhausting memory.
class JsonBuilder final : public YAML::EventHandler {
 public:
  explicit JsonBuilder(std::size_t copy_budget) : copy_budget_(copy_budget) {}

  Result<boost::json::value> take() {
    if (err_) return err_;
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    node_done(boost::json::value(nullptr), anchor, false, "null", false, 1);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return fail(make_error("error converting YAML to JSON: yaml: unknown anchor referenced"));
    if (!charge(it->second.nodes)) return;
    bool container = it->second.value.is_object() || it->second.value.is_array();
    node_done(it->second.value, 0, false, it->second.key_text, container, it->second.nodes);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    if (err_) return;
    bool plain = tag == "?";
    if (tag == "!" || tag == kTagStr) return node_done(boost::json::value(std::string_view(value)), anchor, false, value, false, 1);
    auto v = resolve_plain(value);
    if (!v) return fail(v.error());
    std::string key;
    if (v->is_string()) key = value;
    else if (v->is_bool()) key = v->get_bool() ? "true" : "false";
    else if (v->is_null()) key = "null";
    else key = boost::json::serialize(*v);
    node_done(std::move(*v), anchor, plain && value == "<<", key, false, 1);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Frame f;
    f.value = boost::json::array();
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }
  void OnSequenceEnd() override { close_frame(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Frame f;
    f.value = boost::json::object();
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }
  void OnMapEnd() override {
    if (!stack_.empty() && !err_) {
      auto& f = stack_.back();
      auto& o = f.value.get_object();
      // The merged maps were counted when their aliases were; what is left
      // out here only makes the count generous.
      for (const auto& src : f.merges) {
        for (const auto& kv : src.get_object())
          if (!o.contains(kv.key())) o.emplace(kv.key(), kv.value());
      }
    }
    close_frame();
  }

 private:
  struct Anchored {
    boost::json::value value;
    std::string key_text;
    std::size_t nodes = 1;
  };
  struct Frame {
    boost::json::value value;  // array or object
    YAML::anchor_t anchor = 0;
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    std::vector<boost::json::value> merges;
    std::size_t nodes = 1;  // this container and everything in it so far
  };

  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

  // Takes `nodes` copied nodes from the budget; false (and the error) once
  // the text asks for more.
  bool charge(std::size_t nodes) {
    if (err_) return false;
    if (nodes > copy_budget_ - copied_) {
      fail(errorf("error converting YAML to JSON: yaml: document expands aliases into more than %d nodes", copy_budget_));
      return false;
    }
    copied_ += nodes;
    return true;
  }

  void close_frame() {
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    node_done(std::move(f.value), f.anchor, false, {}, true, f.nodes);
  }

  // One complete node: stores it under its anchor and places it in its
  // parent (as a key, a map value or a sequence entry).
  void node_done(boost::json::value v, YAML::anchor_t anchor, bool merge_key, const std::string& key_text,
                 bool container, std::size_t nodes) {
    if (err_) return;
    if (anchor != 0) {
      if (!charge(nodes)) return;
      anchors_[anchor] = Anchored{v, key_text, nodes};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    auto& parent = stack_.back();
    parent.nodes += nodes;
    if (parent.value.is_array()) {
      parent.value.get_array().push_back(std::move(v));
      return;
    }
    if (!parent.have_key) {
      if (container) return fail(make_error("error converting YAML to JSON: yaml: invalid map key: only scalar keys are supported"));
      parent.have_key = true;
      parent.key_is_merge = merge_key;
      parent.key = key_text;
      return;
    }
    parent.have_key = false;
    if (parent.key_is_merge) {
      if (v.is_object()) {
        parent.merges.push_back(std::move(v));
      } else if (v.is_array()) {
        for (auto& m : v.get_array()) {
          if (!m.is_object()) return fail(make_error("error converting YAML to JSON: yaml: map merge requires map or sequence of maps as the value"));
          parent.merges.push_back(std::move(m));
        }
      } else {
        return fail(make_error("error converting YAML to JSON: yaml: map merge requires map or sequence of maps as the value"));
      }
      return;
    }
    parent.value.get_object()[parent.key] = std::move(v);
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  boost::json::value root_;
  Error err_;
  std::size_t copy_budget_;
  std::size_t copied_ = 0;
};

// Nodes a text may copy through aliases and anchors: generous for any
// hand-written configuration (a template reused by every proxy), far below
// what exhausts memory.
constexpr std::size_t kCopyNodesPerByte = 64;
constexpr std::size_t kCopyNodesFloor = 100'000;
constexpr std::size_t kCopyNodesCap = 4'000'000;

}  // namespace

Result<boost::json::value> yaml_to_json(std::string_view text) {
  const std::size_t budget = std::clamp(text.size() * kCopyNodesPerByte, kCopyNodesFloor, kCopyNodesCap);
  try {
    std::istringstream in{std::string(text)};
    JsonBuilder builder(budget);
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
    return builder.take();
  } catch (const YAML::Exception& e) {
    return errorf("error converting YAML to JSON: yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const std::bad_alloc&) {
    return make_error("error converting YAML to JSON: yaml: out of memory");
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

Result<boost::json::value> config_to_json(std::string_view text, bool strict) try {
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
} catch (const std::bad_alloc&) {
  // Whatever the format, a text that needs more memory than there is is a
  // bad text, not a reason to end the process.
  return make_error("configuration text needs more memory than is available");
}

}  // namespace detail
}  // namespace orb::config

#pragma GCC diagnostic pop
