// The result code's literal text. The reply is decoded into a JSON value,
// which keeps a number only as its binary value: 200.0 would come back as
// 2E2, 1E400 as Infinity and -0 as 0 (a success). The service's code is an
// opaque text, so its literal is read off the wire here with the streaming
// parser, which hands every number's characters to its callbacks.
#include <boost/json/basic_parser_impl.hpp>

#include "bootstrap/protocol.hpp"
#include "core/text.hpp"

namespace orb::bootstrap {
namespace {

struct LiteralHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  int depth = 0;
  std::string key;          // the key being read at depth 1
  bool at_code = false;     // the next value at depth 1 is a "code" member
  std::string number;       // parts of the number being read
  std::optional<std::string> literal;

  // A value at depth 1 right after a key: it belongs to that key. The
  // decoder matches keys without regard to letter case and the last
  // matching member wins, so each one replaces what came before.
  void value_seen(std::optional<std::string> lit) {
    if (depth == 1 && at_code) literal = std::move(lit);
    if (depth == 1) at_code = false;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    value_seen(std::nullopt);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_object_begin(ec_t&) {
    value_seen(std::nullopt);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) {
    value_seen(std::nullopt);
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      at_code = equal_fold(key, "code");
      key.clear();
    }
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool number_done(sv s) {
    number.append(s.data(), s.size());
    value_seen(number);
    number.clear();
    return true;
  }
  bool on_int64(std::int64_t, sv s, ec_t&) { return number_done(s); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return number_done(s); }
  bool on_double(double, sv s, ec_t&) { return number_done(s); }
  bool on_bool(bool, ec_t&) {
    value_seen(std::nullopt);
    return true;
  }
  bool on_null(ec_t&) {
    value_seen(std::nullopt);
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

std::optional<std::string> CodeLiteral(std::string_view body) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  boost::json::basic_parser<LiteralHandler> p(opt);
  boost::system::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  return std::move(p.handler().literal);
}

}  // namespace orb::bootstrap
