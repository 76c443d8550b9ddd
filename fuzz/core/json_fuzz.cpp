// The JSON decoder: any text either fails cleanly or parses to a value
// whose encoding parses again. (Not compared for equality: Boost.JSON 1.81
// reads some long floats one unit in the last place off, and floats with
// integral values are written without a point, as the peers write them.)
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = orb::json::parse(text);
  if (!v) return 0;
  const auto once = orb::json::encode(*v);
  auto again = orb::json::parse(once);
  if (!again) {
    std::fprintf(stderr, "encoding does not parse: %s\n", once.c_str());
    std::abort();
  }
  return 0;
}
