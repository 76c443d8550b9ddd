// The configuration client's rules that do not need a network: endpoint
// checks, the redirect policy, redaction, result codes, snapshot
// verification, and turning one HTTP exchange into a snapshot or a
// classified error.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace orb::bootstrap {

// Largest accepted reply body.
inline constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;
// Requests (the first one plus redirects) after which no redirect is followed.
inline constexpr int kMaxRequests = 10;

// Trims and checks an endpoint URL: https only, a host, no credentials, no
// fragment, no control characters, at most 512 bytes. Returns the trimmed
// text.
Result<std::string> ValidateEndpoint(std::string_view raw);

// Same scheme and host (ignoring letter case) and the same port, an absent
// https port counting as "443".
bool SameOrigin(std::string_view a, std::string_view b);

// Follows a redirect only to https, only to the origin of the first request
// and only while fewer than ten requests were made; then defers to `wrapped`.
http::RedirectPolicy MakeRedirectPolicy(http::RedirectPolicy wrapped = nullptr);

// Hides the submitted password and any "password: value" / "password=value"
// in a text that came from the service.
std::string Redact(std::string_view text, std::string_view password);

// The result code as text: a non-empty string (trimmed) or a number's text.
// `literal` is the number as written in the reply (see CodeLiteral); without
// it a number is printed from its value.
Result<std::string> DecodeCode(const boost::json::value& raw, std::optional<std::string> literal = std::nullopt);
// The literal text of the reply's top-level "code" member when it is a
// number (the member the decoder takes: keys in any letter case, the last
// one winning); nothing otherwise.
std::optional<std::string> CodeLiteral(std::string_view body);
bool IsSuccessCode(std::string_view code);
bool IsAuthenticationCode(std::string_view code);

// Checks a snapshot and its children at any depth: versions, announced
// endpoints and every text against its SHA-256 digest.
Error VerifySnapshot(const Config& cfg);

// Sorts a failed exchange into the client's fixed English messages.
Error TranslateTransport(const Context& ctx, const Error& err);

// Turns the outcome of one exchange with `endpoint` into a verified snapshot
// or a classified error; `password` is the one that was submitted.
Result<Config> InterpretExchange(const Context& ctx, const Result<http::Response>& res, std::string_view endpoint,
                                 std::string_view password);

// Lower-case hexadecimal SHA-256 of a text.
std::string Sha256Hex(std::string_view data);

}  // namespace orb::bootstrap
