// Proxy records: the base every kind shares, the eight kinds, the typed
// holder chosen by `type`, and the conversion to the NewProxy message.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/plugin.hpp"
#include "config/poly.hpp"
#include "config/types.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "msg/msg.hpp"

namespace orb::config {

// Proxy kinds.
inline constexpr const char* ProxyTypeTCP = "tcp";
// These are the exact names NewProxyConfigurerByType matches, one for each of the eight kind
// records below.
inline constexpr const char* ProxyTypeUDP = "udp";
inline constexpr const char* ProxyTypeTCPMUX = "tcpmux";
inline constexpr const char* ProxyTypeHTTP = "http";
inline constexpr const char* ProxyTypeHTTPS = "https";
inline constexpr const char* ProxyTypeSTCP = "stcp";
inline constexpr const char* ProxyTypeXTCP = "xtcp";
inline constexpr const char* ProxyTypeSUDP = "sudp";

// Per-proxy transport choices. Only encryption, compression and the bandwidth pair reach the
// NewProxy message.
struct ProxyTransport {
  bool useEncryption = false;
  bool useCompression = false;
  BandwidthQuantity bandwidthLimit;
  // Empty until Complete fills in "client". MarshalToMsg sends it only when it differs from
  // "client".
  std::string bandwidthLimitMode;
  std::string proxyProtocolVersion;
  bool operator==(const ProxyTransport&) const = default;
};

struct LoadBalancerConfig {
  std::string group;
  std::string groupKey;
  bool operator==(const LoadBalancerConfig&) const = default;
};

struct HTTPHeader {
  std::string name;
  std::string value;
  bool operator==(const HTTPHeader&) const = default;
};

// Kept in the record and its JSON, but not sent in the NewProxy message.
struct HealthCheckConfig {
  std::string type;  // "", "tcp" or "http"
  std::int64_t timeoutSeconds = 0;
  std::int64_t maxFailed = 0;
  std::int64_t intervalSeconds = 0;
  std::string path;
  std::vector<HTTPHeader> httpHeaders;
  bool operator==(const HealthCheckConfig&) const = default;
};

// Where a proxy's traffic goes locally (flattened into the proxy record).
struct ProxyBackend {
  // Empty until Complete fills in the loopback address. It is not sent to the server.
  std::string localIP;
  // The only backend field carried in the NewProxy message.
  std::int64_t localPort = 0;
  // Decoded from the plugin key, with its record chosen through ClientPluginKinds by the plugin's
  // type.
  TypedClientPluginOptions plugin;
  bool operator==(const ProxyBackend&) const = default;
};

// Embedded in the HTTP, HTTPS and TCP-mux kinds, so its keys sit at the proxy's top level.
struct DomainConfig {
  std::vector<std::string> customDomains;
  std::string subdomain;
  bool operator==(const DomainConfig&) const = default;
};

// Wrapped in an optional in XTCPProxyConfig, so an absent section can be told apart from one whose
// disableAssistedAddrs is false.
struct NatTraversalConfig {
  bool disableAssistedAddrs = false;
  bool operator==(const NatTraversalConfig&) const = default;
};

// The fields every kind shares. Each kind record inherits them through ProxyConfigImpl, and every
// kind's field list opens with this list.
struct ProxyBaseConfig {
  // Complete adds the user prefix, but an empty name stays empty so that validation can report it.
  std::string name;
  // Set by NewProxyConfigurerByType from the matched kind name, and sent as proxy_type.
  std::string type;
  // Sent as annotations in the message, as metadatas is sent as metas.
  std::map<std::string, std::string> annotations;
  ProxyTransport transport;
  std::map<std::string, std::string> metadatas;
  LoadBalancerConfig loadBalancer;
  HealthCheckConfig healthCheck;
  ProxyBackend backend;  // flattened: localIP, localPort, plugin

  // Prefixes the name (when the prefix is non-empty) and fills defaults.
  // Not idempotent: a second run prefixes again.
  void Complete(const std::string& namePrefix);
  // The part of the NewProxy message every kind shares, and its reverse.
  void MarshalToMsg(msg::NewProxy& m) const;
  void UnmarshalFromMsg(const msg::NewProxy& m);
  // Compares member by member. Each kind's defaulted operator== builds on it.
  bool operator==(const ProxyBaseConfig&) const = default;
};

}  // namespace orb::config

namespace orb::config {

// The interface every proxy record implements.
class ProxyConfigurer {
 public:
  // The interface through which the eight kinds are handled. Clone and Equals copy and compare
  // records without the caller knowing the kind.
  virtual ~ProxyConfigurer() = default;
  virtual void Complete(const std::string& namePrefix) = 0;
  // Lets callers reach the shared fields of any kind without a cast.
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  // Fills the registration message sent to the server.
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  // Overwrites both the shared fields and the kind's own fields from a received message.
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;

  virtual std::unique_ptr<ProxyConfigurer> Clone() const = 0;
  virtual bool Equals(const ProxyConfigurer& o) const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const boost::json::value& jv, bool strict) = 0;
  // Always true, so that the defaulted comparison in ProxyConfigImpl can include this base and
  // rests only on the ProxyBaseConfig fields.
  bool operator==(const ProxyConfigurer&) const { return true; }
};

// CRTP base that joins the interface to the shared data. D is the final kind, and the generic
// methods cast to D so that copies, comparisons and JSON cover D's own fields.
template <class D>
class ProxyConfigImpl : public ProxyConfigurer, public ProxyBaseConfig {
 public:
  // No kind overrides this, so completion touches only the base fields and the backend plugin.
  void Complete(const std::string& namePrefix) override { ProxyBaseConfig::Complete(namePrefix); }
  // Returns the ProxyBaseConfig subobject, which is the same storage the kind's own methods use.
  ProxyBaseConfig& GetBaseConfig() override { return *this; }
  const ProxyBaseConfig& GetBaseConfig() const override { return *this; }
  // Fallbacks that cover only the shared part. Each of the eight kinds overrides both to add its
  // own fields.
  void MarshalToMsg(msg::NewProxy& m) const override { ProxyBaseConfig::MarshalToMsg(m); }
  void UnmarshalFromMsg(const msg::NewProxy& m) override { ProxyBaseConfig::UnmarshalFromMsg(m); }
  // Copies the full D, so a clone keeps kind fields such as remotePort.
  std::unique_ptr<ProxyConfigurer> Clone() const override { return std::make_unique<D>(self()); }
  bool Equals(const ProxyConfigurer& o) const override {
    // A record of another kind fails the cast, so a tcp and a udp record with equal fields compare
    // unequal.
    auto* p = dynamic_cast<const D*>(&o);
    return p && self() == *p;
  }
  void EncodeJSON(json::Writer& w) const override { json::encode_to(w, self()); }
  Error DecodeJSON(const boost::json::value& jv, bool strict) override {
    // strict maps to disallow_unknown. With it set, a key outside D's field list, such as
    // remotePort on an http record, fails the decode.
    return json::decode_value(jv, static_cast<D&>(*this), {.disallow_unknown = strict});
  }
  // Compares the interface base, which is always equal, and the ProxyBaseConfig fields.
  bool operator==(const ProxyConfigImpl&) const = default;

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

struct TCPProxyConfig final : ProxyConfigImpl<TCPProxyConfig> {
  // Carried as remote_port in the message. UDP has the same field.
  std::int64_t remotePort = 0;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const TCPProxyConfig&) const = default;
};

struct UDPProxyConfig final : ProxyConfigImpl<UDPProxyConfig> {
  std::int64_t remotePort = 0;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const UDPProxyConfig&) const = default;
};

struct HTTPProxyConfig final : ProxyConfigImpl<HTTPProxyConfig> {
  DomainConfig domain;  // flattened: customDomains, subdomain
  std::vector<std::string> locations;
  std::string httpUser;
  std::string httpPassword;
  std::string hostHeaderRewrite;
  HeaderOperations requestHeaders;
  HeaderOperations responseHeaders;
  std::string routeByHTTPUser;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const HTTPProxyConfig&) const = default;
};

// Adds only the domain keys to the base.
struct HTTPSProxyConfig final : ProxyConfigImpl<HTTPSProxyConfig> {
  DomainConfig domain;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const HTTPSProxyConfig&) const = default;
};

// Sends the domains, the multiplexer and the HTTP user fields, but no header rules or locations.
struct TCPMuxProxyConfig final : ProxyConfigImpl<TCPMuxProxyConfig> {
  DomainConfig domain;
  std::string httpUser;
  std::string httpPassword;
  std::string routeByHTTPUser;
  std::string multiplexer;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const TCPMuxProxyConfig&) const = default;
};

struct STCPProxyConfig final : ProxyConfigImpl<STCPProxyConfig> {
  // Sent as sk, together with allowUsers, through the shared secret helpers.
  std::string secretKey;
  std::vector<std::string> allowUsers;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const STCPProxyConfig&) const = default;
};

struct XTCPProxyConfig final : ProxyConfigImpl<XTCPProxyConfig> {
  std::string secretKey;
  std::vector<std::string> allowUsers;
  // Present only when the natTraversal key is given. It is not carried in the NewProxy message.
  std::optional<NatTraversalConfig> natTraversal;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const XTCPProxyConfig&) const = default;
};

// Has the same fields as STCP and differs only in its type.
struct SUDPProxyConfig final : ProxyConfigImpl<SUDPProxyConfig> {
  std::string secretKey;
  std::vector<std::string> allowUsers;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;
  bool operator==(const SUDPProxyConfig&) const = default;
};

// A new zero record of the kind with its `type` set, or null for an
// unknown kind.
std::unique_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type);

// Typed traits for proxies. Unlike the plugin traits, kRequired is true and no empty-type message
// is given.
struct ProxyKinds {
  using Base = ProxyConfigurer;
  static std::unique_ptr<Base> New(std::string_view type) { return NewProxyConfigurerByType(type); }
  static constexpr bool kRequired = true;
  static constexpr const char* kEmptyType = nullptr;
  static constexpr const char* kUnknown = "unknown proxy type: %s";
  static constexpr const char* kUnmarshal = "unmarshal ProxyConfig error: %v";
};
// `type` plus the record of that kind.
using TypedProxyConfig = Typed<ProxyKinds>;

// ---------------------------------------------------------------- JSON field lists

inline auto json_fields(const ProxyTransport*) {
  using namespace orb::json;
  using T = ProxyTransport;
  // Every transport key is omitempty.
  return std::make_tuple(field("useEncryption", &T::useEncryption, omitempty),
                         field("useCompression", &T::useCompression, omitempty),
                         field("bandwidthLimit", &T::bandwidthLimit, omitempty),
                         field("bandwidthLimitMode", &T::bandwidthLimitMode, omitempty),
                         field("proxyProtocolVersion", &T::proxyProtocolVersion, omitempty));
}
inline auto json_fields(const LoadBalancerConfig*) {
  using namespace orb::json;
  // group carries no omitempty, while groupKey does.
  return std::make_tuple(field("group", &LoadBalancerConfig::group),
                         field("groupKey", &LoadBalancerConfig::groupKey, omitempty));
}
inline auto json_fields(const HTTPHeader*) {
  using namespace orb::json;
  return std::make_tuple(field("name", &HTTPHeader::name), field("value", &HTTPHeader::value));
}
inline auto json_fields(const HealthCheckConfig*) {
  using namespace orb::json;
  using T = HealthCheckConfig;
  // type and intervalSeconds carry no omitempty. The other keys do.
  return std::make_tuple(field("type", &T::type), field("timeoutSeconds", &T::timeoutSeconds, omitempty),
                         field("maxFailed", &T::maxFailed, omitempty), field("intervalSeconds", &T::intervalSeconds),
                         field("path", &T::path, omitempty), field("httpHeaders", &T::httpHeaders, omitempty));
}
inline auto json_fields(const ProxyBackend*) {
  using namespace orb::json;
  using T = ProxyBackend;
  // Pulled into the base list through embed, so these keys appear beside name and type.
  return std::make_tuple(field("localIP", &T::localIP, omitempty), field("localPort", &T::localPort, omitempty),
                         field("plugin", &T::plugin, omitempty));
}
inline auto json_fields(const DomainConfig*) {
  using namespace orb::json;
  return std::make_tuple(field("customDomains", &DomainConfig::customDomains, omitempty),
                         field("subdomain", &DomainConfig::subdomain, omitempty));
}
inline auto json_fields(const NatTraversalConfig*) {
  using namespace orb::json;
  return std::make_tuple(field("disableAssistedAddrs", &NatTraversalConfig::disableAssistedAddrs, omitempty));
}
inline auto json_fields(const ProxyBaseConfig*) {
  using namespace orb::json;
  using T = ProxyBaseConfig;
  // name and type carry no omitempty. embed places localIP, localPort and plugin at the proxy's
  // top level instead of under a backend key.
  return std::make_tuple(field("name", &T::name), field("type", &T::type),
                         field("annotations", &T::annotations, omitempty), field("transport", &T::transport, omitempty),
                         field("metadatas", &T::metadatas, omitempty), field("loadBalancer", &T::loadBalancer, omitempty),
                         field("healthCheck", &T::healthCheck, omitempty), embed(&T::backend));
}
inline auto json_fields(const TCPProxyConfig*) {
  using namespace orb::json;
  // A null ProxyBaseConfig pointer selects the base overload, so every kind's list is the shared
  // keys followed by its own.
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(field("remotePort", &TCPProxyConfig::remotePort, omitempty)));
}
inline auto json_fields(const UDPProxyConfig*) {
  using namespace orb::json;
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(field("remotePort", &UDPProxyConfig::remotePort, omitempty)));
}
inline auto json_fields(const HTTPProxyConfig*) {
  using namespace orb::json;
  using T = HTTPProxyConfig;
  // embed places customDomains and subdomain at the top level, beside the HTTP keys.
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(embed(&T::domain), field("locations", &T::locations, omitempty),
                                        field("httpUser", &T::httpUser, omitempty),
                                        field("httpPassword", &T::httpPassword, omitempty),
                                        field("hostHeaderRewrite", &T::hostHeaderRewrite, omitempty),
                                        field("requestHeaders", &T::requestHeaders, omitempty),
                                        field("responseHeaders", &T::responseHeaders, omitempty),
                                        field("routeByHTTPUser", &T::routeByHTTPUser, omitempty)));
}
inline auto json_fields(const HTTPSProxyConfig*) {
  using namespace orb::json;
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(embed(&HTTPSProxyConfig::domain)));
}
inline auto json_fields(const TCPMuxProxyConfig*) {
  using namespace orb::json;
  using T = TCPMuxProxyConfig;
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(embed(&T::domain), field("httpUser", &T::httpUser, omitempty),
                                        field("httpPassword", &T::httpPassword, omitempty),
                                        field("routeByHTTPUser", &T::routeByHTTPUser, omitempty),
                                        field("multiplexer", &T::multiplexer, omitempty)));
}
inline auto json_fields(const STCPProxyConfig*) {
  using namespace orb::json;
  using T = STCPProxyConfig;
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(field("secretKey", &T::secretKey, omitempty),
                                        field("allowUsers", &T::allowUsers, omitempty)));
}
inline auto json_fields(const XTCPProxyConfig*) {
  using namespace orb::json;
  using T = XTCPProxyConfig;
  // natTraversal is the only key XTCP adds beyond the STCP keys.
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(field("secretKey", &T::secretKey, omitempty),
                                        field("allowUsers", &T::allowUsers, omitempty),
                                        field("natTraversal", &T::natTraversal, omitempty)));
}
inline auto json_fields(const SUDPProxyConfig*) {
  using namespace orb::json;
  using T = SUDPProxyConfig;
  // Uses the same keys as the STCP list.
  return std::tuple_cat(json_fields(static_cast<const ProxyBaseConfig*>(nullptr)),
                        std::make_tuple(field("secretKey", &T::secretKey, omitempty),
                                        field("allowUsers", &T::allowUsers, omitempty)));
}

}  // namespace orb::config
