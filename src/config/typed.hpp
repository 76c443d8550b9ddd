// Internal helper of the typed-record decoders.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "core/error.hpp"

namespace orb::config::detail {

// Reads only the `type` key of an entry (exact key preferred, else one that
// matches ignoring letter case); a missing key reads as "".
Result<std::string> read_type_key(const boost::json::value& jv);

}  // namespace orb::config::detail
