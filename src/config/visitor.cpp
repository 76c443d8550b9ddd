/*
 * Completes visitor records after parsing by filling defaults and adding user prefixes, and builds
 * an empty record of a given kind from its type string. The XTCP completion runs the shared base
 * step first, then fills in its own defaults.
 */
#include "config/visitor.hpp"

#include "config/client.hpp"
#include "config/typed.hpp"
#include "core/format.hpp"

namespace orb::config {

void VisitorBaseConfig::Complete(const ClientCommonConfig& common) {
  bindAddr = EmptyOr(bindAddr, "127.0.0.1");
  // No user means an empty prefix, which leaves the names unchanged.
  std::string prefix = common.user.empty() ? std::string() : common.user + ".";
  // Empty names stay empty so that validation still reports them.
  if (!name.empty()) name = prefix + name;
  if (serverName.empty()) return;
  // A set serverUser replaces the caller's prefix: serverUser "s" with serverName "web" gives
  // "s.web", while user "u" alone gives "u.web".
  if (!serverUser.empty()) serverName = serverUser + "." + serverName;
  else serverName = prefix + serverName;
}

void XTCPVisitorConfig::Complete(const ClientCommonConfig& common) {
  VisitorBaseConfig::Complete(common);
  protocol = EmptyOr(protocol, "quic");
  maxRetriesAnHour = EmptyOr<std::int64_t>(maxRetriesAnHour, 8);
  minRetryInterval = EmptyOr<std::int64_t>(minRetryInterval, 90);
  fallbackTimeoutMs = EmptyOr<std::int64_t>(fallbackTimeoutMs, 1000);
  if (!fallbackTo.empty() && !common.user.empty()) fallbackTo = common.user + "." + fallbackTo;
}

namespace {
template <class T>
std::unique_ptr<VisitorConfigurer> make_visitor(std::string_view type) {
  auto p = std::make_unique<T>();
  p->type = std::string(type);
  return p;
}
}  // namespace

// Any other string, the empty one included, yields null.
std::unique_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type) {
  if (type == VisitorTypeSTCP) return make_visitor<STCPVisitorConfig>(type);
  if (type == VisitorTypeXTCP) return make_visitor<XTCPVisitorConfig>(type);
  if (type == VisitorTypeSUDP) return make_visitor<SUDPVisitorConfig>(type);
  return nullptr;
}


}  // namespace orb::config
