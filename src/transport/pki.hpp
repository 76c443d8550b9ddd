// A small certificate authority: a CA key and certificate, and server
// certificates it signs for given DNS names and IP addresses. Used for the
// local configuration service and for TLS tests on loopback.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace orb::transport::pki {

enum class KeyType { EcP256, Rsa2048 };

// A certificate with its private key, both PEM text.
struct Credential {
  std::string cert_pem;
  std::string key_pem;
};

struct CaOptions {
  std::string common_name = "Orbelund Local CA";
  KeyType key_type = KeyType::EcP256;
  std::chrono::hours validity{24 * 365};
};

struct ServerOptions {
  std::string common_name;               // defaults to the first DNS name or IP
  std::vector<std::string> dns_names;    // subjectAltName DNS entries
  std::vector<std::string> ip_addresses; // subjectAltName IP entries (v4 or v6)
  KeyType key_type = KeyType::EcP256;
  std::chrono::hours validity{24 * 90};
  // Also usable as a TLS client certificate.
  bool client_auth = false;
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign).
Result<Credential> generate_ca(const CaOptions& opts = {});

// A server certificate (serverAuth) signed by `ca`. At least one DNS name or
// IP address is required; a malformed IP address is an error.
Result<Credential> issue_server(const Credential& ca, const ServerOptions& opts);

// Writes the certificate (mode 0644) and key (mode 0600); missing parent
// directories are created with mode 0700. Files are replaced atomically.
Error write_pem(const Credential& cred, const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

// Reads both files back and checks that the key belongs to the certificate.
Result<Credential> load_pem(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace orb::transport::pki
