#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orb
