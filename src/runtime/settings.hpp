// Where the desktop finds its configuration service.
//
// The endpoint is a build setting (ORB_BOOTSTRAP_ENDPOINT in CMake). A user can
// point the program elsewhere without rebuilding, key by key, the
// environment winning over the file:
//   ORBELUND_CONFIG_URL / config_url   the service's https URL
//   ORBELUND_CONFIG_CA  / config_ca    a PEM file of extra CAs trusted for it
// The file is $XDG_CONFIG_HOME/orbelund/settings.toml (else
// ~/.config/orbelund/settings.toml); a relative config_ca there is taken
// from the file's folder. An empty environment variable counts as unset. A
// bad value is an error naming where it came from, never a quiet fallback
// to the built-in endpoint. Certificate checks always stay on.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace orb::runtime {

inline constexpr const char* kConfigUrlEnv = "ORBELUND_CONFIG_URL";
inline constexpr const char* kConfigCaEnv = "ORBELUND_CONFIG_CA";

struct EndpointSettings {
  std::string url;      // validated https endpoint
  std::string ca_file;  // absolute path of a PEM file, or empty
};

// The built-in endpoint.
const char* defaultBootstrapEndpoint();

// The settings file's path from XDG_CONFIG_HOME / HOME ("" when neither is set).
std::string settingsFilePath(const std::map<std::string, std::string>& env);

// Resolves the endpoint from `env` (the process environment by default) and
// the settings file (its absence is fine).
Result<EndpointSettings> ResolveEndpoint(std::optional<std::map<std::string, std::string>> env = std::nullopt);

}  // namespace orb::runtime
