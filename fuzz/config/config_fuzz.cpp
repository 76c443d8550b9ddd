// The configuration loader: TOML, JSON or YAML text into the client's
// records (strict, as texts from the configuration service are loaded), and
// the YAML half on its own, which TOML texts never reach.
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orb::config::ClientConfig cfg;
  (void)orb::config::LoadConfigure(text, cfg, true);
  (void)orb::config::detail::yaml_to_json(text);
  return 0;
}
