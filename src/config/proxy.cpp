/*
 * Completes proxy records and converts them to and from the NewProxy registration message. Each
 * kind's MarshalToMsg and UnmarshalFromMsg first run the shared base part and then copy the kind's
 * own fields. The three secret kinds share two helpers. Fields with no counterpart in the message,
 * such as localIP, the plugin, the health check and proxyProtocolVersion, are neither sent nor
 * restored. NewProxyConfigurerByType builds an empty record for a kind name.
 */
#include "config/proxy.hpp"

#include "config/typed.hpp"
#include "core/format.hpp"

namespace orb::config {

// With prefix "user", the name "web" becomes "user.web". An empty prefix leaves the name
// unchanged, and a second call gives "user.user.web".
void ProxyBaseConfig::Complete(const std::string& namePrefix) {
  // An empty name stays empty so that validation still reports it; with a
  // prefix it would otherwise become "user." and pass as a real name.
  if (!namePrefix.empty() && !name.empty()) name = namePrefix + "." + name;
  // Loopback and client-side limiting are the defaults for fields left empty. Values already set
  // are kept.
  backend.localIP = EmptyOr(backend.localIP, "127.0.0.1");
  transport.bandwidthLimitMode = EmptyOr(transport.bandwidthLimitMode, "client");
  backend.plugin.Complete();
}

// Of the backend, only localPort is sent. bandwidthLimit travels in its String form and is parsed
// back by UnmarshalFromMsg.
void ProxyBaseConfig::MarshalToMsg(msg::NewProxy& m) const {
  m.proxy_name = name;
  m.proxy_type = type;
  m.use_encryption = transport.useEncryption;
  m.use_compression = transport.useCompression;
  m.bandwidth_limit = transport.bandwidthLimit.String();
  // The server assumes client-side limiting unless told otherwise.
  if (transport.bandwidthLimitMode != "client") m.bandwidth_limit_mode = transport.bandwidthLimitMode;
  m.group = loadBalancer.group;
  m.group_key = loadBalancer.groupKey;
  m.metas = metadatas;
  m.annotations = annotations;
  m.local_port = backend.localPort;
}

// Mirrors MarshalToMsg. An empty mode becomes "client", so a "client" mode, which was never sent,
// survives the round trip. A limit that fails to parse becomes the default quantity instead of
// raising an error.
void ProxyBaseConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  name = m.proxy_name;
  type = m.proxy_type;
  transport.useEncryption = m.use_encryption;
  transport.useCompression = m.use_compression;
  if (auto q = BandwidthQuantity::Parse(m.bandwidth_limit)) transport.bandwidthLimit = std::move(*q);
  else transport.bandwidthLimit = BandwidthQuantity();
  transport.bandwidthLimitMode = m.bandwidth_limit_mode.empty() ? std::string("client") : m.bandwidth_limit_mode;
  loadBalancer.group = m.group;
  loadBalancer.groupKey = m.group_key;
  metadatas = m.metas;
  annotations = m.annotations;
  backend.localPort = m.local_port;
}

// remotePort is the only field TCP adds to the shared part. UDP does the same.
void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.remote_port = remotePort;
}
void TCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  remotePort = m.remote_port;
}

void UDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.remote_port = remotePort;
}
void UDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  remotePort = m.remote_port;
}

// Of the header operations, only the set maps are sent, as headers and response_headers.
void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.custom_domains = domain.customDomains;
  m.subdomain = domain.subdomain;
  m.locations = locations;
  m.host_header_rewrite = hostHeaderRewrite;
  m.http_user = httpUser;
  m.http_pwd = httpPassword;
  m.headers = requestHeaders.set;
  m.response_headers = responseHeaders.set;
  m.route_by_http_user = routeByHTTPUser;
}
// Overwrites every HTTP field from the message, replacing whatever the record held before.
void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  domain.customDomains = m.custom_domains;
  domain.subdomain = m.subdomain;
  locations = m.locations;
  hostHeaderRewrite = m.host_header_rewrite;
  httpUser = m.http_user;
  httpPassword = m.http_pwd;
  requestHeaders.set = m.headers;
  responseHeaders.set = m.response_headers;
  routeByHTTPUser = m.route_by_http_user;
}

void HTTPSProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.custom_domains = domain.customDomains;
  m.subdomain = domain.subdomain;
}
void HTTPSProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  domain.customDomains = m.custom_domains;
  domain.subdomain = m.subdomain;
}

// TCP multiplexing sends the domains, the multiplexer and the HTTP user fields, but not locations
// or header rules.
void TCPMuxProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  m.custom_domains = domain.customDomains;
  m.subdomain = domain.subdomain;
  m.multiplexer = multiplexer;
  m.http_user = httpUser;
  m.http_pwd = httpPassword;
  m.route_by_http_user = routeByHTTPUser;
}
void TCPMuxProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  domain.customDomains = m.custom_domains;
  domain.subdomain = m.subdomain;
  multiplexer = m.multiplexer;
  httpUser = m.http_user;
  httpPassword = m.http_pwd;
  routeByHTTPUser = m.route_by_http_user;
}

namespace {
// The secret kinds (stcp, xtcp, sudp) carry the same two fields.
template <class T>
void marshal_secret(const T& c, msg::NewProxy& m) {
  // Works for any record that has secretKey and allowUsers. XTCP's natTraversal is not carried.
  m.sk = c.secretKey;
  m.allow_users = c.allowUsers;
}
template <class T>
void unmarshal_secret(T& c, const msg::NewProxy& m) {
  c.secretKey = m.sk;
  c.allowUsers = m.allow_users;
}
}  // namespace

// STCP, XTCP and SUDP differ here only in the type string that the base part sends.
void STCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  marshal_secret(*this, m);
}
void STCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  unmarshal_secret(*this, m);
}

void XTCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  marshal_secret(*this, m);
}
void XTCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  unmarshal_secret(*this, m);
}

void SUDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  ProxyBaseConfig::MarshalToMsg(m);
  marshal_secret(*this, m);
}
void SUDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  ProxyBaseConfig::UnmarshalFromMsg(m);
  unmarshal_secret(*this, m);
}

namespace {
// Each record starts zeroed with only type set, ready for completion or decoding.
template <class T>
std::unique_ptr<ProxyConfigurer> make_proxy(std::string_view type) {
  auto p = std::make_unique<T>();
  p->type = std::string(type);
  return p;
}
}  // namespace

// Matching is exact and case-sensitive, so "TCP" or an unknown name gives null, and callers must
// check for it.
std::unique_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type) {
  if (type == ProxyTypeTCP) return make_proxy<TCPProxyConfig>(type);
  if (type == ProxyTypeUDP) return make_proxy<UDPProxyConfig>(type);
  if (type == ProxyTypeHTTP) return make_proxy<HTTPProxyConfig>(type);
  if (type == ProxyTypeHTTPS) return make_proxy<HTTPSProxyConfig>(type);
  if (type == ProxyTypeTCPMUX) return make_proxy<TCPMuxProxyConfig>(type);
  if (type == ProxyTypeSTCP) return make_proxy<STCPProxyConfig>(type);
  if (type == ProxyTypeXTCP) return make_proxy<XTCPProxyConfig>(type);
  if (type == ProxyTypeSUDP) return make_proxy<SUDPProxyConfig>(type);
  return nullptr;
}


}  // namespace orb::config
