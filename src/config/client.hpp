// The common part of a tunnel-client configuration: server, authentication,
// transport, logging, admin web server, virtual network, feature gates.
//
// Member names are the serialised keys. Records carry no defaults of their
// own: `Complete` fills every field that still holds its zero value, so an
// explicit value always survives. A tri-bool is std::optional<bool>
// (unset is different from false and is what defaults key on).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/featuregate.hpp"
#include "config/proxy.hpp"
#include "config/visitor.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orb {
class Context;
}

namespace orb::config {

// Default STUN server used for NAT discovery when none is configured.
extern const char* const kDefaultNatHoleStunServer;

struct FileSource {
  std::string path;

  // The file's whole content without leading and trailing white space. The
  // context is accepted for symmetry with other sources and not consulted.
  Result<std::string> Resolve(const Context& ctx) const;
  bool operator==(const FileSource&) const = default;
};
// The same for a possibly missing record ("fileSource cannot be nil").
Result<std::string> ResolveFileSource(const FileSource* fs, const Context& ctx);

// An indirect value (only files exist as a source).
struct ValueSource {
  std::string type;
  std::optional<FileSource> file;

  Error Validate() const;
  Result<std::string> Resolve(const Context& ctx) const;
  bool operator==(const ValueSource&) const = default;
};
// The same for a possibly missing record ("valueSource cannot be nil").
Error ValidateValueSource(const ValueSource* vs);

struct AuthOIDCClientConfig {
  std::string clientID;
  std::string clientSecret;
  std::string audience;
  std::string scope;
  std::string tokenEndpointURL;
  std::map<std::string, std::string> additionalEndpointParams;
  std::string trustedCaFile;
  bool insecureSkipVerify = false;
  std::string proxyURL;
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

struct AuthClientConfig {
  std::string method;                         // AuthMethod
  std::vector<std::string> additionalScopes;  // AuthScope
  std::string token;
  std::optional<ValueSource> tokenSource;
  AuthOIDCClientConfig oidc;

  // Defaults the method; for the token method resolves `tokenSource` into
  // `token` and clears the source.
  Error Complete();
  bool operator==(const AuthClientConfig&) const = default;
};

struct LogConfig {
  std::string to;
  std::string level;
  std::int64_t maxDays = 0;
  bool disablePrintColor = false;

  void Complete();
  bool operator==(const LogConfig&) const = default;
};

struct TLSConfig {
  std::string certFile;
  std::string keyFile;
  std::string trustedCaFile;
  std::string serverName;
  bool operator==(const TLSConfig&) const = default;
};

struct WebServerConfig {
  std::string addr;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string assetsDir;
  bool pprofEnable = false;
  std::optional<TLSConfig> tls;

  void Complete();
  bool operator==(const WebServerConfig&) const = default;
};

struct QUICOptions {
  std::int64_t keepalivePeriod = 0;
  std::int64_t maxIdleTimeout = 0;
  std::int64_t maxIncomingStreams = 0;

  void Complete();
  bool operator==(const QUICOptions&) const = default;
};

struct TLSClientConfig {
  std::optional<bool> enable;
  std::optional<bool> disableCustomTLSFirstByte;
  TLSConfig tls;  // flattened beside the two switches

  void Complete();
  bool operator==(const TLSClientConfig&) const = default;
};

struct ClientTransportConfig {
  std::string protocol;
  std::int64_t dialServerTimeout = 0;    // seconds
  std::int64_t dialServerKeepalive = 0;  // seconds
  std::string connectServerLocalIP;
  std::string proxyURL;
  std::int64_t poolCount = 0;
  std::optional<bool> tcpMux;
  std::int64_t tcpMuxKeepaliveInterval = 0;  // seconds
  QUICOptions quic;
  std::int64_t heartbeatInterval = 0;  // seconds; <= 0 disables
  std::int64_t heartbeatTimeout = 0;   // seconds; <= 0 disables
  TLSClientConfig tls;

  // Reads the environment variable http_proxy for the proxy default.
  void Complete();
  bool operator==(const ClientTransportConfig&) const = default;
};

struct VirtualNetConfig {
  std::string address;
  bool operator==(const VirtualNetConfig&) const = default;
};

struct ClientCommonConfig {
  std::string version;  // format version; kept, never interpreted
  AuthClientConfig auth;
  std::string user;
  // Never read from or written to a document: the run-time credential the
  // desktop runtime received, sent at login.
  std::string RuntimeCapability;
  std::string serverAddr;
  std::int64_t serverPort = 0;
  std::string natHoleStunServer;
  std::string dnsServer;
  std::optional<bool> loginFailExit;
  std::vector<std::string> start;
  LogConfig log;
  WebServerConfig webServer;
  ClientTransportConfig transport;
  VirtualNetConfig virtualNet;
  std::map<std::string, bool> featureGates;
  std::int64_t udpPacketSize = 0;
  std::map<std::string, std::string> metadatas;
  std::vector<std::string> includes;

  // Fills every default; fails only when the auth token source cannot be
  // resolved (the fields before auth are then already completed).
  Error Complete();
  // The feature gates this configuration runs with: the process-wide
  // defaults with `featureGates` on top. Fails on an unknown gate or one
  // locked to another value. Anything that asks whether a feature is on
  // asks here, never the process-wide gate.
  Result<featuregate::Gates> FeatureGates() const;
  bool operator==(const ClientCommonConfig&) const = default;
};

// One whole document: the common part flattened at the top level plus the
// proxy and visitor lists.
struct ClientConfig {
  ClientCommonConfig common;
  std::vector<TypedProxyConfig> proxies;
  std::vector<TypedVisitorConfig> visitors;
  bool operator==(const ClientConfig&) const = default;
};

// ---------------------------------------------------------------- JSON

inline auto json_fields(const FileSource*) {
  using namespace orb::json;
  return std::make_tuple(field("path", &FileSource::path));
}
inline auto json_fields(const ValueSource*) {
  using namespace orb::json;
  return std::make_tuple(field("type", &ValueSource::type), field("file", &ValueSource::file, omitempty));
}
inline auto json_fields(const AuthOIDCClientConfig*) {
  using namespace orb::json;
  using T = AuthOIDCClientConfig;
  return std::make_tuple(field("clientID", &T::clientID, omitempty), field("clientSecret", &T::clientSecret, omitempty),
                         field("audience", &T::audience, omitempty), field("scope", &T::scope, omitempty),
                         field("tokenEndpointURL", &T::tokenEndpointURL, omitempty),
                         field("additionalEndpointParams", &T::additionalEndpointParams, omitempty),
                         field("trustedCaFile", &T::trustedCaFile, omitempty),
                         field("insecureSkipVerify", &T::insecureSkipVerify, omitempty),
                         field("proxyURL", &T::proxyURL, omitempty));
}
inline auto json_fields(const AuthClientConfig*) {
  using namespace orb::json;
  using T = AuthClientConfig;
  return std::make_tuple(field("method", &T::method, omitempty), field("additionalScopes", &T::additionalScopes, omitempty),
                         field("token", &T::token, omitempty), field("tokenSource", &T::tokenSource, omitempty),
                         field("oidc", &T::oidc, omitempty));
}
inline auto json_fields(const LogConfig*) {
  using namespace orb::json;
  using T = LogConfig;
  return std::make_tuple(field("to", &T::to, omitempty), field("level", &T::level, omitempty), field("maxDays", &T::maxDays),
                         field("disablePrintColor", &T::disablePrintColor, omitempty));
}
inline auto json_fields(const TLSConfig*) {
  using namespace orb::json;
  using T = TLSConfig;
  return std::make_tuple(field("certFile", &T::certFile, omitempty), field("keyFile", &T::keyFile, omitempty),
                         field("trustedCaFile", &T::trustedCaFile, omitempty),
                         field("serverName", &T::serverName, omitempty));
}
inline auto json_fields(const WebServerConfig*) {
  using namespace orb::json;
  using T = WebServerConfig;
  return std::make_tuple(field("addr", &T::addr, omitempty), field("port", &T::port, omitempty),
                         field("user", &T::user, omitempty), field("password", &T::password, omitempty),
                         field("assetsDir", &T::assetsDir, omitempty), field("pprofEnable", &T::pprofEnable, omitempty),
                         field("tls", &T::tls, omitempty));
}
inline auto json_fields(const QUICOptions*) {
  using namespace orb::json;
  using T = QUICOptions;
  return std::make_tuple(field("keepalivePeriod", &T::keepalivePeriod, omitempty),
                         field("maxIdleTimeout", &T::maxIdleTimeout, omitempty),
                         field("maxIncomingStreams", &T::maxIncomingStreams, omitempty));
}
inline auto json_fields(const TLSClientConfig*) {
  using namespace orb::json;
  using T = TLSClientConfig;
  return std::make_tuple(field("enable", &T::enable, omitempty),
                         field("disableCustomTLSFirstByte", &T::disableCustomTLSFirstByte, omitempty), embed(&T::tls));
}
inline auto json_fields(const ClientTransportConfig*) {
  using namespace orb::json;
  using T = ClientTransportConfig;
  return std::make_tuple(field("protocol", &T::protocol, omitempty),
                         field("dialServerTimeout", &T::dialServerTimeout, omitempty),
                         field("dialServerKeepalive", &T::dialServerKeepalive, omitempty),
                         field("connectServerLocalIP", &T::connectServerLocalIP, omitempty),
                         field("proxyURL", &T::proxyURL, omitempty), field("poolCount", &T::poolCount, omitempty),
                         field("tcpMux", &T::tcpMux, omitempty),
                         field("tcpMuxKeepaliveInterval", &T::tcpMuxKeepaliveInterval, omitempty),
                         field("quic", &T::quic, omitempty), field("heartbeatInterval", &T::heartbeatInterval, omitempty),
                         field("heartbeatTimeout", &T::heartbeatTimeout, omitempty), field("tls", &T::tls, omitempty));
}
inline auto json_fields(const VirtualNetConfig*) {
  using namespace orb::json;
  return std::make_tuple(field("address", &VirtualNetConfig::address, omitempty));
}
inline auto json_fields(const ClientCommonConfig*) {
  using namespace orb::json;
  using T = ClientCommonConfig;
  return std::make_tuple(
      field("version", &T::version), field("auth", &T::auth, omitempty), field("user", &T::user, omitempty),
      field("serverAddr", &T::serverAddr, omitempty), field("serverPort", &T::serverPort, omitempty),
      field("natHoleStunServer", &T::natHoleStunServer, omitempty), field("dnsServer", &T::dnsServer, omitempty),
      field("loginFailExit", &T::loginFailExit, omitempty), field("start", &T::start, omitempty),
      field("log", &T::log, omitempty), field("webServer", &T::webServer, omitempty),
      field("transport", &T::transport, omitempty), field("virtualNet", &T::virtualNet, omitempty),
      field("featureGates", &T::featureGates, omitempty), field("udpPacketSize", &T::udpPacketSize, omitempty),
      field("metadatas", &T::metadatas, omitempty), field("includes", &T::includes, omitempty));
}
inline auto json_fields(const ClientConfig*) {
  using namespace orb::json;
  using T = ClientConfig;
  return std::make_tuple(embed(&T::common), field("proxies", &T::proxies, omitempty),
                         field("visitors", &T::visitors, omitempty));
}

}  // namespace orb::config
