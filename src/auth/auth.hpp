// Authentication of the client to the tunnel server: the setter chosen by
// `auth.method` fills `privilege_key` (and `timestamp`) of the messages
// that carry credentials: every Login, and Ping / NewWorkConn when the
// matching additional scope is configured.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "msg/msg.hpp"

namespace orb::config {
struct AuthClientConfig;
struct AuthOIDCClientConfig;
}  // namespace orb::config

namespace orb::auth {

inline constexpr std::string_view kAuthScopeHeartBeats = "HeartBeats";
inline constexpr std::string_view kAuthScopeNewWorkConns = "NewWorkConns";

// Lower-case hex MD5 of the secret immediately followed by the decimal
// timestamp. Also the sign key of visitor and hole-punch requests.
std::string GetAuthKey(std::string_view secret, std::int64_t timestamp);

// A random lower-case hexadecimal identifier of n characters ("" for n <= 0).
Result<std::string> RandIDWithLen(int n);

// A message handed back by a setter, and what went wrong. On failure the
// message is still returned, its authentication fields cleared, so a stale
// key never goes out.
template <class T>
struct Filled {
  T msg;
  Error err;
};

// Fills the authentication fields of a message about to be sent. Setters
// hold no mutable state; any number of tasks may call them at once. The
// message travels by value (a token fetch may suspend for long), and comes
// back filled.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual asio::awaitable<Filled<msg::Login>> SetLogin(Context ctx, msg::Login m) = 0;
  virtual asio::awaitable<Filled<msg::NewWorkConn>> SetNewWorkConn(Context ctx, msg::NewWorkConn m) = 0;
  virtual asio::awaitable<Filled<msg::Ping>> SetPing(Context ctx, msg::Ping m) = 0;
};
using SetterPtr = std::shared_ptr<Setter>;

// The token method: keys from the shared token and the message timestamp.
// Never fails.
class TokenAuthSetterVerifier final : public Setter {
 public:
  TokenAuthSetterVerifier(std::vector<std::string> additionalAuthScopes, std::string token);
  asio::awaitable<Filled<msg::Login>> SetLogin(Context ctx, msg::Login m) override;
  asio::awaitable<Filled<msg::NewWorkConn>> SetNewWorkConn(Context ctx, msg::NewWorkConn m) override;
  asio::awaitable<Filled<msg::Ping>> SetPing(Context ctx, msg::Ping m) override;

  // The same operations for callers outside a coroutine.
  void set_login(msg::Login& m) const;
  void set_new_work_conn(msg::NewWorkConn& m) const;
  void set_ping(msg::Ping& m) const;

 private:
  bool has_scope(std::string_view s) const;
  std::vector<std::string> additionalAuthScopes_;
  std::string token_;
};

// The OAuth 2.0 client-credentials request settings.
struct OidcTokenGenerator {
  std::string clientID;
  std::string clientSecret;
  std::vector<std::string> scopes;
  std::string tokenURL;
  std::map<std::string, std::string> endpointParams;
};

// The OIDC method: every credential is a freshly fetched access token.
class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(std::vector<std::string> additionalAuthScopes, OidcTokenGenerator gen, http::Client client);
  asio::awaitable<Filled<msg::Login>> SetLogin(Context ctx, msg::Login m) override;
  asio::awaitable<Filled<msg::NewWorkConn>> SetNewWorkConn(Context ctx, msg::NewWorkConn m) override;
  asio::awaitable<Filled<msg::Ping>> SetPing(Context ctx, msg::Ping m) override;

  // One client-credentials token request; the access token of the answer.
  asio::awaitable<Result<std::string>> generateAccessToken(Context ctx) const;

  // The token request as sent (exposed for diagnostics and tests).
  http::Request TokenRequest() const;
  const http::Client& httpClient() const { return client_; }
  const OidcTokenGenerator& tokenGenerator() const { return gen_; }

 private:
  bool has_scope(std::string_view s) const;
  std::vector<std::string> additionalAuthScopes_;
  OidcTokenGenerator gen_;
  http::Client client_;
};

// Builds the OIDC setter. A dedicated HTTP client (no environment proxy)
// is made when a CA file, insecureSkipVerify or a proxy URL is configured.
Result<std::shared_ptr<OidcAuthProvider>> NewOidcAuthSetter(const std::vector<std::string>& additionalAuthScopes,
                                                            const config::AuthOIDCClientConfig& cfg);

// The setter for `auth.method`: "token" or "oidc".
Result<SetterPtr> NewAuthSetter(const config::AuthClientConfig& cfg);

// Reads the access token out of a token endpoint's answer (JSON, or a form
// encoded body); a non-2xx status or a missing token is an error.
Result<std::string> ParseTokenResponse(const http::Response& resp);

}  // namespace orb::auth
