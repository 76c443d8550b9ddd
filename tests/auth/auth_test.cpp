/*
 * Checks the auth setters that put privilege keys into login, heartbeat and work-connection
 * messages, for the token method and the OIDC method. With the token method the key is GetAuthKey
 * of the token and a timestamp, and the additional scopes decide whether Ping and NewWorkConn get
 * one at all. The OIDC cases check client setup errors, the form-encoded token request with Basic
 * credentials, and token response parsing. They also run against a local HTTPS endpoint, signed by
 * a throwaway CA, that numbers the tokens it issues and can be switched to refuse or to send an
 * oversized answer. Coroutine cases run on a one-thread Runtime through msgtest::run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "config/client.hpp"
#include "core/text.hpp"
#include "support/msg_util.hpp"
#include "transport/pki.hpp"
#include "http/server.hpp"
#include "auth/auth.hpp"

namespace orb::auth {
namespace {

namespace fs = std::filesystem;
using namespace orb::msg;

// The message of a setter call that must succeed.
template <class T>
T filled(Filled<T> r) {
  // EXPECT_FALSE records a failure without stopping, so the message is still returned and the
  // caller's later checks still run.
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.msg);
}
using msgtest::run;

std::int64_t now_seconds() {
  // Whole seconds since the epoch, the unit the setters' timestamps are compared in below.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Auth, GetAuthKey) {
  struct Case {
    std::string secret;
    std::int64_t ts;
    std::string want;  // MD5 of secret + decimal timestamp
  };
  // The cases include an empty secret, a zero timestamp and a negative one, so the timestamp's
  // sign and the empty secret both go into the hash.
  for (const auto& c : std::vector<Case>{{"", 0, "cfcd208495d565ef66e7dff9f98764da"},
                                         {"abc", 1, "23734cd52ad4a4fb877d8a1e26e5df5f"},
                                         {"abc", -5, "f757776b2da242ed78ef5913acd53eca"},
                                         {"tok", 1700000000, "27a4306d0897679bd598b93c5d4fd2e1"}})
    EXPECT_EQ(GetAuthKey(c.secret, c.ts), c.want) << c.secret << " " << c.ts;
}

TEST(Auth, RandIDWithLen) {
  // A negative length gives an empty id rather than an error, and every id is lowercase hex of
  // exactly max(n, 0) characters.
  for (int n : {-1, 0, 1, 7, 8, 32}) {
    auto id = RandIDWithLen(n);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), static_cast<std::size_t>(std::max(n, 0)));
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  // Two random 32-character ids are expected to differ.
  EXPECT_NE(*RandIDWithLen(32), *RandIDWithLen(32));
}

TEST(Auth, TokenMethodScopes) {
  struct Case {
    std::vector<std::string> scopes;
    bool ping, work;
  };
  // Each scope name switches on one message kind on its own; with an empty list only the login is
  // stamped.
  for (const auto& c : std::vector<Case>{{{}, false, false},
                                         {{"HeartBeats"}, true, false},
                                         {{"NewWorkConns"}, false, true},
                                         {{"HeartBeats", "NewWorkConns"}, true, true}}) {
    config::AuthClientConfig cfg;
    cfg.method = "token";
    cfg.token = "s3cret";
    cfg.additionalScopes = c.scopes;
    auto setter = NewAuthSetter(cfg);
    ASSERT_TRUE(setter.ok());
    Runtime rt(1);
    run(rt, [&]() -> asio::awaitable<void> {
      Login login;
      // The login's preset timestamp is kept and used for its key, rather than being replaced by
      // the current time.
      login.timestamp = 1700000000;
      login = filled(co_await (*setter)->SetLogin(Context::background(), login));
      EXPECT_EQ(login.privilege_key, GetAuthKey("s3cret", 1700000000));
      EXPECT_EQ(login.timestamp, 1700000000);

      Ping ping;
      NewWorkConn work;
      // before and after bracket the two calls, so a stamped timestamp must be the current time in
      // whole seconds, and the key must be derived from that very timestamp.
      const auto before = now_seconds();
      ping = filled(co_await (*setter)->SetPing(Context::background(), ping));
      work = filled(co_await (*setter)->SetNewWorkConn(Context::background(), work));
      const auto after = now_seconds();
      auto check = [&](bool scoped, const std::string& key, std::int64_t ts) {
        // An unscoped message is left as it was: no key, and the timestamp stays 0.
        if (!scoped) {
          EXPECT_TRUE(key.empty());
          EXPECT_EQ(ts, 0);
          return;
        }
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        EXPECT_EQ(key, GetAuthKey("s3cret", ts));
      };
      check(c.ping, ping.privilege_key, ping.timestamp);
      check(c.work, work.privilege_key, work.timestamp);
    });
  }
}

TEST(Auth, UnsupportedMethod) {
  config::AuthClientConfig cfg;
  cfg.method = "ldap";
  auto s = NewAuthSetter(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unsupported auth method: ldap");
}

// A temporary directory removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    // Twelve random hex characters keep concurrent runs from sharing a directory; the destructor's
    // remove_all also deletes every file written into it.
    path = fs::temp_directory_path() / ("orb-auth-" + *RandIDWithLen(12));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string write(const std::string& name, const std::string& content) const {
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path / name) << content;
    return (path / name).string();
  }
};

TEST(Auth, OidcClientSetup) {
  TempDir dir;
  const std::string missing = (dir.path / "missing.pem").string();
  const std::string not_pem = dir.write("notpem.pem", "just text\n");
  auto ca = transport::pki::generate_ca();
  ASSERT_TRUE(ca.ok());
  const std::string good = dir.write("ca.pem", ca->cert_pem);

  struct Case {
    const char* name;
    std::string ca_file;
    bool insecure;
    std::string proxy;
    std::string want_error;  // prefix; empty: success
  };
  // want_error is only a prefix, because the unreadable-file and bad-proxy messages end in system
  // or parser text after the colon.
  std::vector<Case> cases = {
      {"no dedicated client", "", false, "", ""},
      {"good CA file", good, false, "", ""},
      {"unreadable CA file", missing, false, "",
       "failed to create OIDC HTTP client: failed to read OIDC CA certificate file \"" + missing + "\": "},
      {"CA file without certificates", not_pem, false, "",
       "failed to create OIDC HTTP client: failed to parse OIDC CA certificate from file \"" + not_pem + "\""},
      // With checking off the CA file is not read at all.
      {"insecure with unreadable CA file", missing, true, "", ""},
      {"bad proxy URL", "", false, "://nope",
       "failed to create OIDC HTTP client: failed to parse OIDC proxy URL \"://nope\": "},
      {"proxy URL", "", false, "http://127.0.0.1:3128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AuthClientConfig cfg;
    cfg.method = "oidc";
    cfg.oidc.tokenEndpointURL = "https://127.0.0.1:1/token";
    cfg.oidc.trustedCaFile = c.ca_file;
    cfg.oidc.insecureSkipVerify = c.insecure;
    cfg.oidc.proxyURL = c.proxy;
    auto s = NewAuthSetter(cfg);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      // Every client, dedicated or not, bounds the token request.
      auto p = NewOidcAuthSetter({}, cfg.oidc);
      ASSERT_TRUE(p.ok());
      EXPECT_GT((*p)->httpClient().options().timeout.count(), 0);
      EXPECT_GT((*p)->httpClient().options().max_body, 0u);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message().substr(0, c.want_error.size()), c.want_error) << s.error().message();
    }
  }
}

TEST(Auth, OidcTokenRequestParameters) {
  // audience set and also among the extra parameters: sent once, with the
  // configured value; the scope list is the one configured scope.
  config::AuthOIDCClientConfig cfg;
  cfg.clientID = "my client";
  cfg.clientSecret = "p@ss:word";
  cfg.audience = "api://tunnel";
  cfg.scope = "openid tunnels";
  cfg.tokenEndpointURL = "https://idp.example/token";
  cfg.additionalEndpointParams = {{"audience", "other"}, {"resource", "r/1"}};
  auto p = NewOidcAuthSetter({}, cfg);
  ASSERT_TRUE(p.ok());
  auto req = (*p)->TokenRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://idp.example/token");
  // Spaces become '+' and ':' and '/' are percent-encoded. The configured audience follows scope,
  // the extra "audience" entry is dropped, and "resource" is appended after it.
  EXPECT_EQ(req.body,
            "grant_type=client_credentials&scope=openid+tunnels&audience=api%3A%2F%2Ftunnel&resource=r%2F1");
  std::string basic;
  // The client id and secret are each form-encoded before being joined with ':' and
  // base64-encoded, so "my client" becomes "my+client" and "p@ss:word" becomes "p%40ss%3Aword".
  base64_append(basic, "my+client:p%40ss%3Aword");
  bool auth_seen = false;
  for (const auto& h : req.headers) {
    if (h.name == "Authorization") {
      auth_seen = true;
      EXPECT_EQ(h.value, "Basic " + basic);
    }
  }
  EXPECT_TRUE(auth_seen);
  // The scope string is kept as one entry and is not split at its space.
  EXPECT_EQ((*p)->tokenGenerator().scopes, std::vector<std::string>{"openid tunnels"});
}

TEST(Auth, ParseTokenResponse) {
  struct Case {
    const char* name;
    int status;
    std::string type, body, want_token, want_error;
  };
  // A form-encoded value is decoded ("a%2Bb" gives "a+b"). A non-2xx JSON answer reports its
  // status, error code and description, while a non-JSON error page reports only the status.
  std::vector<Case> cases = {
      {"json", 200, "application/json", R"({"access_token":"abc","token_type":"Bearer","expires_in":3600})", "abc", ""},
      {"form", 200, "application/x-www-form-urlencoded", "access_token=a%2Bb&token_type=bearer", "a+b", ""},
      {"missing token", 200, "application/json", R"({"token_type":"Bearer"})", "",
       "server response missing access_token"},
      {"error answer", 401, "application/json", R"({"error":"invalid_client","error_description":"bad secret"})", "",
       "token endpoint answered 401 invalid_client (bad secret)"},
      {"error page", 502, "text/html", "<html>bad gateway</html>", "", "token endpoint answered 502"},
      {"not json", 200, "application/json", "<html>", "", "cannot parse the token response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r;
    r.status = c.status;
    r.headers = {{"Content-Type", c.type}};
    r.body = c.body;
    auto t = ParseTokenResponse(r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(*t, c.want_token);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message().substr(0, c.want_error.size()), c.want_error) << t.error().message();
    }
  }
}

// A local HTTPS token endpoint signed by a test CA.
struct TokenEndpoint {
  TempDir dir;
  std::string ca_file;
  std::unique_ptr<http::HttpServer> server;
  std::mutex mu;
  std::vector<http::ServerRequest> requests;
  // issued counts tokens handed out and numbers them; refuse and huge are atomics that the test
  // flips and the handler reads on each request.
  std::atomic<int> issued{0};
  std::atomic<bool> refuse{false};
  std::atomic<bool> huge{false};  // answer with a 2 MiB token

  TokenEndpoint() {
    auto ca = transport::pki::generate_ca();
    EXPECT_TRUE(ca.ok());
    auto cert = transport::pki::issue_server(*ca, {.ip_addresses = {"127.0.0.1"}});
    EXPECT_TRUE(cert.ok());
    ca_file = dir.write("ca.pem", ca->cert_pem);
    // write_pem returns an error value, so false here means both files were written.
    EXPECT_FALSE(transport::pki::write_pem(*cert, dir.path / "srv.pem", dir.path / "srv.key"));
    http::ServerConfig sc;
    sc.cert_file = (dir.path / "srv.pem").string();
    sc.key_file = (dir.path / "srv.key").string();
    auto s = http::HttpServer::start(sc, [this](const http::ServerRequest& r) {
      {
        std::lock_guard lk(mu);
        // Every request is recorded under mu, including refused and oversized ones, so the test
        // can count and inspect them after the runtime has finished.
        requests.push_back(r);
      }
      // huge is checked before refuse and wins if both are set. 2 << 20 is 2,097,152 bytes of 'x'.
      if (huge) {
        return http::ServerResponse::text(200, R"({"access_token":")" + std::string(2 << 20, 'x') + R"(","token_type":"Bearer"})",
                                          "application/json");
      }
      if (refuse) {
        auto resp = http::ServerResponse::text(401, R"({"error":"invalid_client"})", "application/json");
        return resp;
      }
      // issued is incremented before it is formatted, so the first token is "tok-1".
      return http::ServerResponse::text(200, R"({"access_token":"tok-)" + std::to_string(++issued) + R"(","token_type":"Bearer"})",
                                 "application/json");
    });
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (s) server = std::move(*s);
  }
};

TEST(Auth, OidcAgainstLocalTokenEndpoint) {
  TokenEndpoint ep;
  ASSERT_TRUE(ep.server);
  config::AuthClientConfig cfg;
  cfg.method = "oidc";
  cfg.additionalScopes = {"HeartBeats"};
  cfg.oidc.clientID = "client-1";
  cfg.oidc.clientSecret = "secret-1";
  cfg.oidc.audience = "tunnels";
  cfg.oidc.scope = "tunnel";
  cfg.oidc.tokenEndpointURL = ep.server->url("/oauth/token");
  cfg.oidc.trustedCaFile = ep.ca_file;
  auto setter = NewAuthSetter(cfg);
  ASSERT_TRUE(setter.ok()) << setter.error().message();

  Runtime rt(1);
  run(rt, [&]() -> asio::awaitable<void> {
    auto ctx = Context::background().with_timeout(10s);
    Login login;
    login = filled(co_await (*setter)->SetLogin(ctx, login));
    EXPECT_EQ(login.privilege_key, "tok-1");
    // Unlike the token method, an OIDC login keeps a zero timestamp.
    EXPECT_EQ(login.timestamp, 0);

    // Tokens are not cached: the heartbeat fetches a new one.
    Ping ping;
    ping = filled(co_await (*setter)->SetPing(ctx, ping));
    EXPECT_EQ(ping.privilege_key, "tok-2");
    // No NewWorkConns scope: left alone, no request.
    NewWorkConn work;
    work = filled(co_await (*setter)->SetNewWorkConn(ctx, work));
    EXPECT_TRUE(work.privilege_key.empty());

    ep.refuse = true;
    Login again;
    again.privilege_key = "stale";
    // With the endpoint refusing, the call fails and clears the stale key instead of leaving it in
    // place.
    auto r = co_await (*setter)->SetLogin(ctx, again);
    again = r.msg;
    Error e = r.err;
    EXPECT_TRUE(e);
    EXPECT_EQ(e.message().rfind("couldn't generate OIDC token for login: ", 0), 0u) << e.message();
    EXPECT_EQ(again.privilege_key, "");

    // An endless answer is cut off, not read into memory.
    ep.refuse = false;
    ep.huge = true;
    // The oversized answer also fails, depending on the client's body limit that OidcClientSetup
    // requires to be positive.
    auto huge = co_await (*setter)->SetLogin(ctx, again);
    EXPECT_TRUE(huge.err);
    EXPECT_EQ(huge.msg.privilege_key, "");
  });

  std::lock_guard lk(ep.mu);
  // There are four requests: the login, the ping, the refused login and the oversized one. The
  // work connection made none.
  ASSERT_EQ(ep.requests.size(), 4u);
  const auto& r = ep.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth/token");
  // Body order is grant_type, scope, then audience; these plain values need no encoding.
  EXPECT_EQ(r.body, "grant_type=client_credentials&scope=tunnel&audience=tunnels");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  std::string basic;
  base64_append(basic, "client-1:secret-1");
  EXPECT_EQ(r.header("Authorization").value_or(""), "Basic " + basic);
}

TEST(Auth, OidcUntrustedEndpointFails) {
  // Without the test CA the endpoint's certificate is not trusted, and
  // insecureSkipVerify does not switch checking off.
  TokenEndpoint ep;
  ASSERT_TRUE(ep.server);
  // The untrusted certificate must fail both with checking on and with insecureSkipVerify set.
  for (bool insecure : {false, true}) {
    config::AuthClientConfig cfg;
    cfg.method = "oidc";
    cfg.oidc.tokenEndpointURL = ep.server->url("/token");
    cfg.oidc.insecureSkipVerify = insecure;
    auto setter = NewAuthSetter(cfg);
    ASSERT_TRUE(setter.ok());
    Runtime rt(1);
    run(rt, [&]() -> asio::awaitable<void> {
      Login login;
      auto r = co_await (*setter)->SetLogin(Context::background().with_timeout(10s), login);
      login = r.msg;
      Error e = r.err;
      EXPECT_TRUE(e);
      EXPECT_TRUE(login.privilege_key.empty());
    });
  }
  // Zero means no request was ever answered with a token.
  EXPECT_EQ(ep.issued.load(), 0);
}

}  // namespace
}  // namespace orb::auth
