/*
 * Implements the token authentication method, the choice between token and OIDC setters, and two
 * lower-case hex helpers. GetAuthKey hashes the secret followed by the decimal timestamp with MD5.
 * The token setter's coroutine entry points only delegate to the synchronous set_* methods, which
 * key every Login and, only when the matching scope is listed, stamp Ping and NewWorkConn with the
 * current Unix time before keying them. NewAuthSetter builds the setter from the client
 * configuration and hands back any OIDC construction error.
 */
#include "auth/auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "config/client.hpp"
#include "core/format.hpp"

namespace orb::auth {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Example: secret "abc" with timestamp 42 hashes the text "abc42"; each of MD5's 16 digest bytes
// becomes two hex characters, high nibble first, giving 32 characters.
std::string GetAuthKey(std::string_view secret, std::int64_t timestamp) {
  std::string input(secret);
  input += std::to_string(timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::string> RandIDWithLen(int n) {
  if (n <= 0) return std::string();
  // n/2+1 random bytes give at least n hex digits, which the resize then trims: for n = 5, 3 bytes
  // give 6 digits and 5 are kept.
  std::string raw(static_cast<std::size_t>(n / 2 + 1), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    return make_error("reading from the system random source failed");
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---------------------------------------------------------------- token

TokenAuthSetterVerifier::TokenAuthSetterVerifier(std::vector<std::string> additionalAuthScopes, std::string token)
    : additionalAuthScopes_(std::move(additionalAuthScopes)), token_(std::move(token)) {}

bool TokenAuthSetterVerifier::has_scope(std::string_view s) const {
  return std::find(additionalAuthScopes_.begin(), additionalAuthScopes_.end(), s) != additionalAuthScopes_.end();
}

// Login keeps whatever timestamp its caller set; only the key is derived from it, so the server
// sees the same pair.
void TokenAuthSetterVerifier::set_login(msg::Login& m) const { m.privilege_key = GetAuthKey(token_, m.timestamp); }

void TokenAuthSetterVerifier::set_new_work_conn(msg::NewWorkConn& m) const {
  // Without the scope the message is left as it came, its timestamp and key untouched.
  if (!has_scope(kAuthScopeNewWorkConns)) return;
  m.timestamp = unix_now();
  m.privilege_key = GetAuthKey(token_, m.timestamp);
}

void TokenAuthSetterVerifier::set_ping(msg::Ping& m) const {
  if (!has_scope(kAuthScopeHeartBeats)) return;
  m.timestamp = unix_now();
  m.privilege_key = GetAuthKey(token_, m.timestamp);
}

asio::awaitable<Filled<msg::Login>> TokenAuthSetterVerifier::SetLogin(Context, msg::Login m) {
  set_login(m);
  // The token method has no failing step, so the error is always empty.
  co_return Filled<msg::Login>{std::move(m), Error{}};
}
asio::awaitable<Filled<msg::NewWorkConn>> TokenAuthSetterVerifier::SetNewWorkConn(Context, msg::NewWorkConn m) {
  set_new_work_conn(m);
  co_return Filled<msg::NewWorkConn>{std::move(m), Error{}};
}
asio::awaitable<Filled<msg::Ping>> TokenAuthSetterVerifier::SetPing(Context, msg::Ping m) {
  set_ping(m);
  co_return Filled<msg::Ping>{std::move(m), Error{}};
}

// ---------------------------------------------------------------- choice

Result<SetterPtr> NewAuthSetter(const config::AuthClientConfig& cfg) {
  if (cfg.method == "token") return SetterPtr(std::make_shared<TokenAuthSetterVerifier>(cfg.additionalScopes, cfg.token));
  if (cfg.method == "oidc") {
    auto p = NewOidcAuthSetter(cfg.additionalScopes, cfg.oidc);
    // A bad CA file or proxy URL in the OIDC settings surfaces here as this setter's error.
    if (!p) return p.error();
    return SetterPtr(*p);
  }
  // Method names are compared exactly, so any other spelling or case is reported as unsupported.
  return errorf("unsupported auth method: %s", cfg.method);
}

}  // namespace orb::auth
