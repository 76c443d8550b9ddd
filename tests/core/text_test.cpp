#include <gtest/gtest.h>

#include <optional>

#include "core/text.hpp"

namespace orb {
namespace {

TEST(Text, ConstantTimeEqString) {
  struct Case {
    const char *a, *b;
    bool eq;
  } cases[] = {{"", "", true}, {"admin", "admin", true}, {"admin", "admiN", false}, {"admin", "admin2", false},
               {"", "x", false}};
  for (auto c : cases) EXPECT_EQ(ConstantTimeEqString(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(Text, TrimFoldLower) {
  EXPECT_EQ(trim_space(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  EXPECT_TRUE(equal_fold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equal_fold("abc", "abd"));
  EXPECT_FALSE(equal_fold("abc", "abcd"));
  EXPECT_FALSE(equal_fold("[", "{"));  // not letters: no folding
  EXPECT_EQ(to_lower("MiXeD-09_\xc3\x89"), "mixed-09_\xc3\x89");
}

TEST(Text, Base64Rfc4648Vectors) {
  struct Case {
    std::string raw;
    const char *std_form, *url_form;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std_form);
    EXPECT_EQ(base64_encode(c.raw), c.std_form);
    EXPECT_EQ(base64url_encode(c.raw), c.url_form);
    auto s = base64_decode(c.std_form);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, c.raw);
    auto u = base64url_decode(c.url_form);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(*u, c.raw);
  }
  std::string out = "Basic ";
  base64_append(out, "user:pw");
  EXPECT_EQ(out, "Basic dXNlcjpwdw==");
  // Line breaks are skipped.
  auto wrapped = base64_decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "foobar");
}

TEST(Text, Base64RoundTripsLongInputsWithBreaksAnywhere) {
  // Long texts go four characters at a time; a line break or the padding
  // may fall anywhere in a quantum.
  for (std::size_t n = 0; n < 300; n += 7) {
    std::string raw(n, '\0');
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<char>(i * 37 + n);
    const std::string text = base64_encode(raw);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, text.size() / 2, text.size()}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, break at " + std::to_string(cut));
      std::string wrapped = text;
      wrapped.insert(std::min(cut, wrapped.size()), "\r\n");
      auto r = base64_decode(wrapped);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, raw);
    }
  }
}

TEST(Text, Base64RejectsBadInput) {
  struct Case {
    const char* text;
    bool url;
    const char* error;
  } cases[] = {
      {"Zm9vY", false, "illegal base64 data at input byte 5"},    // not whole quanta
      {"Zg", false, "illegal base64 data at input byte 2"},       // padding required
      {"Zg=", false, "illegal base64 data at input byte 3"},      // half the padding
      {"Z===", false, "illegal base64 data at input byte 1"},     // padding after one sextet
      {"Zm9v=", false, "illegal base64 data at input byte 4"},    // padding after a whole quantum
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"}, // data after padding
      {"Zm9v!A==", false, "illegal base64 data at input byte 4"}, // outside the alphabet
      {"Zm 9v", false, "illegal base64 data at input byte 2"},    // spaces are not skipped
      {"-_8=", false, "illegal base64 data at input byte 0"},     // URL letters in the standard form
      {"+/8", true, "illegal base64 data at input byte 0"},       // and the other way round
      {"Z", true, "illegal base64 data at input byte 1"},         // six bits make no byte
      {"Zg=x", true, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(PercentDecode, DecodesOnceAndRefusesMalformedEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a%20b", "/a b"},
      {"%2e%2E/x", "../x"},        // either letter case
      {"%252e", "%2e"},            // decoded once, not twice
      {"a+b", "a+b"},              // a path keeps '+'
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%4", std::nullopt},        // cut short at the end
      {"%zz", std::nullopt},
      {"x%2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
}

}  // namespace
}  // namespace orb
