// Small text helpers shared by every module: the one trim, letter-case
// compare, lower-case and base64 codec.
//
// Everything here works on ASCII and leaves other bytes alone (UTF-8 passes
// through untouched), independent of the C locale.
// - White space is " \t\n\v\f\r".
// - base64 is RFC 4648: the standard alphabet with '=' padding, or the URL
//   and file name alphabet ('-', '_') without padding. Decoders skip CR and
//   LF (encoders elsewhere wrap long lines) and refuse anything else outside
//   the alphabet, misplaced padding and impossible lengths, naming the byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orb {

bool is_space(char c);
// `s` without leading and trailing white space.
std::string_view trim_space(std::string_view s);

// Equal ignoring the letter case of A-Z.
bool equal_fold(std::string_view a, std::string_view b);
// A-Z turned into a-z.
std::string to_lower(std::string_view s);

std::string base64_encode(std::string_view raw);
// Appends the encoding of `raw` to `out` (no allocation when it has room).
void base64_append(std::string& out, std::string_view raw);
Result<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view raw);
// Padding is accepted when present, as some peers send it.
Result<std::string> base64url_decode(std::string_view text);

// The pieces of `s` between occurrences of `sep` (empty pieces kept; an
// empty text gives one empty piece). The views point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep);

// Decodes each %XX escape of a URL path once ('+' stays '+'); nullopt for a
// malformed escape (a '%' without two hex digits after it).
std::optional<std::string> percent_decode(std::string_view s);

// Equal length and equal bytes, compared without an early exit, so the time
// taken does not tell how many leading bytes matched.
bool ConstantTimeEqString(std::string_view a, std::string_view b);

}  // namespace orb
