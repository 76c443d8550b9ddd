// Run-time credentials: short-lived texts the configuration service mints
// for an account and tunnel servers check at login.
//
// Two forms, told apart by their first field:
//   cap1.<account hex>.<expiry>.<HMAC-SHA256 hex>    shared key; the MAC is
//                                                    over "cap1.<account hex>.<expiry>"
//   cap2.<account hex>.<expiry>.<Ed25519 sig hex>    the service signs
//                                                    "cap2.<account hex>.<expiry>";
//                                                    servers hold only the public key
// <expiry> is Unix seconds; a credential is valid strictly before it.
// A tunnel server that holds the shared key could also mint credentials;
// with the public-key form it can only check them.
//
// Everything here is pure and thread-safe; this part of the server module
// needs only core and OpenSSL, so the configuration service links it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orb::server {

// Which form a server accepts or a service mints.
enum class CapabilityKind { Hmac, Ed25519 };

// Shared-key form; `key` is the raw key bytes.
std::string MintHmacCapability(std::string_view key, std::string_view account, std::int64_t expires_at);
// Returns the account. Errors: "runtime credential is malformed",
// "runtime credential is not valid", "runtime credential has expired".
Result<std::string> CheckHmacCapability(std::string_view key, std::string_view capability,
                                        std::chrono::system_clock::time_point now);

// Public-key form; keys are PEM texts (PKCS #8 private, SubjectPublicKeyInfo public).
Result<std::string> MintSignedCapability(std::string_view private_key_pem, std::string_view account,
                                         std::int64_t expires_at);
Result<std::string> CheckSignedCapability(std::string_view public_key_pem, std::string_view capability,
                                          std::chrono::system_clock::time_point now);

// A new Ed25519 key pair as PEM texts.
struct SigningKeyPair {
  std::string private_pem;
  std::string public_pem;
};
Result<SigningKeyPair> GenerateSigningKey();
// The public key of a private key (PEM in, PEM out).
Result<std::string> SigningPublicKey(std::string_view private_key_pem);

// Reads a private signing key; with `create`, a missing file is made (mode
// 0600) and its public key written beside it as "<file>.pub" (mode 0644),
// for the tunnel servers.
Result<std::string> LoadSigningKey(const std::filesystem::path& file, bool create);

// Lower-case hexadecimal of bytes, and back (nothing for odd or non-hex text).
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

}  // namespace orb::server
