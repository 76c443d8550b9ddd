// The OIDC method: OAuth 2.0 client-credentials tokens from the configured
// token endpoint, through the program's HTTPS client.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/client.hpp"
#include "core/file.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "auth/auth.hpp"

namespace orb::auth {

namespace {

// Applied in NewOidcAuthSetter to the default and the dedicated client alike.
constexpr std::chrono::milliseconds kTokenRequestTimeout{15000};
// Token responses are a few hundred bytes; this leaves room for any real one.
constexpr std::uint64_t kMaxTokenResponseBytes = 1024 * 1024;

// Counts the PEM certificates in `pem`.
int count_pem_certificates(const std::string& pem) {
  // The BIO reads straight from pem's buffer, so pem must outlive it; the loop ends when no
  // further certificate can be read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}


// The dedicated client's settings, or an error for a bad CA file or proxy.
Result<http::Options> dedicated_options(const config::AuthOIDCClientConfig& cfg) {
  http::Options opts;
  // A dedicated client never takes proxy settings from the environment.
  opts.proxy_from_environment = false;
  // insecureSkipVerify wins: when it is set, a configured trustedCaFile is neither read nor
  // checked.
  if (!cfg.trustedCaFile.empty() || cfg.insecureSkipVerify) {
    if (cfg.insecureSkipVerify) {
      // The program's HTTPS client always verifies certificates: a token
      // endpoint with a certificate the system does not trust needs its CA
      // in trustedCaFile instead.
      log::warnf("OIDC insecureSkipVerify is not honoured: the token endpoint's certificate is still verified");
    } else {
      auto pem = read_file(cfg.trustedCaFile);
      if (!pem) return errorf("failed to read OIDC CA certificate file %q: %w", cfg.trustedCaFile, pem.error());
      // A readable file holding no parseable certificate is refused here rather than leaving the
      // client with an empty trust pool.
      if (count_pem_certificates(*pem) == 0)
        return errorf("failed to parse OIDC CA certificate from file %q", cfg.trustedCaFile);
      opts.extra_ca_file = cfg.trustedCaFile;
      opts.extra_ca_only = true;  // trust only the configured pool
    }
  }
  if (!cfg.proxyURL.empty()) {
    // Only the URL's syntax is checked here; the string is stored as given.
    auto u = boost::urls::parse_uri(cfg.proxyURL);
    if (!u) return errorf("failed to parse OIDC proxy URL %q: %w", cfg.proxyURL, make_error(u.error().message()));
    opts.proxy_url = cfg.proxyURL;
  }
  return opts;
}

// A missing header reads as empty, which ParseTokenResponse then treats as a JSON answer.
std::string header_value(const http::Response& r, std::string_view name) {
  auto v = r.header(name);
  return v ? *v : std::string();
}

// Parses a form-encoded body into key/value pairs.
std::map<std::string, std::string> parse_form(std::string_view body) {
  // '+' becomes a space and %XX the byte it names; a '%' without two hex digits after it is kept
  // as is. Example: "a%2Bb+c" becomes "a+b c".
  auto unescape = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  // Parts split on '&'; a part without '=' gets an empty value, an empty key is dropped, and for a
  // repeated key the first value wins. Example: "x=1&x=2&y" gives x = "1" and y = "".
  while (!body.empty()) {
    auto amp = body.find('&');
    auto part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq));
    if (key.empty() || out.count(key)) continue;
    out[key] = eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1));
  }
  return out;
}

// The fields of a JSON token answer, matched to their keys by json_fields.
struct TokenJson {
  std::string access_token;
  std::string token_type;
  std::string error;
  std::string error_description;
};
// Tells json::decode which key fills which member; the pointer argument only selects this
// overload.
inline auto json_fields(const TokenJson*) {
  using namespace orb::json;
  return std::make_tuple(field("access_token", &TokenJson::access_token),
                         field("token_type", &TokenJson::token_type), field("error", &TokenJson::error),
                         field("error_description", &TokenJson::error_description));
}

}  // namespace


Result<std::string> ParseTokenResponse(const http::Response& resp) {
  const std::string type = header_value(resp, "Content-Type");
  std::string token, error, description;
  // A prefix match, so a type with parameters such as "; charset=utf-8" still counts; any other or
  // missing type is read as JSON.
  const bool form = type.rfind("application/x-www-form-urlencoded", 0) == 0 || type.rfind("text/plain", 0) == 0;
  if (form) {
    auto f = parse_form(resp.body);
    token = f["access_token"];
    error = f["error"];
    description = f["error_description"];
  } else {
    TokenJson tj;
    // A body that does not decode is an error only on a 2xx status; on any other status the status
    // error below is reported instead.
    if (auto e = json::decode(resp.body, tj); e && resp.status / 100 == 2)
      return errorf("cannot parse the token response: %w", e);
    token = tj.access_token;
    error = tj.error;
    description = tj.error_description;
  }
  // Example: status 401 with error "invalid_client" and description "bad secret" gives "token
  // endpoint answered 401 invalid_client (bad secret)".
  if (resp.status / 100 != 2) {
    std::string detail = error.empty() ? std::string() : " " + error;
    if (!description.empty()) detail += " (" + description + ")";
    return errorf("token endpoint answered %d%s", resp.status, detail);
  }
  // A 2xx answer whose token is absent or empty is still a failure.
  if (token.empty()) return make_error("server response missing access_token");
  return token;
}

OidcAuthProvider::OidcAuthProvider(std::vector<std::string> additionalAuthScopes, OidcTokenGenerator gen,
                                   http::Client client)
    : additionalAuthScopes_(std::move(additionalAuthScopes)), gen_(std::move(gen)), client_(std::move(client)) {}

bool OidcAuthProvider::has_scope(std::string_view s) const {
  return std::find(additionalAuthScopes_.begin(), additionalAuthScopes_.end(), s) != additionalAuthScopes_.end();
}

http::Request OidcAuthProvider::TokenRequest() const {
  http::Request req;
  req.method = "POST";
  req.url = gen_.tokenURL;
  // The client authenticates with HTTP Basic, its id and secret each
  // form-encoded first, as the client-credentials grant defines.
  std::string basic;
  base64_append(basic, http::form_escape(gen_.clientID) + ":" + http::form_escape(gen_.clientSecret));
  req.headers.push_back({"Authorization", "Basic " + basic});
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"Accept", "application/json"});
  std::string body = "grant_type=client_credentials";
  std::string scope;
  // Scopes are joined with single spaces and escaped together as one scope value.
  for (std::size_t i = 0; i < gen_.scopes.size(); ++i) scope += (i ? " " : "") + gen_.scopes[i];
  if (!gen_.scopes.empty()) body += "&scope=" + http::form_escape(scope);
  // std::map iterates in key order, so the same settings always produce the same body; the
  // audience arrives here as one of these parameters.
  for (const auto& [k, v] : gen_.endpointParams) {
    if (k == "grant_type" || k == "scope") continue;  // the grant's own parameters stay as set above
    body += "&" + http::form_escape(k) + "=" + http::form_escape(v);
  }
  req.body = std::move(body);
  return req;
}

asio::awaitable<Result<std::string>> OidcAuthProvider::generateAccessToken(Context ctx) const {
  // Each call sends a fresh request and nothing is cached, so every Login and every scoped Ping or
  // NewWorkConn costs one round trip to the endpoint.
  auto resp = co_await client_.send(ctx, TokenRequest());
  Error err;
  if (!resp) {
    err = resp.error();
  } else {
    auto tok = ParseTokenResponse(*resp);
    if (tok) co_return std::move(*tok);
    err = tok.error();
  }
  // Transport failures and unusable answers both end here under one prefix, which mentions login
  // even when a Ping or NewWorkConn asked.
  co_return errorf("couldn't generate OIDC token for login: %w", err);
}

asio::awaitable<Filled<msg::Login>> OidcAuthProvider::SetLogin(Context ctx, msg::Login m) {
  auto tok = co_await generateAccessToken(ctx);
  // On failure the key is cleared rather than kept from the caller's message, and the error
  // travels back with it.
  m.privilege_key = tok ? *tok : std::string();
  co_return Filled<msg::Login>{std::move(m), tok.error()};
}

asio::awaitable<Filled<msg::NewWorkConn>> OidcAuthProvider::SetNewWorkConn(Context ctx, msg::NewWorkConn m) {
  // Without the scope no request is made and the message passes through unchanged.
  if (!has_scope(kAuthScopeNewWorkConns)) co_return Filled<msg::NewWorkConn>{std::move(m), Error{}};
  auto tok = co_await generateAccessToken(ctx);
  m.privilege_key = tok ? *tok : std::string();
  co_return Filled<msg::NewWorkConn>{std::move(m), tok.error()};
}

asio::awaitable<Filled<msg::Ping>> OidcAuthProvider::SetPing(Context ctx, msg::Ping m) {
  if (!has_scope(kAuthScopeHeartBeats)) co_return Filled<msg::Ping>{std::move(m), Error{}};
  auto tok = co_await generateAccessToken(ctx);
  m.privilege_key = tok ? *tok : std::string();
  co_return Filled<msg::Ping>{std::move(m), tok.error()};
}

Result<std::shared_ptr<OidcAuthProvider>> NewOidcAuthSetter(const std::vector<std::string>& additionalAuthScopes,
                                                            const config::AuthOIDCClientConfig& cfg) {
  OidcTokenGenerator gen;
  // The audience field overrides an "audience" entry in additionalEndpointParams.
  gen.endpointParams = cfg.additionalEndpointParams;
  if (!cfg.audience.empty()) gen.endpointParams["audience"] = cfg.audience;
  gen.clientID = cfg.clientID;
  gen.clientSecret = cfg.clientSecret;
  // The configured scope stays one string, so "openid profile" goes out as a single
  // space-separated scope value.
  gen.scopes = {cfg.scope};
  gen.tokenURL = cfg.tokenEndpointURL;

  http::Options opts;  // the process default: environment proxy settings apply
  // Any of these three settings switches to a dedicated client, which also stops the use of
  // environment proxy settings.
  if (!cfg.trustedCaFile.empty() || cfg.insecureSkipVerify || !cfg.proxyURL.empty()) {
    auto o = dedicated_options(cfg);
    if (!o) return errorf("failed to create OIDC HTTP client: %w", o.error());
    opts = std::move(*o);
  }
  // A token endpoint that stalls or streams forever must not hold a login
  // or a heartbeat: the same bounds as every other request we make.
  opts.timeout = kTokenRequestTimeout;
  // 1024 × 1024 = 1 MiB, set after the branch so that, like the timeout, it holds for both kinds
  // of client.
  opts.max_body = kMaxTokenResponseBytes;
  // The provider owns its HTTP client by value; the scope list is copied into it.
  return std::make_shared<OidcAuthProvider>(additionalAuthScopes, std::move(gen), http::Client(std::move(opts)));
}

}  // namespace orb::auth
