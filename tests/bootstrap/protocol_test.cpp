// The client's rules that need no network: endpoint checks, redirects,
// redaction, result codes, verification and classification of replies.
#include <gtest/gtest.h>

#include "bootstrap/errors.hpp"
#include "bootstrap/protocol.hpp"
#include "core/format.hpp"

namespace orb::bootstrap {
namespace {

// The digest the verifier accepts for empty content: leaf("", kEmptyDigest) passes, while empty
// text with any other digest is a mismatch.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Accepted: surrounding whitespace, upper-case scheme and host, and an explicit port. Every
// structural fault shares one "must use https" message: no host, no "//", a fragment, control
// bytes including DEL and a two-byte sequence, and over-long input. Embedded user info has its own
// message, with or without a password.
TEST(Endpoint, Validation) {
  struct Case {
    std::string in;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {"https://cfg.example.com/api/v1/rizu/config", ""},
      {"  https://cfg.example.com:8443/p \n", ""},
      {"HTTPS://Cfg.Example.com/p", ""},
      {"http://cfg.example.com/p", "bootstrap endpoint must use https"},
      {"ftp://cfg.example.com/p", "bootstrap endpoint must use https"},
      {"https:///p", "bootstrap endpoint must use https"},
      {"https://:443/p", "bootstrap endpoint must use https"},
      {"https:cfg.example.com", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/p#frag", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/p?a=#", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/p\x01", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/p\x7f", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/p\xc2\x85", "bootstrap endpoint must use https"},
      {"not a url", "bootstrap endpoint must use https"},
      {"https://cfg.example.com/" + std::string(600, 'a'), "bootstrap endpoint must use https"},
      {"https://user:pw@cfg.example.com/p", "bootstrap endpoint must not contain embedded credentials"},
      {"https://user@cfg.example.com/p", "bootstrap endpoint must not contain embedded credentials"},
  };
  for (const auto& c : cases) {
    auto r = ValidateEndpoint(c.in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want_err) << c.in;
    }
  }
  // The returned endpoint is the trimmed text, not the input.
  EXPECT_EQ(*ValidateEndpoint("  https://h/p \t"), "https://h/p");
  // 512 bytes is the longest accepted endpoint.
  std::string base = "https://h/";
  // base is 10 bytes, so 502 'a' make exactly 512 bytes, which is accepted; 503 make 513, which is
  // refused.
  EXPECT_TRUE(ValidateEndpoint(base + std::string(512 - base.size(), 'a')));
  EXPECT_FALSE(ValidateEndpoint(base + std::string(513 - base.size(), 'a')));
}

// The host comparison ignores case, and :443 equals the implicit https port. A scheme change is
// reported before an origin change. Nine earlier hops are allowed; ten give ErrRedirectCount.
TEST(Redirect, Policy) {
  auto policy = MakeRedirectPolicy();
  std::vector<std::string> one = {"https://cfg.example.com/api"};
  struct Case {
    std::string target;
    std::vector<std::string> via;
    Error want;
  } cases[] = {
      {"https://cfg.example.com/other", one, {}},
      {"https://CFG.example.COM:443/other", one, {}},
      {"http://cfg.example.com/other", one, ErrRedirectScheme()},
      {"https://evil.example.com/other", one, ErrRedirectOrigin()},
      {"https://cfg.example.com:8443/other", one, ErrRedirectOrigin()},
      {"https://cfg.example.com/x", std::vector<std::string>(9, one[0]), {}},
      {"https://cfg.example.com/x", std::vector<std::string>(10, one[0]), ErrRedirectCount()},
  };
  for (const auto& c : cases) {
    // The Redirect holds the target, the status and the URLs requested so far, first request
    // first.
    Error got = policy(http::Redirect{c.target, 302, c.via});
    EXPECT_EQ(got, c.want) << c.target << " after " << c.via.size() << ": " << got.message();
  }
  // The origin is that of the very first request, not of the previous hop.
  EXPECT_EQ(policy({"https://b.example.com/", 302, {"https://a.example.com/", "https://b.example.com/"}}),
            ErrRedirectOrigin());
  // A wrapped policy is consulted only after the built-in checks pass.
  int calls = 0;
  auto veto = make_error("vetoed");
  auto wrapped = MakeRedirectPolicy([&](const http::Redirect&) {
    ++calls;
    return veto;
  });
  // The scheme check fails first, so the wrapped callback is never reached and calls stays 0.
  EXPECT_EQ(wrapped({"http://cfg.example.com/", 302, one}), ErrRedirectScheme());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(wrapped({"https://cfg.example.com/", 302, one}), veto);
  EXPECT_EQ(calls, 1);
}

// A given password is replaced wherever it appears. Independently, a value after "password" in any
// case, followed by '=' or ':' with optional spaces, is hidden up to the next comma, semicolon or
// space in these cases. Account names are left alone.
TEST(Redact, HidesPasswordsButNotUsers) {
  struct Case {
    std::string in, password, want;
  } cases[] = {
      {"user alice used s3cret! twice: s3cret!", "s3cret!", "user alice used [redacted] twice: [redacted]"},
      {"bad Password=hunter2, retry", "", "bad Password=[redacted], retry"},
      {"PASSWORD :  abc;def", "", "PASSWORD :  [redacted];def"},
      {"password=one password: two", "", "password=[redacted] password: [redacted]"},
      {"alice has no password here", "", "alice has no password here"},
      {"login alice with pw x", "x", "login alice with pw [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, c.password), c.want) << c.in;
}

// Codes may be JSON numbers or strings; strings are trimmed. Empty or blank strings, null,
// objects, arrays and booleans decode to nothing. Success covers 0, 200 and the "ok"/"Success"
// spellings. Authentication covers the auth strings and 401/403, written either as numbers or as
// strings.
TEST(ResultCode, Decoding) {
  struct Case {
    std::string json;  // value of "code"
    std::string code;  // empty: invalid
    bool success, auth;
  } cases[] = {
      {"0", "0", true, false},
      {"200", "200", true, false},
      {R"(" ok ")", "ok", true, false},
      {R"("Success")", "Success", true, false},
      {R"("200")", "200", true, false},
      {R"("RIZU_CONFIG_AUTH_FAILED")", "RIZU_CONFIG_AUTH_FAILED", false, true},
      {R"("bad_credential")", "bad_credential", false, true},
      {"401", "401", false, true},
      {R"("403")", "403", false, true},
      {R"("RIZU_CONFIG_RATE_LIMITED")", "RIZU_CONFIG_RATE_LIMITED", false, false},
      {"500", "500", false, false},
      {R"("")", "", false, false},
      {R"("   ")", "", false, false},
      {"null", "", false, false},
      {"{}", "", false, false},
      {"[0]", "", false, false},
      {"true", "", false, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto code = DecodeCode(*v);
    if (c.code.empty()) {
      EXPECT_FALSE(code) << c.json;
      continue;
    }
    ASSERT_TRUE(code) << c.json;
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(IsSuccessCode(*code), c.success) << c.json;
    EXPECT_EQ(IsAuthenticationCode(*code), c.auth) << c.json;
  }
}

// Response with only status and body set; the tests use it to feed InterpretExchange without a
// network.
http::Response resp_of(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A snapshot body with the given data member (already JSON).
std::string ok_body(const std::string& data) { return R"({"code":0,"data":)" + data + "}"; }

// Content goes through json::encode, but the digest is pasted raw, so cases can pass malformed or
// padded digests.
std::string leaf(const std::string& content, const std::string& digest) {
  return R"({"version":"v1","content":)" + json::encode(content) + R"(,"sha256":")" + digest + "\"}";
}

// A numeric code is the service's text as written, never a re-printed
// value: a code that only reads like success in another spelling is a
// rejection, and the last "code" member in any letter case is the one used.
TEST(ResultCode, NumericLiteralKept) {
  // A valid empty leaf. Each success case needs real data, so it also passes verification.
  std::string data = leaf("", kEmptyDigest);
  struct Case {
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {R"({"code":200.0,"message":"m"})", "bootstrap config service error (200.0): m"},
      {R"({"code":1E400,"message":"m"})", "bootstrap config service error (1E400): m"},
      {R"({"code":-0,"message":"m"})", "bootstrap config service error (-0): m"},
      {R"({"code":2e2,"message":"m"})", "bootstrap config service error (2e2): m"},
      {R"({"code":18446744073709551615,"message":"m"})", "bootstrap config service error (18446744073709551615): m"},
      {R"({"code":0,"data":)" + data + "}", ""},
      {R"({"data":{"code":7},"code":200,"x":[{"code":1}]})", "bootstrap response configuration version is missing"},
      {R"({"Code":1.5,"code":0,"data":)" + data + "}", ""},
      {R"({"code":0,"CODE":0.0,"message":"m"})", "bootstrap config service error (0.0): m"},
  };
  for (const auto& c : cases) {
    auto r = InterpretExchange(Context::background(), resp_of(200, c.body), "https://h/p", "pw");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.want) << c.body;
    }
  }
  // A string code has no numeric literal; a number keeps its sign, fraction and exponent as
  // written.
  EXPECT_EQ(CodeLiteral(R"({"code":"OK"})"), std::nullopt);
  EXPECT_EQ(CodeLiteral(R"({"code":-12.50e+3})"), "-12.50e+3");
}

// The digest is trimmed and compared without regard to case, and must be exactly 64 hex digits.
// Empty text has its own mismatch message, and blank text fails even with its true digest. A
// parent without content passes on its children alone; a parent with content is still checked.
// Each level of nesting adds one "server configuration is invalid" prefix to a child's error.
TEST(Snapshot, Verification) {
  std::string text = "serverAddr = \"127.0.0.1\"\n";
  std::string digest = Sha256Hex(text);
  std::string upper_digest = digest;
  // Upper-cases through unsigned char, because std::toupper needs a non-negative value.
  for (auto& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = Sha256Hex("other");
  std::string spaces_digest = Sha256Hex("   ");
  struct Case {
    const char* name;
    std::string data;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {"single text", leaf(text, digest), ""},
      {"upper-case digest with blanks", leaf(text, "  " + upper_digest + " "), ""},
      {"empty text with empty digest", leaf("", kEmptyDigest), ""},
      {"empty text other digest", leaf("", digest), "bootstrap response empty configuration sha256 mismatch"},
      {"empty text short digest", leaf("", kEmptyDigest.substr(1)), "bootstrap response configuration sha256 is invalid"},
      {"blank text with its digest", leaf("   ", spaces_digest), "bootstrap response contains empty configuration"},
      {"63 digits", leaf(text, digest.substr(1)), "bootstrap response configuration sha256 is invalid"},
      {"65 digits", leaf(text, digest + "0"), "bootstrap response configuration sha256 is invalid"},
      {"not hex", leaf(text, "zz" + digest.substr(2)), "bootstrap response configuration sha256 is invalid"},
      {"mismatch", leaf(text, wrong), "bootstrap response configuration sha256 mismatch"},
      {"missing version", R"({"version":"  ","content":"","sha256":")" + kEmptyDigest + "\"}",
       "bootstrap response configuration version is missing"},
      {"bad endpoint", R"({"version":"v1","bootstrapEndpoint":"http://x/","content":"","sha256":")" + kEmptyDigest +
                           "\"}",
       "bootstrap response endpoint is invalid: bootstrap endpoint must use https"},
      {"children, no parent text",
       R"({"version":"v1","configs":[)" + leaf(text, digest) + "," + leaf(text, digest) + "]}", ""},
      {"children, parent text checked strictly",
       R"({"version":"v1","content":"x","sha256":")" + wrong + R"(","configs":[)" + leaf(text, digest) + "]}",
       "bootstrap response configuration sha256 mismatch"},
      {"failing child",
       R"({"version":"v1","configs":[)" + leaf(text, digest) + "," + leaf(text, wrong) + "]}",
       "bootstrap server configuration is invalid: bootstrap response configuration sha256 mismatch"},
      {"empty child text",
       R"({"version":"v1","configs":[)" + leaf("", kEmptyDigest) + "]}", ""},
      {"failing grandchild",
       R"({"version":"v1","configs":[{"version":"v1","configs":[)" + leaf(text, digest) + "," +
           R"({"version":""}]}]})",
       "bootstrap server configuration is invalid: bootstrap server configuration is invalid: "
       "bootstrap response configuration version is missing"},
  };
  for (const auto& c : cases) {
    http::Response resp = resp_of(200, ok_body(c.data));
    auto r = InterpretExchange(Context::background(), resp, "https://h/p", "pw");
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The endpoint that was requested is stored on the result, not one named in the body.
      EXPECT_EQ(r->fetchedFromEndpoint, "https://h/p");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_err) << c.name;
      // Verification failures are plain: neither retryable nor authentication.
      EXPECT_FALSE(IsRetryable(r.error()) || IsAuthentication(r.error())) << c.name;
    }
  }
  // The endpoint error keeps its cause recognisable.
  http::Response resp = resp_of(200, ok_body(R"({"version":"v1","bootstrapEndpoint":"https://u:p@h/","content":"","sha256":")" +
                                             kEmptyDigest + "\"}"));
  auto r = InterpretExchange(Context::background(), resp, "https://h/p", "pw");
  ASSERT_FALSE(r);
  // The endpoint failure is wrapped with exactly one cause, the validator's own error.
  ASSERT_EQ(r.error().unwrap().size(), 1u);
  EXPECT_EQ(r.error().unwrap()[0].message(), "bootstrap endpoint must not contain embedded credentials");
}

enum class Class { Plain, Retryable, Auth };

// Authentication is tested first, so an error marked both ways counts as Auth.
Class class_of(const Error& e) {
  if (IsAuthentication(e)) return Class::Auth;
  if (IsRetryable(e)) return Class::Retryable;
  return Class::Plain;
}

// Member names match in any case, and unknown members are ignored. On 2xx replies the message is
// taken from "message", else the trimmed "error", else a fixed text. 5xx, 408 and 429 are
// retryable, 401 and 403 are authentication, and other statuses are plain. Bodies that are not
// JSON add no detail. "pw" is redacted throughout.
TEST(Exchange, StatusesAndCodes) {
  std::string good = leaf("", kEmptyDigest);
  struct Case {
    int status;
    std::string body;
    Class cls;
    std::string want;  // empty: success
  } cases[] = {
      {200, ok_body(good), Class::Plain, ""},
      {200, R"({"code":"  SUCCESS ","data":)" + good + "}", Class::Plain, ""},
      {200, R"({"Code":200,"DATA":)" + good + R"(,"extra":{"a":1}})", Class::Plain, ""},
      {200, R"({"code":"ok"})", Class::Plain, "bootstrap response configuration is missing"},
      {200, R"({"code":"ok","data":null})", Class::Plain, "bootstrap response configuration is missing"},
      {200, "not json", Class::Plain, "bootstrap response is not valid JSON"},
      {200, "", Class::Plain, "bootstrap response is not valid JSON"},
      {200, R"({"data":)" + good + "}", Class::Plain, "bootstrap response code is invalid"},
      {200, R"({"code":"","data":)" + good + "}", Class::Plain, "bootstrap response code is invalid"},
      {200, R"({"code":{},"data":)" + good + "}", Class::Plain, "bootstrap response code is invalid"},
      {200, R"({"code":"RIZU_CONFIG_AUTH_FAILED","message":"wrong password for alice: pw"})", Class::Auth,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): wrong password for alice: [redacted]"},
      {200, R"({"code":"RIZU_CONFIG_RATE_LIMITED","error":" slow down "})", Class::Plain,
       "bootstrap config service error (RIZU_CONFIG_RATE_LIMITED): slow down"},
      {200, R"({"code":42})", Class::Plain, "bootstrap config service error (42): remote configuration request rejected"},
      {204, R"({"code":"E","message":"m","error":"e"})", Class::Plain, "bootstrap config service error (E): m"},
      {503, "<html>busy</html>", Class::Retryable, "bootstrap config service returned HTTP 503"},
      {500, R"({"code":"X","message":"db down, password=pw"})", Class::Retryable,
       "bootstrap config service returned HTTP 500: db down, password=[redacted]"},
      {408, "", Class::Retryable, "bootstrap config service returned HTTP 408"},
      {429, R"({"error":"too many"})", Class::Retryable, "bootstrap config service returned HTTP 429: too many"},
      {401, R"({"message":"no"})", Class::Auth, "bootstrap config service returned HTTP 401: no"},
      {403, "", Class::Auth, "bootstrap config service returned HTTP 403"},
      {404, "not found", Class::Plain, "bootstrap config service returned HTTP 404"},
      {302, "", Class::Plain, "bootstrap config service returned HTTP 302"},
  };
  for (const auto& c : cases) {
    http::Response resp = resp_of(c.status, c.body);
    auto r = InterpretExchange(Context::background(), resp, "https://h/p", "pw");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.status << " " << c.body << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(class_of(r.error()), c.cls) << c.want;
  }
}

// head plus padding plus the closing two bytes is exactly kMaxResponseBytes.
TEST(Exchange, BodyBound) {
  // The bound counts bytes of the raw body: exactly 8 MiB is read, one more is refused.
  std::string head = R"({"code":0,"data":)" + leaf("", kEmptyDigest) + R"(,"pad":")";
  std::string body = head + std::string(kMaxResponseBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxResponseBytes);
  auto ok = InterpretExchange(Context::background(), resp_of(200, body), "https://h/p", "pw");
  EXPECT_TRUE(ok) << ok.error().message();
  // Inserting inside the padded string keeps the JSON valid, so the only failure left is the size.
  body.insert(body.size() - 2, "x");
  auto big = InterpretExchange(Context::background(), resp_of(200, body), "https://h/p", "pw");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "bootstrap response is too large");
}

// Transport kinds map to fixed messages, and only a too-large body and cancellation are not
// retryable. When a status was received before the failure, 200 or 503 becomes "could not be
// read", 403 keeps its authentication status, and BodyTooLarge wins over 401. A refused redirect
// reports its cause's message.
TEST(Exchange, TransportFailures) {
  using K = http::TransportError::Kind;
  auto te = [](K k) { return make_error_of<http::TransportError>(k, "Post \"https://h/p\": boom"); };
  struct Case {
    Error err;
    std::string want;
    Class cls;
  } cases[] = {
      {te(K::Timeout), "bootstrap request timed out", Class::Retryable},
      {te(K::Certificate), "bootstrap TLS certificate verification failed; keeping TLS verification enabled",
       Class::Retryable},
      {te(K::Dns), "bootstrap DNS lookup failed", Class::Retryable},
      {te(K::Connection), "bootstrap network connection failed", Class::Retryable},
      {te(K::Other), "bootstrap transport request failed", Class::Retryable},
      {te(K::BodyTooLarge), "bootstrap response is too large", Class::Plain},
      {te(K::Canceled), "bootstrap request canceled", Class::Plain},
      {make_error_of<http::TransportError>(K::Connection, "cut short", Error(), 200), "bootstrap response could not be read",
       Class::Retryable},
      {make_error_of<http::TransportError>(K::Timeout, "stalled", Error(), 503), "bootstrap response could not be read",
       Class::Retryable},
      {make_error_of<http::TransportError>(K::Connection, "cut short", Error(), 403),
       "bootstrap config service returned HTTP 403", Class::Auth},
      {make_error_of<http::TransportError>(K::BodyTooLarge, "big", Error(), 401), "bootstrap response is too large",
       Class::Plain},
      {make_error_of<http::TransportError>(K::Redirect, "redirect refused", ErrRedirectOrigin()),
       "bootstrap redirect cannot change origin", Class::Plain},
  };
  for (const auto& c : cases) {
    auto r = InterpretExchange(Context::background(), Result<http::Response>(c.err), "https://h/p", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(class_of(r.error()), c.cls) << c.want;
  }
  // Once the caller's context has ended nothing is retryable, and the
  // context's own error stays recognisable.
  auto ctx = Context::background().with_cancel();
  // Cancelled before the call, so even a connection failure, normally retryable, comes back plain.
  ctx.cancel();
  auto r = InterpretExchange(ctx, Result<http::Response>(te(K::Connection)), "https://h/p", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bootstrap request canceled");
  EXPECT_EQ(class_of(r.error()), Class::Plain);
  EXPECT_TRUE(is_canceled(r.error()));
}

}  // namespace
}  // namespace orb::bootstrap
