#include "msg/msg.hpp"

#include <array>

#include "core/text.hpp"

namespace orb::msg {

void json_encode(json::Writer& w, const Base64Bytes& v) {
  // Straight into the output: base64 text never needs escaping, and every
  // datagram through the tunnel passes here.
  w.raw("\"");
  base64_append(w.out(), v.data);
  w.out() += '"';
}

Error json_decode(const boost::json::value& jv, Base64Bytes& v, json::DecodeContext& c) {
  if (jv.is_null()) {
    v.data.clear();
    return {};
  }
  if (!jv.is_string()) return c.type_error(jv, "string");
  const auto& s = jv.get_string();
  auto r = base64_decode(std::string_view(s.data(), s.size()));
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
