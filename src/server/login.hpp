// The checks a session applies to what a client presents: the login
// message, signed keys on later messages, and run-time credentials.
//
// privilege_key (and a visitor's sign_key) is the lower-case hexadecimal MD5
// of a secret followed by the decimal timestamp. Since anyone who saw one
// could replay it, a key is accepted only with a timestamp within the
// configured clock skew of ours. Keys are compared in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "msg/msg.hpp"
#include "server/capability.hpp"

namespace orb::server {

// MD5(secret + decimal timestamp) in lower-case hexadecimal.
std::string AuthKey(std::string_view secret, std::int64_t timestamp);

// True when `key` equals AuthKey(secret, timestamp) and the timestamp lies
// within `max_skew` of `now` (Unix seconds).
bool CheckSignedKey(std::string_view secret, std::string_view key, std::int64_t timestamp, std::int64_t now,
                    std::int64_t max_skew);

// Checks a run-time credential; returns the account it was issued to.
using CredentialCheck = std::function<Result<std::string>(std::string_view credential)>;

struct LoginPolicy {
  std::string token;
  std::int64_t max_skew = 900;
  CredentialCheck credential;  // empty: credentials are not checked
};

// The error text for LoginResp, or "" when the login is admitted.
// Texts: "version is required", "authorization failed",
// "runtime credential is required", or the credential check's own text.
std::string CheckLogin(const LoginPolicy& policy, const msg::Login& login, std::int64_t now);

}  // namespace orb::server
