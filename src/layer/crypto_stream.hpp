// The encryption layer: AES-128-CFB over a byte stream, keyed by the shared
// token, with one random IV per direction sent in front of the cipher stream.
// There is no framing and no authentication tag: a wrong key yields garbage,
// not an error, so this layer hides traffic but does not prove the peer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::layer {

inline constexpr std::size_t kCipherIVLen = 16;

// The key-derivation salt shared by both peers. Process-wide: set it once at
// start, before any encrypted stream exists. Defaults to "zqv".
void SetEncryptionSalt(std::string salt);
std::string EncryptionSalt();

// PBKDF2-HMAC-SHA1(key material, salt, 64 iterations) -> 16-byte AES key.
std::array<std::uint8_t, 16> DeriveCipherKey(std::string_view key_material);

// Encryption layer over a stream. The writer sends its IV with the first
// write; the reader expects the peer's IV as the first 16 bytes. Fails only
// when the random source fails. Close closes `inner` (once).
Result<StreamPtr> NewCryptoReadWriter(StreamPtr inner, std::string_view key);

// One-shot form for single datagrams: IV (16 bytes) + cipher text.
Result<std::string> EncryptBytes(std::string_view data, std::string_view key);
// "ciphertext too short" for inputs shorter than an IV.
Result<std::string> DecryptBytes(std::string_view data, std::string_view key);

}  // namespace orb::layer
