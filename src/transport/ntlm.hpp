// NTLM messages for proxy authentication: negotiate, challenge and an
// NTLMv2 authenticate message. No signing or sealing is negotiated (a proxy
// only checks who we are), so no session key is sent.
//
// Wire layout (all integers little-endian; a "buffer" is len16 maxlen16
// offset32 pointing into the payload that follows the fixed part):
//   every message   "NTLMSSP\0" type32
//   negotiate (1)   flags32 domain-buffer workstation-buffer | OEM domain
//   challenge (2)   target-name-buffer flags32 server-challenge[8]
//                   reserved[8] target-info-buffer [version[8]] | payload
//   authenticate(3) lm-buffer nt-buffer domain-buffer user-buffer
//                   workstation-buffer session-key-buffer flags32 | payload
//                   (names in UTF-16LE)
// NTLMv2 (password hash NT = MD4(UTF-16LE password)):
//   key      = HMAC-MD5(NT, UTF-16LE(upper(user) + domain))
//   blob     = 01 01 00*6 time64 client-challenge[8] 00*4 target-info 00*4
//   proof    = HMAC-MD5(key, server-challenge + blob)
//   nt-resp  = proof + blob
//   lm-resp  = HMAC-MD5(key, server-challenge + client-challenge)
//              + client-challenge  (24 zero bytes when the target info
//              carries a time stamp)
// MD4 comes from OpenSSL's legacy provider, loaded into a library context
// of its own so the rest of the process keeps the default algorithms.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace orb::transport::ntlm {

using Bytes = std::string;

inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateOEM = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
inline constexpr std::uint32_t kNegotiateDomainSupplied = 0x00001000;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;

// Splits "DOMAIN\user" into its parts; a name without a backslash has an
// empty domain.
std::pair<std::string, std::string> split_user(const std::string& name);

Bytes negotiate_message(const std::string& domain);

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;
};
Result<Challenge> parse_challenge(const Bytes& msg);

// The pieces of an NTLMv2 response, exposed for checking against published
// values.
struct V2Response {
  Bytes nt_owf;       // the NTLMv2 key
  Bytes nt_proof;     // 16 bytes
  Bytes nt_response;  // proof + blob
  Bytes lm_response;  // 24 bytes
  Bytes session_base_key;
};
Result<V2Response> compute_v2(const std::string& user, const std::string& domain, const std::string& password,
                              const std::array<std::uint8_t, 8>& server_challenge,
                              const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t filetime,
                              const Bytes& target_info);

// The authenticate message for a challenge, with a random client challenge
// and the server's time stamp (or the current time when it sent none).
Result<Bytes> authenticate_message(const Challenge& ch, const std::string& user, const std::string& domain,
                                   const std::string& password, const std::string& workstation = {});

Result<Bytes> md4(const Bytes& data);
Bytes hmac_md5(const Bytes& key, const Bytes& data);
// UTF-8 to UTF-16LE (invalid sequences become U+FFFD).
Bytes utf16le(const std::string& s);

}  // namespace orb::transport::ntlm
