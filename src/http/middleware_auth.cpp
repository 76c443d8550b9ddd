/*
 * Checks HTTP Basic credentials: the scheme is matched case-insensitively, the rest is
 * base64-decoded, split at the first colon, and both halves are compared in constant time.
 */
#include <cctype>

#include "core/text.hpp"
#include "http/middleware.hpp"

namespace orb::http {
namespace {

// Maps one base64 alphabet character to its 6-bit value, or -1 for any other byte, '=' included.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nullopt for anything malformed.
std::optional<std::string> b64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      // '=' counts as padding only in the last group's third or fourth position; anywhere else it
      // fails as a non-alphabet byte.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Packs four 6-bit values into 24 bits; with pad 2 only the top byte is kept, e.g. "TQ=="
    // gives 19<<18|16<<12 and emits one byte.
    std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

bool HTTPAuthMiddleware::Authorized(const std::optional<std::string>& authorization) const {
  if (user_.empty() && passwd_.empty()) return true;
  if (!authorization) return false;
  std::string_view h = *authorization;
  constexpr std::string_view kScheme = "Basic ";
  if (h.size() < kScheme.size() || !equal_fold(h.substr(0, kScheme.size()), kScheme)) return false;
  auto decoded = b64_decode(h.substr(kScheme.size()));
  if (!decoded) return false;
  // Splitting at the first colon lets the password contain colons but not the user name.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // Both compared in full, so the time taken does not tell which failed.
  bool user_ok = ConstantTimeEqString(std::string_view(*decoded).substr(0, colon), user_);
  bool pass_ok = ConstantTimeEqString(std::string_view(*decoded).substr(colon + 1), passwd_);
  return user_ok && pass_ok;
}

}  // namespace orb::http
