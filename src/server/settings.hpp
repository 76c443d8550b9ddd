// The settings of orbelund-serverd, read from one TOML file.
//
// Keys are documented field by field in docs/serverd.md; unknown keys are
// refused so that a typo never silently leaves a default in force. Relative
// paths are taken from the directory of the settings file. Parsing is pure;
// secrets and certificates the settings refer to are read (or made) by
// PrepareSecrets in secrets.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "server/capability.hpp"

namespace orb::server {

// An inclusive range of ports.
struct PortRange {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  bool operator==(const PortRange&) const = default;
};

// "6000-6100" or "6022"; error otherwise (ports 1..65535, from <= to).
Result<PortRange> ParsePortRange(std::string_view text);

struct TLSSettings {
  std::string certFile, keyFile;  // both or neither; neither: made in stateDir
  std::string trustedCaFile;      // when set, clients must present a certificate from it
  // Names and addresses written into a certificate made in stateDir.
  std::vector<std::string> serverNames{"localhost", "127.0.0.1", "::1"};
};

struct TransportSettings {
  bool tcpMux = true;
  std::int64_t heartbeatTimeout = 90;  // seconds; 0 turns the check off
  // Most bytes a yamux stream may have in flight towards us; the client
  // grants the same, so a tunnel moves data alike both ways.
  std::int64_t tcpMuxMaxStreamWindow = 6 * 1024 * 1024;
  std::uint16_t kcpBindPort = 0;       // UDP; 0 = off
  std::uint16_t quicBindPort = 0;      // UDP; 0 = off
  std::uint16_t websocketBindPort = 0; // TCP; 0 = off
  std::uint16_t wssBindPort = 0;       // TCP; 0 = off
  TLSSettings tls;
};

struct AuthSettings {
  std::string token;      // literal token, or
  std::string tokenFile;  // a file holding it (made with a random token when missing)
  std::vector<std::string> additionalScopes;  // "HeartBeats", "NewWorkConns"
  std::int64_t maxClockSkewSeconds = 900;
};

struct CredentialSettings {
  std::string mode = "none";  // "none", "hmac", "ed25519"
  std::string keyFile;        // hmac: the shared key file (hexadecimal)
  std::string publicKeyFile;  // ed25519: the service's public key (PEM)
};

struct LogSettings {
  log::Level level = log::Level::Info;
  std::string to = "console";
  int maxDays = 3;
  bool disableColor = false;
};

struct ServerSettings {
  std::string bindAddr = "0.0.0.0";
  std::uint16_t bindPort = 7000;
  std::string proxyBindAddr = "0.0.0.0";
  std::string stateDir = "state";
  std::vector<PortRange> allowPorts;  // empty: 1024-65535
  std::int64_t maxPoolCount = 5;
  std::int64_t userConnTimeout = 10;  // seconds to wait for a work connection
  // Shared ports for the http, https and tcpmux routers; 0 = off.
  std::uint16_t vhostHTTPPort = 0;
  std::uint16_t vhostHTTPSPort = 0;
  std::uint16_t tcpmuxHTTPConnectPort = 0;
  std::string subDomainHost;
  TransportSettings transport;
  AuthSettings auth;
  CredentialSettings credential;
  LogSettings log;

  bool scope_enabled(std::string_view scope) const;
  // The allowed ranges, with the default applied.
  std::vector<PortRange> allowed_ports() const;
};

// Parses settings; `base_dir` anchors relative paths. Errors name the key.
Result<ServerSettings> ParseSettings(std::string_view text, const std::filesystem::path& base_dir = {},
                                     std::string_view source = "settings");
Result<ServerSettings> LoadSettings(const std::filesystem::path& file);

}  // namespace orb::server
