// Loading configuration text (TOML, JSON or YAML) into records.
#pragma once

#include <boost/json/value.hpp>
#include <mutex>
#include <string_view>

#include "config/types.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orb::config {

namespace detail {
// Holds the loader lock and the strict flag for the duration of one load.
class LoadScope {
 public:
  explicit LoadScope(bool strict);
  ~LoadScope();
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// Turns configuration text into one JSON tree: TOML when the text is TOML,
// else JSON when it starts with "{", else YAML. `strict` drops top-level
// YAML keys beginning with "." (they are never configuration keys).
Result<boost::json::value> config_to_json(std::string_view text, bool strict);

// The YAML and TOML halves on their own (tests and tools).
Result<boost::json::value> yaml_to_json(std::string_view text);
Result<boost::json::value> toml_to_json(std::string_view text);
}  // namespace detail

// Decodes configuration text into `target`. Keys match fields ignoring
// letter case (an exact match preferred); with `strict`, a key that matches
// no field fails the load and the error names it. Loads are serialised
// because the strict flag is process-wide.
template <class T>
Error LoadConfigure(std::string_view text, T& target, bool strict) {
  detail::LoadScope scope(strict);
  auto tree = detail::config_to_json(text, strict);
  if (!tree) return tree.error();
  return json::decode_value(*tree, target, {.disallow_unknown = strict});
}

}  // namespace orb::config
