/*
 * Checks decoded client configuration records and reports what is wrong as joined errors and
 * warnings. ValidateAllClientConfig is the entry point: it checks the optional common section,
 * then each proxy, then each visitor, and stops at the first record that fails. The common check
 * gathers every problem it finds, while the proxy and visitor checks return their first failure.
 * Proxy and visitor kinds are told apart by dynamic_cast on the record held in each Typed holder.
 * Annotation keys go through Kubernetes-style qualified-name and RFC 1123 subdomain rules, matched
 * with RE2.
 */
#include "config/validation.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "config/featuregate.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::config {

namespace {

bool contains(const std::vector<std::string>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// An empty string is listed so that leaving the version or the health check type unset passes.
const std::vector<std::string> kProxyProtocolVersions = {"", "v1", "v2"};
const std::vector<std::string> kBandwidthLimitModes = {"client", "server"};
const std::vector<std::string> kHealthCheckTypes = {"", "tcp", "http"};
const std::vector<std::string> kTCPMultiplexers = {"httpconnect"};
const std::vector<std::string> kXTCPVisitorProtocols = {"kcp", "quic"};

constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::size_t kQualifiedNameMaxLength = 63;
constexpr std::size_t kDNS1123SubdomainMaxLength = 253;
constexpr std::int64_t kTotalAnnotationSizeLimit = 256 * 1024;

// Compiled once on first use; static local initialisation is thread-safe in C++11 and later.
const RE2& qualified_name_re() {
  static const RE2 re{std::string(kQualifiedNameFmt)};
  return re;
}
const RE2& dns1123_subdomain_re() {
  static const RE2 re{std::string(kDNS1123SubdomainFmt)};
  return re;
}

std::string qualified_name_format_text() {
  return "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
         "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is '" +
         std::string(kQualifiedNameFmt) + "')";
}
std::string subdomain_format_text() {
  return "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
         "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is '" +
         std::string(kDNS1123SubdomainFmt) + "')";
}

}  // namespace

// The same tables are printed in the error messages through %v, so adding a value here also
// changes the wording shown to users.
const std::vector<std::string>& SupportedTransportProtocols() {
  static const std::vector<std::string> v = {"tcp", "kcp", "quic", "websocket", "wss"};
  return v;
}
const std::vector<std::string>& SupportedAuthMethods() {
  static const std::vector<std::string> v = {"token", "oidc"};
  return v;
}
const std::vector<std::string>& SupportedAuthAdditionalScopes() {
  static const std::vector<std::string> v = {"HeartBeats", "NewWorkConns"};
  return v;
}
const std::vector<std::string>& SupportedLogLevels() {
  static const std::vector<std::string> v = {"trace", "debug", "info", "warn", "error"};
  return v;
}

// Dropping null errors lets callers pass any check's result without testing it first.
void AppendError(std::vector<Error>& errs, const Error& err) {
  if (err) errs.push_back(err);
}

Error ValidatePort(std::int64_t port, std::string_view fieldPath) {
  // Both ends are inclusive, so 0 is accepted.
  if (port >= 0 && port <= 65535) return {};
  return errorf("%s: port number %d must be in the range 0..65535", fieldPath, port);
}

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back("must be no more than 253 characters");
  // FullMatch anchors the pattern to the whole value. Length and format are checked separately, so
  // one value can produce two messages.
  if (!RE2::FullMatch(value, dns1123_subdomain_re())) errs.push_back(subdomain_format_text());
  return errs;
}

// Splits on every '/'. One part is the name, two parts are prefix and name, and more parts give a
// single error straight away. Example: "example.com/MyName" checks "example.com" as a subdomain
// and "MyName" as a name, while "a/b/c" is rejected at once.
std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = value.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(value.substr(start));
      break;
    }
    parts.push_back(value.substr(start, pos - start));
    start = pos + 1;
  }
  std::string_view name;
  if (parts.size() == 1) {
    name = parts[0];
  } else if (parts.size() == 2) {
    std::string_view prefix = parts[0];
    name = parts[1];
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (auto& m : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  } else {
    errs.push_back("a qualified name " + qualified_name_format_text() +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  // An empty name also fails the regex, which needs at least one character, so it is reported
  // twice.
  if (name.empty()) errs.push_back("name part must be non-empty");
  else if (name.size() > kQualifiedNameMaxLength) errs.push_back("name part must be no more than 63 characters");
  if (!RE2::FullMatch(name, qualified_name_re())) errs.push_back("name part " + qualified_name_format_text());
  return errs;
}

Error ValidateAnnotationsSize(const std::map<std::string, std::string>& annotations) {
  std::int64_t total = 0;
  // Counts the bytes of keys and values together against the limit of 262144.
  for (const auto& [k, v] : annotations) total += static_cast<std::int64_t>(k.size() + v.size());
  if (total > kTotalAnnotationSizeLimit)
    return errorf("annotations size %d is larger than limit %d", total, kTotalAnnotationSizeLimit);
  return {};
}

Error ValidateAnnotations(const std::map<std::string, std::string>& annotations) {
  if (annotations.empty()) return {};
  std::vector<Error> errs;
  for (const auto& [k, v] : annotations) {
    // Keys are lower-cased before checking, so an upper-case prefix such as "Example.com/x" passes
    // the lower-case subdomain rule. Values are checked only through the total size.
    for (const auto& msg : IsQualifiedName(to_lower(k)))
      AppendError(errs, errorf("annotation key %s is invalid: %s", k, msg));
  }
  AppendError(errs, ValidateAnnotationsSize(annotations));
  return join(std::move(errs));
}

// Only the plugin kinds listed here have a required field; an empty holder or any other kind
// passes.
Error ValidateClientPluginOptions(const TypedClientPluginOptions& options) {
  if (!options) return {};
  if (auto* o = options.As<HTTP2HTTPSPluginOptions>()) {
    if (o->localAddr.empty()) return make_error("localAddr is required");
  } else if (auto* o = options.As<HTTPS2HTTPPluginOptions>()) {
    if (o->localAddr.empty()) return make_error("localAddr is required");
  } else if (auto* o = options.As<HTTPS2HTTPSPluginOptions>()) {
    if (o->localAddr.empty()) return make_error("localAddr is required");
  } else if (auto* o = options.As<TLS2RawPluginOptions>()) {
    if (o->localAddr.empty()) return make_error("localAddr is required");
  } else if (auto* o = options.As<StaticFilePluginOptions>()) {
    if (o->localPath.empty()) return make_error("localPath is required");
  } else if (auto* o = options.As<UnixDomainSocketPluginOptions>()) {
    if (o->unixPath.empty()) return make_error("unixPath is required");
  }
  return {};
}

std::pair<Warning, Error> ValidateClientCommonConfig(const ClientCommonConfig& c) {
  // This configuration's own gates: another node's settings must not
  // decide what this one may use.
  auto gates = c.FeatureGates();
  // A gate parse failure returns at once with no warnings, before any other field is looked at.
  if (!gates) return {Warning{}, gates.error()};
  if (!c.virtualNet.address.empty() && !gates->Enabled(featuregate::VirtualNet))
    return {Warning{}, make_error("VirtualNet feature is not enabled; enable it by setting the appropriate feature "
                                  "gate flag")};

  std::vector<Error> errs;
  std::vector<Error> warnings;

  if (!contains(SupportedAuthMethods(), c.auth.method))
    AppendError(errs, errorf("invalid auth method, optional values are %v", SupportedAuthMethods()));
  for (const auto& scope : c.auth.additionalScopes) {
    // Stops at the first unknown scope, so the error is added once however many scopes are wrong.
    if (!contains(SupportedAuthAdditionalScopes(), scope)) {
      AppendError(errs,
                  errorf("invalid auth additional scopes, optional values are %v", SupportedAuthAdditionalScopes()));
      break;
    }
  }
  if (!c.auth.token.empty() && c.auth.tokenSource)
    AppendError(errs, make_error("cannot specify both auth.token and auth.tokenSource"));
  if (c.auth.tokenSource) {
    if (auto e = c.auth.tokenSource->Validate()) AppendError(errs, errorf("invalid auth.tokenSource: %v", e));
  }

  if (!contains(SupportedLogLevels(), c.log.level))
    AppendError(errs, errorf("invalid log level, optional values are %v", SupportedLogLevels()));

  // admin web server
  {
    Error web;
    // Only the first web server problem is reported; the port is checked only when the TLS files
    // are in order.
    if (c.webServer.tls && c.webServer.tls->certFile.empty())
      web = make_error("tls.certFile must be specified when tls is enabled");
    else if (c.webServer.tls && c.webServer.tls->keyFile.empty())
      web = make_error("tls.keyFile must be specified when tls is enabled");
    else
      web = ValidatePort(c.webServer.port, "webServer.port");
    AppendError(errs, web);
  }

  const auto& t = c.transport;
  // A zero or negative value on either side skips the comparison. With timeout 30 and interval 60
  // this is an error, while timeout 0 with interval 60 passes.
  if (t.heartbeatTimeout > 0 && t.heartbeatInterval > 0 && t.heartbeatTimeout < t.heartbeatInterval)
    AppendError(errs, make_error("invalid transport.heartbeatTimeout, heartbeat timeout should not less than "
                                 "heartbeat interval"));

  // An unset enable counts as false, so TLS files set without enabling TLS only raise warnings.
  if (!t.tls.enable.value_or(false)) {
    if (!t.tls.tls.certFile.empty())
      warnings.push_back(errorf("%s is invalid when transport.tls.enable is false", "transport.tls.certFile"));
    if (!t.tls.tls.keyFile.empty())
      warnings.push_back(errorf("%s is invalid when transport.tls.enable is false", "transport.tls.keyFile"));
    if (!t.tls.tls.trustedCaFile.empty())
      warnings.push_back(errorf("%s is invalid when transport.tls.enable is false", "transport.tls.trustedCaFile"));
  }

  if (!contains(SupportedTransportProtocols(), t.protocol))
    AppendError(errs, errorf("invalid transport.protocol, optional values are %v", SupportedTransportProtocols()));

  for (const auto& f : c.includes) {
    std::error_code ec;
    // Only the directory of each include is checked. "conf/a.toml" checks "conf", and "a.toml" has
    // an empty parent that becomes ".", resolved against the working directory.
    auto dir = std::filesystem::path(f).parent_path();
    if (dir.empty()) dir = ".";
    auto abs = std::filesystem::absolute(dir, ec);
    if (ec) {
      AppendError(errs, errorf("include: parse directory of %s failed: %v", f, make_error(ec.message())));
      continue;
    }
    // When exists itself fails, it returns false with `ec` set, and that case is reported as a
    // missing directory too.
    if (!std::filesystem::exists(abs, ec)) AppendError(errs, errorf("include: directory of %s not exist", f));
  }

  return {join(std::move(warnings)), join(std::move(errs))};
}

// Returns the first failure only, in the order of the checks below.
Error ValidateProxyConfigurerForClient(const ProxyConfigurer& p) {
  const auto& b = p.GetBaseConfig();
  if (b.name.empty()) return make_error("name should not be empty");
  if (auto e = ValidateAnnotations(b.annotations)) return e;
  if (!contains(kProxyProtocolVersions, b.transport.proxyProtocolVersion))
    return errorf("not support proxy protocol version: %s", b.transport.proxyProtocolVersion);
  if (!contains(kBandwidthLimitModes, b.transport.bandwidthLimitMode))
    return make_error("bandwidth limit mode should be client or server");
  // The local port is only checked when no plugin serves the backend; the plugin options are only
  // checked when a plugin type is set.
  if (b.backend.plugin.type.empty()) {
    if (auto e = ValidatePort(b.backend.localPort, "localPort")) return errorf("localPort: %v", e);
  }
  if (!contains(kHealthCheckTypes, b.healthCheck.type))
    return errorf("not support health check type: %s", b.healthCheck.type);
  if (b.healthCheck.type == "http" && b.healthCheck.path.empty())
    return make_error("health check path should not be empty");
  if (!b.backend.plugin.type.empty()) {
    if (auto e = ValidateClientPluginOptions(b.backend.plugin)) return errorf("plugin %s: %v", b.backend.plugin.type, e);
  }

  auto domains_set = [](const DomainConfig& d) { return !d.subdomain.empty() || !d.customDomains.empty(); };
  // HTTP, HTTPS and TCP multiplexer proxies need a subdomain or at least one custom domain. The
  // listed plain kinds need nothing more, and anything else is an unknown type.
  if (auto* h = dynamic_cast<const HTTPProxyConfig*>(&p)) {
    if (!domains_set(h->domain)) return make_error("subdomain and custom domains should not be both empty");
    return {};
  }
  if (auto* h = dynamic_cast<const HTTPSProxyConfig*>(&p)) {
    if (!domains_set(h->domain)) return make_error("subdomain and custom domains should not be both empty");
    return {};
  }
  if (auto* m = dynamic_cast<const TCPMuxProxyConfig*>(&p)) {
    if (!domains_set(m->domain)) return make_error("subdomain and custom domains should not be both empty");
    if (!contains(kTCPMultiplexers, m->multiplexer)) return errorf("not support multiplexer: %s", m->multiplexer);
    return {};
  }
  if (dynamic_cast<const TCPProxyConfig*>(&p) || dynamic_cast<const UDPProxyConfig*>(&p) ||
      dynamic_cast<const STCPProxyConfig*>(&p) || dynamic_cast<const XTCPProxyConfig*>(&p) ||
      dynamic_cast<const SUDPProxyConfig*>(&p))
    return {};
  return make_error("unknown proxy config type");
}

Error ValidateVisitorConfigurer(const VisitorConfigurer& v) {
  const auto& b = v.GetBaseConfig();
  if (b.name.empty()) return make_error("name is required");
  if (b.serverName.empty()) return make_error("server name is required");
  // Only zero counts as missing here; other port values are not range-checked.
  if (b.bindPort == 0) return make_error("bind port is required");
  if (dynamic_cast<const STCPVisitorConfig*>(&v) || dynamic_cast<const SUDPVisitorConfig*>(&v)) return {};
  if (auto* x = dynamic_cast<const XTCPVisitorConfig*>(&v)) {
    // An empty protocol is rejected as well.
    if (!contains(kXTCPVisitorProtocols, x->protocol)) return make_error("protocol should be kcp or quic");
    return {};
  }
  return make_error("unknown visitor config type");
}

std::pair<Warning, Error> ValidateAllClientConfig(const ClientCommonConfig* common,
                                                  const std::vector<TypedProxyConfig>& proxies,
                                                  const std::vector<TypedVisitorConfig>& visitors) {
  Warning warning;
  // A null common section skips its check. The warnings it produced are kept in every return
  // below, even when a proxy or visitor fails later.
  if (common) {
    auto [w, e] = ValidateClientCommonConfig(*common);
    warning = w;
    if (e) return {warning, e};
  }
  for (const auto& p : proxies) {
    // An empty holder comes from a null JSON entry whose kind did not require a type. It is caught
    // here before the record is dereferenced.
    if (!p.record) return {warning, make_error("proxy: type is required")};
    if (auto e = ValidateProxyConfigurerForClient(*p.record))
      return {warning, errorf("proxy %s: %v", p.GetBaseConfig().name, e)};
  }
  for (const auto& v : visitors) {
    if (!v.record) return {warning, make_error("visitor: type is required")};
    if (auto e = ValidateVisitorConfigurer(*v.record))
      return {warning, errorf("visitor %s: %v", v.GetBaseConfig().name, e)};
  }
  return {warning, Error{}};
}

}  // namespace orb::config
