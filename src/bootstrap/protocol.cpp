/*
 * Implements the network-free rules of the bootstrap client: endpoint validation, origin
 * comparison and the redirect policy built on it, redaction of service text, result-code decoding
 * and classification, and recursive snapshot verification against SHA-256 digests.
 * InterpretExchange is the path a finished exchange takes. A transport failure goes through
 * TranslateTransport and may be tagged Retryable or Authentication. A reply is checked for size,
 * HTTP status, JSON, result code and then VerifySnapshot. Digests come from OpenSSL's EVP_Digest
 * and are compared over all 32 bytes; the only shared state is function-local statics (the https
 * error and the redaction pattern).
 */
#include "bootstrap/protocol.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>

#include "bootstrap/errors.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::bootstrap {

namespace {

// ASCII-only uppercasing that ignores the locale: "ok" becomes "OK", and bytes outside a to z,
// including UTF-8 bytes, stay as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8: C2 80..C2 9F).
bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A 0xC2 that is the last byte has no follower to test and is accepted.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Built once on first use and returned by reference, so every https-shaped rejection in
// ValidateEndpoint yields this same error value.
const Error& err_endpoint_https() {
  static const Error e = make_error("bootstrap endpoint must use https");
  return e;
}

// Scheme and host are stored lower-cased and the port as text, so an absent https port and an
// explicit "443" compare equal after defaulting.
struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> origin_of(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = to_lower(u->scheme());
  o.host = to_lower(u->encoded_host());
  o.port = std::string(u->port());
  if (o.port.empty() && o.scheme == "https") o.port = "443";
  return o;
}

// Accepts exactly 64 hex digits of either case after trimming spaces; any other length or any
// non-hex character gives nullopt.
std::optional<std::array<unsigned char, 32>> decode_digest(std::string_view hex) {
  hex = trim_space(hex);
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High nibble first: the pair 'f','0' gives 15 << 4 | 0 = 0xf0.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

// SHA-256 always yields 32 bytes, so the fixed array fits and the written length in n is not
// needed.
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Compares all 32 bytes whatever the first difference, so the time taken
// does not tell where the digests differ.
bool digest_equal(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = static_cast<unsigned char>(acc | (a[i] ^ b[i]));
  return acc == 0;
}

// Content must be non-blank, but the digest covers the untrimmed text, so surrounding whitespace
// is part of what SHA256 must match.
Error check_content_strict(const Config& cfg) {
  if (trim_space(cfg.Content).empty()) return make_error("bootstrap response contains empty configuration");
  auto want = decode_digest(cfg.SHA256);
  if (!want) return make_error("bootstrap response configuration sha256 is invalid");
  if (!digest_equal(sha256(cfg.Content), *want)) return make_error("bootstrap response configuration sha256 mismatch");
  return {};
}

// Only a Content that is exactly empty takes the lenient path; a whitespace-only one goes to the
// strict check and fails as empty. Even empty content needs a well-formed SHA256 equal to the
// digest of zero bytes.
Error check_content_allow_empty(const Config& cfg) {
  if (!cfg.Content.empty()) return check_content_strict(cfg);
  auto want = decode_digest(cfg.SHA256);
  if (!want) return make_error("bootstrap response configuration sha256 is invalid");
  if (!digest_equal(sha256({}), *want)) return make_error("bootstrap response empty configuration sha256 mismatch");
  return {};
}

// Message wins over Error when both are set; both are trimmed, and the result is empty when both
// are blank.
std::string response_message(const ResponseEnvelope& env) {
  auto m = trim_space(env.Message);
  if (!m.empty()) return std::string(m);
  return std::string(trim_space(env.Error));
}

}  // namespace

Result<std::string> ValidateEndpoint(std::string_view raw) {
  auto text = trim_space(raw);
  if (text.size() > 512 || has_control_char(text) || text.find('#') != std::string_view::npos)
    return err_endpoint_https();
  auto u = boost::urls::parse_uri(text);
  if (!u) return err_endpoint_https();
  // Without an authority the URL is opaque ("https:host") or has no host.
  if (to_lower(u->scheme()) != "https" || !u->has_authority() || u->encoded_host().empty() || u->has_fragment())
    return err_endpoint_https();
  if (u->has_userinfo()) return make_error("bootstrap endpoint must not contain embedded credentials");
  return std::string(text);
}

// If either side fails to parse, the result is false; the redirect policy then refuses the
// redirect as a change of origin.
bool SameOrigin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a), ob = origin_of(b);
  if (!oa || !ob) return false;
  return oa->scheme == ob->scheme && oa->host == ob->host && oa->port == ob->port;
}

// The checks run in a fixed order: scheme, then origin against via.front() (the first request),
// then count. An empty via skips the origin check. via holds the requests made so far, so with
// kMaxRequests at 10 a redirect that arrives with 10 entries is refused. wrapped is consulted only
// after all three checks pass, and its error is returned unchanged.
http::RedirectPolicy MakeRedirectPolicy(http::RedirectPolicy wrapped) {
  return [wrapped = std::move(wrapped)](const http::Redirect& r) -> Error {
    auto target = boost::urls::parse_uri(r.url);
    if (!target || to_lower(target->scheme()) != "https") return ErrRedirectScheme();
    if (!r.via.empty() && !SameOrigin(r.via.front(), r.url)) return ErrRedirectOrigin();
    if (static_cast<int>(r.via.size()) >= kMaxRequests) return ErrRedirectCount();
    if (wrapped) return wrapped(r);
    return {};
  };
}

// Works in two passes. First, every literal occurrence of the submitted password is replaced, left
// to right and without overlap. Then the pattern pass runs, for example "Password = hunter2, x"
// becomes "Password = [redacted], x". Groups 1 and 2 are kept, so the key's case and spacing
// survive.
std::string Redact(std::string_view text, std::string_view password) {
  // Compiled once; matching ignores case, and the value runs until whitespace, a comma or a
  // semicolon.
  static const RE2 pattern(R"((?i)(password)(\s*[:=]\s*)([^\s,;]+))");
  std::string out(text);
  // An empty password is skipped: find would match at every position and the loop would never
  // advance.
  if (!password.empty()) {
    std::string replaced;
    std::size_t pos = 0;
    for (;;) {
      auto hit = out.find(password, pos);
      if (hit == std::string::npos) break;
      replaced.append(out, pos, hit - pos).append("[redacted]");
      pos = hit + password.size();
    }
    replaced.append(out, pos, std::string::npos);
    out = std::move(replaced);
  }
  RE2::GlobalReplace(&out, pattern, R"(\1\2[redacted])");
  return out;
}

// A null code counts as missing; a string is trimmed and must be non-empty. Bools, arrays and
// objects are rejected. The numeric text matters because IsSuccessCode compares text: a literal
// "200" succeeds, but "200.0" does not.
Result<std::string> DecodeCode(const boost::json::value& raw, std::optional<std::string> literal) {
  if (raw.is_null()) return make_error("missing response code");
  if (raw.is_string()) {
    auto s = trim_space(std::string_view(raw.get_string()));
    if (s.empty()) return make_error("empty response code");
    return std::string(s);
  }
  // The literal as written wins over the parsed value. An empty literal falls back to printing the
  // value: decimal for int64 and uint64, and boost::json's serialization for doubles.
  if (raw.is_number() && literal && !literal->empty()) return *literal;
  if (raw.is_int64()) return std::to_string(raw.get_int64());
  if (raw.is_uint64()) return std::to_string(raw.get_uint64());
  if (raw.is_double()) return boost::json::serialize(raw);
  return make_error("response code must be a string or a number");
}

// Compares after trimming and uppercasing, so " success " and "ok" pass, while "00" and "200.0" do
// not.
bool IsSuccessCode(std::string_view code) {
  auto c = upper(trim_space(code));
  return c == "0" || c == "OK" || c == "200" || c == "SUCCESS";
}

// Any code containing AUTH or CREDENTIAL counts, for example "UNAUTHORIZED" or
// "invalid_credentials"; 401 and 403 must match exactly.
bool IsAuthenticationCode(std::string_view code) {
  auto c = upper(trim_space(code));
  return c.find("AUTH") != std::string::npos || c.find("CREDENTIAL") != std::string::npos || c == "401" ||
         c == "403";
}

// Recursive. A leaf (no Configs) must carry content, possibly empty, that matches its digest. A
// parent checks its own content only when that content is non-blank, so its SHA256 may then be
// absent. The first failing child stops the walk and is wrapped once per level of nesting. An
// announced endpoint is optional but must pass ValidateEndpoint.
Error VerifySnapshot(const Config& cfg) {
  if (trim_space(cfg.Version).empty()) return make_error("bootstrap response configuration version is missing");
  if (!trim_space(cfg.BootstrapEndpoint).empty()) {
    auto ep = ValidateEndpoint(cfg.BootstrapEndpoint);
    if (!ep) return errorf("bootstrap response endpoint is invalid: %w", ep.error());
  }
  if (cfg.Configs.empty()) {
    if (auto e = check_content_allow_empty(cfg)) return e;
  } else if (!trim_space(cfg.Content).empty()) {
    if (auto e = check_content_strict(cfg)) return e;
  }
  for (const auto& child : cfg.Configs) {
    if (auto e = VerifySnapshot(child)) return errorf("bootstrap server configuration is invalid: %w", e);
  }
  return {};
}

// Redirect refusals are returned as their fixed errors first, so InterpretExchange can recognise
// them. Timeout is tested before cancellation, so a context that hit its deadline reads as a
// timeout. Kind-specific messages follow. An error that is not a TransportError but for which
// find_code finds a code counts as a connection failure. The text of err itself is never included.
Error TranslateTransport(const Context& ctx, const Error& err) {
  if (is(err, ErrRedirectScheme())) return ErrRedirectScheme();
  if (is(err, ErrRedirectOrigin())) return ErrRedirectOrigin();
  if (is(err, ErrRedirectCount())) return ErrRedirectCount();
  auto* te = as<http::TransportError>(err);
  auto kind = te ? te->kind() : http::TransportError::Kind::Other;
  Error ctx_err = ctx.err();
  // When the caller's context ended, its error stays recognisable behind
  // the fixed text, so that a stop is never mistaken for a failure.
  if (kind == http::TransportError::Kind::Timeout || is_deadline(err) || is_deadline(ctx_err)) {
    const char* text = "bootstrap request timed out";
    return ctx_err ? wrap(text, ctx_err) : make_error(text);
  }
  if (kind == http::TransportError::Kind::Canceled || is_canceled(err) || is_canceled(ctx_err))
    return wrap("bootstrap request canceled", ctx_err ? ctx_err : errs::canceled());
  switch (kind) {
    case http::TransportError::Kind::Certificate:
      return make_error("bootstrap TLS certificate verification failed; keeping TLS verification enabled");
    case http::TransportError::Kind::Dns:
      return make_error("bootstrap DNS lookup failed");
    case http::TransportError::Kind::Connection:
      return make_error("bootstrap network connection failed");
    default:
      break;
  }
  if (!te && find_code(err)) return make_error("bootstrap network connection failed");
  return make_error("bootstrap transport request failed");
}

Result<Config> InterpretExchange(const Context& ctx, const Result<http::Response>& res, std::string_view endpoint,
                                 std::string_view password) {
  if (!res) {
    const Error& err = res.error();
    auto* te = as<http::TransportError>(err);
    if (te && te->kind() == http::TransportError::Kind::BodyTooLarge) return make_error("bootstrap response is too large");
    // A reply arrived but its body could not be read to the end.
    if (te && te->status() != 0 && !ctx.done() && te->kind() != http::TransportError::Kind::Canceled) {
      if (te->status() == 401 || te->status() == 403)
        return Authentication(make_error(format("bootstrap config service returned HTTP %d", te->status())));
      return Retryable(make_error("bootstrap response could not be read"));
    }
    // Redirect refusals, cancellations and anything after the context ended are returned untagged
    // so the caller does not retry them; every other transport failure is Retryable.
    Error translated = TranslateTransport(ctx, err);
    bool redirect = is(translated, ErrRedirectScheme()) || is(translated, ErrRedirectOrigin()) ||
                    is(translated, ErrRedirectCount());
    if (ctx.done() || redirect || is_canceled(translated)) return translated;
    return Retryable(translated);
  }
  const http::Response& resp = *res;
  // The body limit is applied here as well, to a complete reply.
  if (resp.body.size() > kMaxResponseBytes) return make_error("bootstrap response is too large");

  ResponseEnvelope env;
  // The decode outcome is held until the status is known, so a non-2xx reply with a non-JSON body
  // still yields the HTTP-status error, with whatever message fields were filled.
  bool decode_failed = static_cast<bool>(json::decode(resp.body, env));

  // Example: 503 with {"message":"busy"} gives "bootstrap config service returned HTTP 503: busy",
  // tagged Retryable. 401 and 403 are Authentication, and 408, 429 and 5xx are Retryable. Other
  // statuses outside 2xx, such as 404 or 3xx, are plain errors.
  if (resp.status < 200 || resp.status > 299) {
    std::string text = format("bootstrap config service returned HTTP %d", resp.status);
    auto msg = response_message(env);
    if (!msg.empty()) text += ": " + Redact(msg, password);
    Error err = make_error(std::move(text));
    if (resp.status == 401 || resp.status == 403) return Authentication(err);
    if (resp.status == 408 || resp.status == 429 || resp.status >= 500) return Retryable(err);
    return err;
  }
  if (decode_failed) return make_error("bootstrap response is not valid JSON");
  // The literal is looked up only when the decoded code is a number.
  auto code = DecodeCode(env.Code, env.Code.is_number() ? CodeLiteral(resp.body) : std::nullopt);
  if (!code) return make_error("bootstrap response code is invalid");

  // The snapshot is verified before it is stamped. fetchedFromEndpoint records the endpoint
  // argument, not a redirect target.
  if (IsSuccessCode(*code)) {
    if (!env.Data) return make_error("bootstrap response configuration is missing");
    if (auto e = VerifySnapshot(*env.Data)) return e;
    Config cfg = std::move(*env.Data);
    cfg.fetchedFromEndpoint = std::string(endpoint);
    return cfg;
  }
  auto msg = response_message(env);
  if (msg.empty()) msg = "remote configuration request rejected";
  // The code is the service's text too, so it gets the same redaction.
  Error err = make_error(format("bootstrap config service error (%s): %s", Redact(*code, password), Redact(msg, password)));
  // A rejection code is never tagged Retryable: it is either Authentication or plain.
  if (IsAuthenticationCode(*code)) return Authentication(err);
  return err;
}

// Lower-case, high nibble first (byte 0x3a gives "3a"), always 64 characters: the form
// decode_digest accepts.
std::string Sha256Hex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  auto d = sha256(data);
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace orb::bootstrap
