// The per-content pipeline the desktop runtime runs on every configuration
// text it receives: strict load, include rejection, completion, feature
// gates, validation. `orbelund-tool verify` runs the very same steps.
#pragma once

#include <string_view>
#include <utility>

#include "config/client.hpp"
#include "config/validation.hpp"
#include "core/error.hpp"

namespace orb::config {

// Loads one text strictly, refuses include lists, completes the common part
// and then every proxy (with the `user` prefix) and visitor.
Result<ClientConfig> ParseClientContent(std::string_view text);

// Checks the configuration's feature gates (on top of the process-wide
// defaults, which it leaves alone) and validates it. A warning does not fail
// the content.
std::pair<Warning, Error> ValidateClient(const ClientConfig* cfg);

}  // namespace orb::config
