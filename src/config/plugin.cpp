/*
 * Builds client and visitor plugin records from their type names, gives the HTTPS plugins their
 * enableHTTP2 default, and reads a JSON object's type key so that a caller can pick which record
 * to decode into. The factories set each record's type to the matched name, and the record's field
 * list writes that name back under type.
 */
#include "config/plugin.hpp"

#include "config/typed.hpp"
#include "config/types.hpp"
#include "core/format.hpp"

namespace orb::config {

namespace detail {

// An exact "type" key wins wherever it sits. Otherwise the last key equal to "type" ignoring case
// is used, so {"TYPE":"tcp","Type":"udp"} yields "udp". A missing key yields an empty string, not
// an error. A value that is not a string yields the decode error, and its path ends in "type".
Result<std::string> read_type_key(const boost::json::value& jv) {
  json::DecodeContext c{};
  if (!jv.is_object()) return c.type_error(jv, "object");
  const boost::json::value* exact = nullptr;
  const boost::json::value* folded = nullptr;
  for (const auto& kv : jv.get_object()) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == "type") exact = &kv.value();
    else if (json::equal_fold(k, "type")) folded = &kv.value();
  }
  const auto* v = exact ? exact : folded;
  std::string out;
  if (!v) return out;
  c.path.emplace_back("type");
  if (auto e = json::decode_into(*v, out, c)) return e;
  return out;
}

}  // namespace detail

// An unset enableHTTP2 becomes true, while an explicit false is kept. The field is optional so
// that these two cases can be told apart.
void HTTPS2HTTPPluginOptions::Complete() {
  if (!enableHTTP2) enableHTTP2 = true;
}
void HTTPS2HTTPSPluginOptions::Complete() {
  if (!enableHTTP2) enableHTTP2 = true;
}

namespace {
template <class T>
std::unique_ptr<ClientPluginOptions> make_plugin(std::string_view type) {
  auto p = std::make_unique<T>();
  p->type = std::string(type);
  return p;
}
}  // namespace

// Matching is exact and case-sensitive, so "HTTP2HTTPS" or an unknown name returns null, and
// callers must check for it.
std::unique_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  if (type == PluginHTTP2HTTPS) return make_plugin<HTTP2HTTPSPluginOptions>(type);
  if (type == PluginHTTPProxy) return make_plugin<HTTPProxyPluginOptions>(type);
  if (type == PluginHTTPS2HTTP) return make_plugin<HTTPS2HTTPPluginOptions>(type);
  if (type == PluginHTTPS2HTTPS) return make_plugin<HTTPS2HTTPSPluginOptions>(type);
  if (type == PluginHTTP2HTTP) return make_plugin<HTTP2HTTPPluginOptions>(type);
  if (type == PluginSocks5) return make_plugin<Socks5PluginOptions>(type);
  if (type == PluginStaticFile) return make_plugin<StaticFilePluginOptions>(type);
  if (type == PluginUnixDomainSocket) return make_plugin<UnixDomainSocketPluginOptions>(type);
  if (type == PluginTLS2Raw) return make_plugin<TLS2RawPluginOptions>(type);
  if (type == PluginVirtualNet) return make_plugin<VirtualNetPluginOptions>(type);
  return nullptr;
}

// ---------------------------------------------------------------- visitor plugins

void VirtualNetVisitorPluginOptions::EncodeJSON(json::Writer& w) const { json::encode_to(w, *this); }

// With strict set, any key that the field list does not name fails the decode.
Error VirtualNetVisitorPluginOptions::DecodeJSON(const boost::json::value& jv, bool strict) {
  return json::decode_value(jv, *this, {.disallow_unknown = strict});
}

std::unique_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type) {
  if (type == PluginVirtualNet) {
    auto p = std::make_unique<VirtualNetVisitorPluginOptions>();
    p->type = std::string(type);
    return p;
  }
  return nullptr;
}


}  // namespace orb::config
