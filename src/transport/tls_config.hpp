// TLS configurations for client and server sides, from PEM files, and the
// throw-away self-signed certificate a server uses when it has none.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/error.hpp"

typedef struct ssl_st SSL;

namespace orb::transport {

// The TLS 1.3 suites a client offers, in its order of preference: OpenSSL
// lists AES-256 first; AES-128-GCM is as standard, costs a good tenth less
// per byte, and is what servers that order by their own preference on AES
// hardware pick anyway. All three are offered.
inline constexpr const char* kClientCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  // Client side: the name the server's certificate must match (a host name
  // or an IP address); also sent as SNI when it is a host name.
  std::string server_name;
  // The files the configuration was built from, for transports that build
  // their own TLS stack by the same rules (QUIC).
  std::string cert_file, key_file, ca_file;

  // Per-connection settings for a new client session: server name
  // indication and the certificate name check. Error when no server name
  // is set, since any trusted certificate would then pass.
  Error Apply(SSL* ssl) const;
};

// Peer verification is always on. With a CA file the server must chain to
// exactly the certificates in it (a file without any gives a config that
// trusts nothing); without one, to the system's trust store. Cert and key
// are presented only when both are named.
Result<TLSConfig> NewClientTLSConfig(const std::string& cert_file, const std::string& key_file,
                                     const std::string& ca_file, const std::string& server_name);

// Presents the given pair, or a freshly generated self-signed one when
// either file is missing. With a CA file every client must present a
// certificate that chains to it.
Result<TLSConfig> NewServerTLSConfig(const std::string& cert_file, const std::string& key_file,
                                     const std::string& ca_file);

// A new RSA-2048 key (PKCS #1 PEM) and a self-signed certificate for it
// (PEM): empty subject, random 128-bit serial, valid from an hour ago for
// 3650 days.
struct PemKeyPair {
  std::string key_pem;
  std::string cert_pem;
};
Result<PemKeyPair> NewRandomKeyPair();

}  // namespace orb::transport
