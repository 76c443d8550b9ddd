// Checks of completed configuration records. Checks never change records.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/client.hpp"
#include "core/error.hpp"

namespace orb::config {

// A validation warning: an error-like text that never fails validation.
// Empty means no warning.
using Warning = Error;

// Allowed-value tables, in their documented order.
const std::vector<std::string>& SupportedTransportProtocols();
const std::vector<std::string>& SupportedAuthMethods();
const std::vector<std::string>& SupportedAuthAdditionalScopes();
const std::vector<std::string>& SupportedLogLevels();

// Adds `err` to a collection of independent failures, skipping empty ones.
void AppendError(std::vector<Error>& errs, const Error& err);

Error ValidatePort(std::int64_t port, std::string_view fieldPath);
Error ValidateAnnotations(const std::map<std::string, std::string>& annotations);
Error ValidateAnnotationsSize(const std::map<std::string, std::string>& annotations);
Error ValidateClientPluginOptions(const TypedClientPluginOptions& options);

// Qualified-name rules: the reasons a name fails (empty when it passes).
std::vector<std::string> IsQualifiedName(std::string_view value);
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);

std::pair<Warning, Error> ValidateClientCommonConfig(const ClientCommonConfig& c);
Error ValidateProxyConfigurerForClient(const ProxyConfigurer& p);
Error ValidateVisitorConfigurer(const VisitorConfigurer& v);
// `common` may be null (only the lists are checked then).
std::pair<Warning, Error> ValidateAllClientConfig(const ClientCommonConfig* common,
                                                  const std::vector<TypedProxyConfig>& proxies,
                                                  const std::vector<TypedVisitorConfig>& visitors);

}  // namespace orb::config
