/*
 * Checks that errors built with errorf, wrap, join and ErrorImpl subclasses keep their causes
 * reachable through is and as, that Result holds either a value or an error, and that format
 * renders each verb as the listed cases expect. Causes match by identity, not by text, and only
 * the %w verb links a cause; %v copies the text alone.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/format.hpp"

namespace orb {
namespace {

// A custom wrapper: message() passes the wrapped text through and unwrap() exposes it as the one
// cause, so is() and as() can walk past this layer.
class AuthError : public ErrorImpl {
 public:
  explicit AuthError(Error e) : err(std::move(e)) {}
  std::string message() const override { return err.message(); }
  std::vector<Error> unwrap() const override { return {err}; }
  Error err;
};

TEST(Error, CauseRecognisedThroughThreeWrappers) {
  const Error sentinel = make_error("root cause");
  Error e = errorf("layer one: %w", sentinel);
  e = make_error_of<AuthError>(e);
  e = errorf("layer three: %w", e);
  // wrap's message is only its own text (checked below), yet the chain beneath it stays
  // searchable.
  e = wrap("layer four", e);
  EXPECT_TRUE(is(e, sentinel));
  // A new error with the same text is a different error, so is() fails here.
  EXPECT_FALSE(is(e, make_error("root cause")));
  ASSERT_NE(as<AuthError>(e), nullptr);
  // as() finds the wrapper in the middle of the chain; its text is layer one's because message()
  // forwards err.
  EXPECT_EQ(as<AuthError>(e)->message(), "layer one: root cause");
  EXPECT_EQ(e.message(), "layer four");
  // %v embeds the text only, so neither as() nor is() finds anything behind it.
  EXPECT_EQ(as<AuthError>(errorf("plain %v", sentinel)), nullptr);
  EXPECT_FALSE(is(errorf("plain %v", sentinel), sentinel));
}

TEST(Error, JoinedTextIsLinesInOrder) {
  auto a = make_error("first");
  auto b = make_error("second");
  // Empty errors are skipped: three inputs give two lines, and an all-empty join is itself empty.
  auto j = join({a, Error{}, b});
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(is(j, b));
  EXPECT_FALSE(join({Error{}, Error{}}));
  EXPECT_EQ(join({a}).message(), "first");
}

TEST(Error, CancellationAndDeadlineClasses) {
  EXPECT_TRUE(is_canceled(errorf("x: %w", errs::canceled())));
  EXPECT_TRUE(is_deadline(errorf("x: %w", errs::deadline_exceeded())));
  EXPECT_FALSE(is_canceled(errorf("x: %v", errs::canceled())));
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> e = make_error("bad");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
  // A failure path that forgot its error still fails, with a text.
  Result<std::string> forgot = Error{};
  EXPECT_FALSE(forgot.ok());
  EXPECT_TRUE(forgot.error());
  EXPECT_EQ(forgot.error().message(), "unknown error");
}

// Durations print as compound units, so 90 s becomes "1m30s". A missing or extra argument is
// marked inside the output instead of failing.
TEST(Format, Placeholders) {
  std::vector<std::string> kinds{"tcp", "kcp", "quic", "websocket", "wss"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("proxy %s: %v", "web", make_error("boom")), "proxy web: boom"},
      {format("%d items, %t", 42, true), "42 items, true"},
      {format("must be one of %v", kinds), "must be one of [tcp kcp quic websocket wss]"},
      {format("%q", "a\"b\\c\n\x01中"), "\"a\\\"b\\\\c\\n\\x01中\""},
      {format("%q", std::string("\xff")), "\"\\xff\""},
      {format("100%%"), "100%"},
      {format("%5d|%-4s|%04d", 42, "ab", 7), "   42|ab  |0007"},
      {format("%.2f", 3.14159), "3.14"},
      {format("%v", 1.5), "1.5"},
      {format("%x", 255), "ff"},
      {format("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {format("%v", std::chrono::seconds(90)), "1m30s"},
      {format("%v", std::chrono::hours(2) + std::chrono::seconds(3)), "2h0m3s"},
      {format("%v", std::chrono::microseconds(250)), "250\xC2\xB5s"},
      {format("%v", std::chrono::milliseconds(0)), "0s"},
      {format("%v", Error{}), "<nil>"},
      {format("%d"), "%!d(MISSING)"},
      {format("x", 1), "x%!(EXTRA 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Two %w verbs link both causes, so is() matches either one.
TEST(Format, ErrorfKeepsEveryWrappedCause) {
  auto a = make_error("a");
  auto b = make_error("b");
  auto e = errorf("%w and %w", a, b);
  EXPECT_EQ(e.message(), "a and b");
  EXPECT_TRUE(is(e, a));
  EXPECT_TRUE(is(e, b));
}

}  // namespace
}  // namespace orb
