/*
 * Exercises the json module, where an overload of json_fields for a type returns its field
 * descriptors in order. encode writes fields in that order, lifts an embedded struct's fields to
 * the top level, drops omitempty fields holding default values and sorts map keys. decode matches
 * keys ignoring case, with an exact match winning, and skips unknown keys unless disallow_unknown
 * is set. Decode errors name the offending key and its path.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace orb {
namespace {

struct Base {
  std::string user;
  int port = 0;
};
inline auto json_fields(const Base*) {
  using namespace json;
  // With omitempty, a port of 0 is left out, which is why the first expected output below shows
  // user without port.
  return std::make_tuple(field("user", &Base::user), field("port", &Base::port, omitempty));
}

struct Rec {
  std::string version;
  Base base;
  std::vector<std::string> names;
  std::map<std::string, std::string> metas;
  std::optional<bool> flag;
  bool on = false;
  double ratio = 0;
  std::int64_t big = 0;
};
inline auto json_fields(const Rec*) {
  using namespace json;
  // embed puts user and port directly in Rec's object, not under a key of their own. big has no
  // omitempty, so it is always written.
  return std::make_tuple(field("version", &Rec::version), embed(&Rec::base),
                         field("names", &Rec::names, omitempty), field("metas", &Rec::metas, omitempty),
                         field("flag", &Rec::flag, omitempty), field("on", &Rec::on, omitempty),
                         field("ratio", &Rec::ratio, omitempty), field("big", &Rec::big));
}

TEST(Json, EncodesInDeclaredOrderWithOmitEmptyAndSortedMaps) {
  Rec r;
  r.version = "1.4.1";
  r.base.user = "alice";
  r.metas = {{"z", "1"}, {"a", "2"}};
  r.big = -5;
  // names is empty, flag is unset, on is false and ratio is 0, so all four are dropped; metas was
  // filled z first but comes out sorted.
  EXPECT_EQ(json::encode(r), R"({"version":"1.4.1","user":"alice","metas":{"a":"2","z":"1"},"big":-5})");
  r.flag = false;
  r.on = true;
  r.ratio = 0.5;
  r.names = {"x"};
  // flag is written as false: an optional counts as present once it is set, whatever its value.
  EXPECT_EQ(json::encode(r),
            R"({"version":"1.4.1","user":"alice","names":["x"],"metas":{"a":"2","z":"1"},"flag":false,"on":true,"ratio":0.5,"big":-5})");
}

TEST(Json, EscapesLikeThePeersExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_escaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Whole doubles lose the ".0", exponents carry a sign and two digits, and the largest uint64 is
// written digit for digit.
TEST(Json, NumbersAsUsualEncodersWriteThem) {
  EXPECT_EQ(json::encode(1.0), "1");
  EXPECT_EQ(json::encode(0.1), "0.1");
  EXPECT_EQ(json::encode(1e21), "1e+21");
  EXPECT_EQ(json::encode(1e-7), "1e-07");
  EXPECT_EQ(json::encode(std::uint64_t(18446744073709551615ull)), "18446744073709551615");
}

TEST(Json, DecodeMatchesKeysIgnoringCaseExactFirst) {
  Rec r;
  // VERSION, User and Flag reach their fields through case folding, User lands in the embedded
  // base, and "extra" is ignored.
  auto err = json::decode(R"({"VERSION":"2","User":"bob","port":7,"names":["a","b"],"Flag":true,"extra":1})", r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(r.base.user, "bob");
  EXPECT_EQ(r.base.port, 7);
  EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.flag, true);

  struct Two {
    std::string a, b;
  };
  (void)sizeof(Two);
}

struct CaseRec {
  std::string lower;
  std::string upper;
};
// Two keys that differ only in case, so each also folds to the other.
inline auto json_fields(const CaseRec*) {
  using namespace json;
  return std::make_tuple(field("name", &CaseRec::lower), field("Name", &CaseRec::upper));
}

TEST(Json, ExactKeyBeatsFoldedKey) {
  CaseRec c;
  // Each key goes to its exact match, whatever order the keys arrive in.
  ASSERT_FALSE(json::decode(R"({"Name":"U","name":"l"})", c));
  EXPECT_EQ(c.lower, "l");
  EXPECT_EQ(c.upper, "U");
}

TEST(Json, DecodeErrorsNameTheKey) {
  Rec r;
  // The same unknown key that decode skips by default becomes an error naming it.
  auto e = json::decode(R"({"version":"1","extra":1})", r, {.disallow_unknown = true});
  EXPECT_EQ(e.message(), R"(json: unknown field "extra")");
  e = json::decode(R"({"port":"x"})", r);
  // The error path indexes into arrays: "names.1" is the second element.
  EXPECT_EQ(e.message(), R"(json: cannot unmarshal string into field "port" of type int32)");
  e = json::decode(R"({"names":["a",3]})", r);
  EXPECT_EQ(e.message(), R"(json: cannot unmarshal number into field "names.1" of type string)");
  // A fraction or an out-of-range number for the int field is rejected, and so is truncated input.
  e = json::decode(R"({"port":1.5})", r);
  EXPECT_TRUE(e);
  e = json::decode(R"({"port":99999999999})", r);
  EXPECT_TRUE(e);
  e = json::decode(R"({"version":)", r);
  EXPECT_TRUE(e);
}

}  // namespace
}  // namespace orb

namespace orb {
namespace {
struct Empty {};
// An empty tuple describes a type with no fields.
inline auto json_fields(const Empty*) { return std::tuple<>(); }

TEST(Json, RecordWithoutFields) {
  EXPECT_EQ(json::encode(Empty{}), "{}");
  Empty e;
  EXPECT_FALSE(json::decode(R"({"a":1})", e));
  // With no fields, every key is unknown, so only disallow_unknown makes this input fail.
  EXPECT_TRUE(json::decode(R"({"a":1})", e, {.disallow_unknown = true}));
}
}  // namespace
}  // namespace orb
