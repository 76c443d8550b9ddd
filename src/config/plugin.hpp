// Option records of the client plugins (a proxy's `plugin`) and the visitor
// plugins (a visitor's `plugin`), each chosen by its `type` key.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "config/poly.hpp"
#include "config/typed.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orb::config {

// Plugin type names.
inline constexpr const char* PluginHTTP2HTTPS = "http2https";
// NewClientPluginOptionsByType matches each of these names exactly. NewVisitorPluginOptionsByType
// accepts only PluginVirtualNet, so a name added here needs its own branch in the factory.
inline constexpr const char* PluginHTTPProxy = "http_proxy";
inline constexpr const char* PluginHTTPS2HTTP = "https2http";
inline constexpr const char* PluginHTTPS2HTTPS = "https2https";
inline constexpr const char* PluginHTTP2HTTP = "http2http";
inline constexpr const char* PluginSocks5 = "socks5";
inline constexpr const char* PluginStaticFile = "static_file";
inline constexpr const char* PluginUnixDomainSocket = "unix_domain_socket";
inline constexpr const char* PluginTLS2Raw = "tls2raw";
inline constexpr const char* PluginVirtualNet = "virtual_net";

// Maps header names to the values to set. The map keeps the names sorted, so two sets with the
// same entries compare equal whatever order they were written in.
struct HeaderOperations {
  std::map<std::string, std::string> set;
  bool operator==(const HeaderOperations&) const = default;
};
inline auto json_fields(const HeaderOperations*) {
  using namespace orb::json;
  return std::make_tuple(field("set", &HeaderOperations::set, omitempty));
}
// The emptiness test for this record: it is empty exactly when set has no entries.
inline bool json_is_empty(const HeaderOperations& h) { return h.set.empty(); }

// The interface through which client plugin records are handled. Copying goes through Clone and
// comparison through Equals, so neither depends on the caller knowing the concrete kind.
class ClientPluginOptions {
 public:
  virtual ~ClientPluginOptions() = default;
  // The default does nothing. Only the two HTTPS plugin records override it.
  virtual void Complete() {}
  virtual const std::string& Type() const = 0;
  virtual std::unique_ptr<ClientPluginOptions> Clone() const = 0;
  virtual bool Equals(const ClientPluginOptions& o) const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const boost::json::value& jv, bool strict) = 0;
  // Always true, so that the defaulted comparisons of derived records can include this base
  // subobject. Their result then rests only on the derived fields.
  bool operator==(const ClientPluginOptions&) const { return true; }
};

// CRTP base: D is the final record that derives from it. Every generic method casts to D, so
// copying, comparing and JSON all use D's own fields and its json_fields list.
template <class D>
class ClientPluginImpl : public ClientPluginOptions {
 public:
  // Set by the factory from the matched name, and written back under the type key.
  std::string type;

  const std::string& Type() const override { return type; }
  // Copies the whole D rather than just this base, so a cloned HTTPS plugin keeps its paths and
  // headers.
  std::unique_ptr<ClientPluginOptions> Clone() const override { return std::make_unique<D>(self()); }
  bool Equals(const ClientPluginOptions& o) const override {
    // A record of another kind fails the cast and compares unequal, even when both records hold
    // the same type string.
    auto* p = dynamic_cast<const D*>(&o);
    return p && self() == *p;
  }
  void EncodeJSON(json::Writer& w) const override { json::encode_to(w, self()); }
  Error DecodeJSON(const boost::json::value& jv, bool strict) override {
    // strict becomes disallow_unknown, so with it set, any key outside D's field list fails the
    // decode.
    return json::decode_value(jv, static_cast<D&>(*this), {.disallow_unknown = strict});
  }
  // Compares the interface base, which is always equal, and type. D's own defaulted operator==
  // adds its fields on top.
  bool operator==(const ClientPluginImpl&) const = default;

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

struct HTTPProxyPluginOptions final : ClientPluginImpl<HTTPProxyPluginOptions> {
  std::string httpUser;
  std::string httpPassword;
  bool operator==(const HTTPProxyPluginOptions&) const = default;
};
struct Socks5PluginOptions final : ClientPluginImpl<Socks5PluginOptions> {
  std::string username;
  std::string password;
  bool operator==(const Socks5PluginOptions&) const = default;
};
struct StaticFilePluginOptions final : ClientPluginImpl<StaticFilePluginOptions> {
  std::string localPath;
  std::string stripPrefix;
  std::string httpUser;
  std::string httpPassword;
  bool operator==(const StaticFilePluginOptions&) const = default;
};
struct UnixDomainSocketPluginOptions final : ClientPluginImpl<UnixDomainSocketPluginOptions> {
  std::string unixPath;
  bool operator==(const UnixDomainSocketPluginOptions&) const = default;
};
struct HTTP2HTTPPluginOptions final : ClientPluginImpl<HTTP2HTTPPluginOptions> {
  std::string localAddr;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  bool operator==(const HTTP2HTTPPluginOptions&) const = default;
};
struct HTTP2HTTPSPluginOptions final : ClientPluginImpl<HTTP2HTTPSPluginOptions> {
  std::string localAddr;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  bool operator==(const HTTP2HTTPSPluginOptions&) const = default;
};
struct HTTPS2HTTPPluginOptions final : ClientPluginImpl<HTTPS2HTTPPluginOptions> {
  std::string localAddr;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  // Optional so that unset can be told from false. Complete turns unset into true and leaves false
  // alone.
  std::optional<bool> enableHTTP2;
  std::string crtPath;
  std::string keyPath;
  void Complete() override;
  bool operator==(const HTTPS2HTTPPluginOptions&) const = default;
};
struct HTTPS2HTTPSPluginOptions final : ClientPluginImpl<HTTPS2HTTPSPluginOptions> {
  std::string localAddr;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  std::optional<bool> enableHTTP2;
  std::string crtPath;
  std::string keyPath;
  void Complete() override;
  bool operator==(const HTTPS2HTTPSPluginOptions&) const = default;
};
struct TLS2RawPluginOptions final : ClientPluginImpl<TLS2RawPluginOptions> {
  std::string localAddr;
  std::string crtPath;
  std::string keyPath;
  bool operator==(const TLS2RawPluginOptions&) const = default;
};
// Carries only the type field inherited from ClientPluginImpl.
struct VirtualNetPluginOptions final : ClientPluginImpl<VirtualNetPluginOptions> {
  bool operator==(const VirtualNetPluginOptions&) const = default;
};

// A new empty record for a plugin type with its `type` set, or null.
std::unique_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type);

// Traits handed to Typed for proxy plugins. New builds the record for a type name, or null when
// the name is unknown. The strings are messages, with %s standing for the type and %v for the
// decode error. kRequired is false here, whereas ProxyKinds sets it to true.
struct ClientPluginKinds {
  using Base = ClientPluginOptions;
  static std::unique_ptr<Base> New(std::string_view type) { return NewClientPluginOptionsByType(type); }
  static constexpr bool kRequired = false;
  static constexpr const char* kEmptyType = "plugin type is empty";
  static constexpr const char* kUnknown = "unknown plugin type: %s";
  static constexpr const char* kUnmarshal = "unmarshal ClientPluginOptions error: %v";
};
// `type` plus the record; an empty holder means no plugin.
using TypedClientPluginOptions = Typed<ClientPluginKinds>;
// Emptiness means only that there is no record, whatever type string the holder carries.
inline bool json_is_empty(const TypedClientPluginOptions& v) { return !v.record; }

// ---------------------------------------------------------------- visitor plugins

class VisitorPluginOptions {
 public:
  virtual ~VisitorPluginOptions() = default;
  virtual void Complete() {}
  virtual const std::string& Type() const = 0;
  virtual std::unique_ptr<VisitorPluginOptions> Clone() const = 0;
  virtual bool Equals(const VisitorPluginOptions& o) const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const boost::json::value& jv, bool strict) = 0;
  // Always true, as in the client interface, so that the defaulted comparison of
  // VirtualNetVisitorPluginOptions rests only on its own fields.
  bool operator==(const VisitorPluginOptions&) const { return true; }
};

struct VirtualNetVisitorPluginOptions final : VisitorPluginOptions {
  std::string type;
  std::string destinationIP;

  const std::string& Type() const override { return type; }
  std::unique_ptr<VisitorPluginOptions> Clone() const override {
    return std::make_unique<VirtualNetVisitorPluginOptions>(*this);
  }
  // Any other visitor plugin kind fails the cast and compares unequal.
  bool Equals(const VisitorPluginOptions& o) const override {
    auto* p = dynamic_cast<const VirtualNetVisitorPluginOptions*>(&o);
    return p && *this == *p;
  }
  void EncodeJSON(json::Writer& w) const override;
  Error DecodeJSON(const boost::json::value& jv, bool strict) override;
  bool operator==(const VirtualNetVisitorPluginOptions&) const = default;
};

// Knows only PluginVirtualNet. Any other name, including the client plugin names, gives null.
std::unique_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type);

// Has the same shape as ClientPluginKinds, with messages that name visitor plugins.
struct VisitorPluginKinds {
  using Base = VisitorPluginOptions;
  static std::unique_ptr<Base> New(std::string_view type) { return NewVisitorPluginOptionsByType(type); }
  static constexpr bool kRequired = false;
  static constexpr const char* kEmptyType = "visitor plugin type is empty";
  static constexpr const char* kUnknown = "unknown visitor plugin type: %s";
  static constexpr const char* kUnmarshal = "unmarshal VisitorPluginOptions error: %v";
};
// `type` plus the record; an empty holder means no plugin.
using TypedVisitorPluginOptions = Typed<VisitorPluginKinds>;
inline bool json_is_empty(const TypedVisitorPluginOptions& v) { return !v.record; }

// ---------------------------------------------------------------- JSON field lists

#define ORB_PLUGIN_T(T) \
  using namespace orb::json; \
  using P = T
// Each list starts with type, so an encoded record carries its own kind name. The strings are the
// JSON keys.
inline auto json_fields(const HTTPProxyPluginOptions*) {
  ORB_PLUGIN_T(HTTPProxyPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("httpUser", &P::httpUser, omitempty),
                         field("httpPassword", &P::httpPassword, omitempty));
}
inline auto json_fields(const Socks5PluginOptions*) {
  ORB_PLUGIN_T(Socks5PluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("username", &P::username, omitempty),
                         field("password", &P::password, omitempty));
}
inline auto json_fields(const StaticFilePluginOptions*) {
  ORB_PLUGIN_T(StaticFilePluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localPath", &P::localPath, omitempty),
                         field("stripPrefix", &P::stripPrefix, omitempty), field("httpUser", &P::httpUser, omitempty),
                         field("httpPassword", &P::httpPassword, omitempty));
}
inline auto json_fields(const UnixDomainSocketPluginOptions*) {
  ORB_PLUGIN_T(UnixDomainSocketPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("unixPath", &P::unixPath, omitempty));
}
inline auto json_fields(const HTTP2HTTPPluginOptions*) {
  ORB_PLUGIN_T(HTTP2HTTPPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localAddr", &P::localAddr, omitempty),
                         field("hostHeaderRewrite", &P::hostHeaderRewrite, omitempty),
                         field("requestHeaders", &P::requestHeaders, omitempty));
}
inline auto json_fields(const HTTP2HTTPSPluginOptions*) {
  // Uses the same keys as the http2http list.
  ORB_PLUGIN_T(HTTP2HTTPSPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localAddr", &P::localAddr, omitempty),
                         field("hostHeaderRewrite", &P::hostHeaderRewrite, omitempty),
                         field("requestHeaders", &P::requestHeaders, omitempty));
}
// Because enableHTTP2 is decoded as an optional, a missing key leaves it unset, and Complete later
// defaults it to true.
inline auto json_fields(const HTTPS2HTTPPluginOptions*) {
  ORB_PLUGIN_T(HTTPS2HTTPPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localAddr", &P::localAddr, omitempty),
                         field("hostHeaderRewrite", &P::hostHeaderRewrite, omitempty),
                         field("requestHeaders", &P::requestHeaders, omitempty),
                         field("enableHTTP2", &P::enableHTTP2, omitempty), field("crtPath", &P::crtPath, omitempty),
                         field("keyPath", &P::keyPath, omitempty));
}
inline auto json_fields(const HTTPS2HTTPSPluginOptions*) {
  ORB_PLUGIN_T(HTTPS2HTTPSPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localAddr", &P::localAddr, omitempty),
                         field("hostHeaderRewrite", &P::hostHeaderRewrite, omitempty),
                         field("requestHeaders", &P::requestHeaders, omitempty),
                         field("enableHTTP2", &P::enableHTTP2, omitempty), field("crtPath", &P::crtPath, omitempty),
                         field("keyPath", &P::keyPath, omitempty));
}
inline auto json_fields(const TLS2RawPluginOptions*) {
  ORB_PLUGIN_T(TLS2RawPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty), field("localAddr", &P::localAddr, omitempty),
                         field("crtPath", &P::crtPath, omitempty), field("keyPath", &P::keyPath, omitempty));
}
// Holds only type, because the record has no other fields.
inline auto json_fields(const VirtualNetPluginOptions*) {
  ORB_PLUGIN_T(VirtualNetPluginOptions);
  return std::make_tuple(field("type", &P::type, omitempty));
}
// Unlike the client plugin lists, neither of these keys carries omitempty.
inline auto json_fields(const VirtualNetVisitorPluginOptions*) {
  ORB_PLUGIN_T(VirtualNetVisitorPluginOptions);
  return std::make_tuple(field("type", &P::type), field("destinationIP", &P::destinationIP));
}
#undef ORB_PLUGIN_T

}  // namespace orb::config
