// Small text helpers shared by every module.
#pragma once

#include <string_view>

namespace orb {

// Equal length and equal bytes, compared without an early exit, so the time
// taken does not tell how many leading bytes matched.
bool ConstantTimeEqString(std::string_view a, std::string_view b);

}  // namespace orb
