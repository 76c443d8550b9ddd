/*
 * Checks a client's login against the server policy. The privilege key must match the shared token
 * within the allowed clock skew, and when the policy has a credential checker, a run-time
 * credential must also pass.
 */
#include "server/login.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::server {

std::string AuthKey(std::string_view secret, std::int64_t timestamp) {
  std::string data(secret);
  data += std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key is the lower-case hex MD5 of the secret followed by the decimal timestamp.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool CheckSignedKey(std::string_view secret, std::string_view key, std::int64_t timestamp, std::int64_t now,
                    std::int64_t max_skew) {
  auto want = AuthKey(secret, timestamp);
  bool same = ConstantTimeEqString(want, key);
  // Compare first, then the clock: the time taken says nothing about the key.
  auto diff = now > timestamp ? now - timestamp : timestamp - now;
  // The difference is taken in either direction, so with max_skew 30 a timestamp 30 s ahead or
  // behind passes.
  return same && diff <= max_skew;
}

// An empty string means the login is accepted; any other return is the rejection reason.
std::string CheckLogin(const LoginPolicy& policy, const msg::Login& login, std::int64_t now) {
  if (login.version.empty()) return "version is required";
  if (!CheckSignedKey(policy.token, login.privilege_key, login.timestamp, now, policy.max_skew))
    return "authorization failed";
  if (policy.credential) {
    if (login.credential.empty()) return "runtime credential is required";
    auto who = policy.credential(login.credential);
    if (!who) return who.error().message();
  }
  return "";
}

}  // namespace orb::server
