// Small value types and helpers shared by the configuration records.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orb::config {

// Returns `value` unless it holds the zero value of its type, else `def`.
// Every default of the configuration records goes through this helper so
// that an explicit value is never replaced.
template <class T>
T EmptyOr(const T& value, const T& def) {
  if (value == T{}) return def;
  return value;
}
inline std::string EmptyOr(const std::string& value, const char* def) { return value.empty() ? std::string(def) : value; }

// Removes leading and trailing white space, Unicode spaces included.
std::string_view TrimSpace(std::string_view s);

// A bandwidth figure as written ("512KB", "1.5MB") and its byte count.
class BandwidthQuantity {
 public:
  BandwidthQuantity() = default;

  // Parses the text form; an empty (or blank) text means no limit.
  static Result<BandwidthQuantity> Parse(std::string_view text);

  const std::string& String() const { return s_; }
  std::int64_t Bytes() const { return i_; }

  bool operator==(const BandwidthQuantity&) const = default;

 private:
  std::string s_;
  std::int64_t i_ = 0;
};

void json_encode(json::Writer& w, const BandwidthQuantity& q);
Error json_decode(const boost::json::value& jv, BandwidthQuantity& q, json::DecodeContext& c);
inline bool json_is_empty(const BandwidthQuantity& q) { return q.String().empty(); }

}  // namespace orb::config

namespace orb::config::detail {
// The process-wide strict flag read by the typed-record decoders (proxies,
// visitors, plugins). Written only by LoadConfigure under its lock.
bool strict_decoding();
void set_strict_decoding(bool strict);
}  // namespace orb::config::detail
