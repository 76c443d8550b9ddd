// The update manifest: decoded, checked and its signature verified against
// a fixed public key, as a mirror's answer would be.
#include <string_view>

#include "core/json.hpp"
#include "update/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  orb::update::Manifest m;
  if (orb::json::decode(body, m)) return 0;
  if (orb::update::validateManifest(m)) return 0;
  static const std::string key(32, '\x42');
  (void)orb::update::verifySignature(m, key);
  return 0;
}
