// Visitor records: the base every kind shares, the three kinds and the typed
// holder chosen by `type`.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "config/plugin.hpp"
#include "config/poly.hpp"
#include "config/proxy.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orb::config {

// A forward declaration is enough, since Complete only takes it by reference.
struct ClientCommonConfig;

// NewVisitorConfigurerByType compares against these exactly and stores the matched one in the
// record's type field.
inline constexpr const char* VisitorTypeSTCP = "stcp";
inline constexpr const char* VisitorTypeXTCP = "xtcp";
inline constexpr const char* VisitorTypeSUDP = "sudp";

// Both flags default to off and carry omitempty in the JSON list below.
struct VisitorTransport {
  bool useEncryption = false;
  bool useCompression = false;
  bool operator==(const VisitorTransport&) const = default;
};

// Fields every kind shares. Complete rewrites name and serverName by prepending a user prefix, so
// a second call with a non-empty user would prefix them again.
struct VisitorBaseConfig {
  std::string name;
  std::string type;
  VisitorTransport transport;
  std::string secretKey;
  std::string serverUser;
  std::string serverName;
  std::string bindAddr;
  // 0 is refused by validation; a negative port means no local listener.
  std::int64_t bindPort = 0;
  TypedVisitorPluginOptions plugin;

  void Complete(const ClientCommonConfig& common);
  bool operator==(const VisitorBaseConfig&) const = default;
};

// Lets callers clone, compare, encode, decode and complete a visitor without knowing its kind;
// GetBaseConfig exposes the shared fields.
class VisitorConfigurer {
 public:
  virtual ~VisitorConfigurer() = default;
  virtual void Complete(const ClientCommonConfig& common) = 0;
  virtual VisitorBaseConfig& GetBaseConfig() = 0;
  virtual const VisitorBaseConfig& GetBaseConfig() const = 0;

  virtual std::unique_ptr<VisitorConfigurer> Clone() const = 0;
  virtual bool Equals(const VisitorConfigurer& o) const = 0;
  virtual void EncodeJSON(json::Writer& w) const = 0;
  virtual Error DecodeJSON(const boost::json::value& jv, bool strict) = 0;
  // Always true, so the defaulted == of derived records skips this base and compares only data;
  // comparing two configurers of unknown kind goes through Equals.
  bool operator==(const VisitorConfigurer&) const { return true; }
};

// Implements each virtual once per kind D; D must derive from this template, and the object is its
// own VisitorBaseConfig, so GetBaseConfig returns *this.
template <class D>
class VisitorConfigImpl : public VisitorConfigurer, public VisitorBaseConfig {
 public:
  void Complete(const ClientCommonConfig& common) override { VisitorBaseConfig::Complete(common); }
  VisitorBaseConfig& GetBaseConfig() override { return *this; }
  const VisitorBaseConfig& GetBaseConfig() const override { return *this; }
  // Copy-constructs a D, so kind-specific fields such as the XTCP ones come along.
  std::unique_ptr<VisitorConfigurer> Clone() const override { return std::make_unique<D>(self()); }
  // False when o is another kind; otherwise D's defaulted == compares every field, the base record
  // included.
  bool Equals(const VisitorConfigurer& o) const override {
    auto* p = dynamic_cast<const D*>(&o);
    return p && self() == *p;
  }
  void EncodeJSON(json::Writer& w) const override { json::encode_to(w, self()); }
  // Decodes into this object as D, using D's json_fields list; strict is passed as the
  // disallow_unknown option.
  Error DecodeJSON(const boost::json::value& jv, bool strict) override {
    return json::decode_value(jv, static_cast<D&>(*this), {.disallow_unknown = strict});
  }
  bool operator==(const VisitorConfigImpl&) const = default;

 private:
  // The downcast holds because each D is a final class deriving from this one.
  const D& self() const { return static_cast<const D&>(*this); }
};

struct STCPVisitorConfig final : VisitorConfigImpl<STCPVisitorConfig> {
  bool operator==(const STCPVisitorConfig&) const = default;
};

struct SUDPVisitorConfig final : VisitorConfigImpl<SUDPVisitorConfig> {
  bool operator==(const SUDPVisitorConfig&) const = default;
};

struct XTCPVisitorConfig final : VisitorConfigImpl<XTCPVisitorConfig> {
  std::string protocol;  // "kcp" or "quic"
  bool keepTunnelOpen = false;
  // Zero means unset: Complete fills in 8 retries an hour, a 90-second minimum interval and a 1000
  // ms fallback timeout.
  std::int64_t maxRetriesAnHour = 0;
  std::int64_t minRetryInterval = 0;  // seconds
  // Complete prefixes this with the caller's user, never with serverUser.
  std::string fallbackTo;
  std::int64_t fallbackTimeoutMs = 0;
  std::optional<NatTraversalConfig> natTraversal;

  void Complete(const ClientCommonConfig& common) override;
  bool operator==(const XTCPVisitorConfig&) const = default;
};

std::unique_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type);

// Constants and the factory that Typed reads for visitors: a type is required, no kind stands for
// an empty type, and the two formats report an unknown type and a failed decode.
struct VisitorKinds {
  using Base = VisitorConfigurer;
  static std::unique_ptr<Base> New(std::string_view type) { return NewVisitorConfigurerByType(type); }
  static constexpr bool kRequired = true;
  static constexpr const char* kEmptyType = nullptr;
  static constexpr const char* kUnknown = "unknown visitor type: %s";
  static constexpr const char* kUnmarshal = "unmarshal VisitorConfig error: %v";
};
// `type` plus the record of that kind.
using TypedVisitorConfig = Typed<VisitorKinds>;

// ---------------------------------------------------------------- JSON field lists

inline auto json_fields(const VisitorTransport*) {
  using namespace orb::json;
  return std::make_tuple(field("useEncryption", &VisitorTransport::useEncryption, omitempty),
                         field("useCompression", &VisitorTransport::useCompression, omitempty));
}
inline auto json_fields(const VisitorBaseConfig*) {
  using namespace orb::json;
  using T = VisitorBaseConfig;
  // Only name and type lack omitempty.
  return std::make_tuple(field("name", &T::name), field("type", &T::type), field("transport", &T::transport, omitempty),
                         field("secretKey", &T::secretKey, omitempty), field("serverUser", &T::serverUser, omitempty),
                         field("serverName", &T::serverName, omitempty), field("bindAddr", &T::bindAddr, omitempty),
                         field("bindPort", &T::bindPort, omitempty), field("plugin", &T::plugin, omitempty));
}
// STCP and SUDP add no fields, so both reuse the base list.
inline auto json_fields(const STCPVisitorConfig*) { return json_fields(static_cast<const VisitorBaseConfig*>(nullptr)); }
inline auto json_fields(const SUDPVisitorConfig*) { return json_fields(static_cast<const VisitorBaseConfig*>(nullptr)); }
inline auto json_fields(const XTCPVisitorConfig*) {
  using namespace orb::json;
  using T = XTCPVisitorConfig;
  // The XTCP field list is the base list followed by its own fields, concatenated into one flat
  // tuple.
  return std::tuple_cat(json_fields(static_cast<const VisitorBaseConfig*>(nullptr)),
                        std::make_tuple(field("protocol", &T::protocol, omitempty),
                                        field("keepTunnelOpen", &T::keepTunnelOpen, omitempty),
                                        field("maxRetriesAnHour", &T::maxRetriesAnHour, omitempty),
                                        field("minRetryInterval", &T::minRetryInterval, omitempty),
                                        field("fallbackTo", &T::fallbackTo, omitempty),
                                        field("fallbackTimeoutMs", &T::fallbackTimeoutMs, omitempty),
                                        field("natTraversal", &T::natTraversal, omitempty)));
}

}  // namespace orb::config
