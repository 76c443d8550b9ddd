/*
 * Builds a snapshot's change key by concatenating its deciding fields and recursing through the
 * children in order, and lists the snapshot's configuration texts.
 */
#include "bootstrap/config.hpp"

namespace orb::bootstrap {

namespace {
void append_key(std::string& out, const Config& cfg) {
  out += cfg.Version;
  // NUL separators stop neighbouring fields from running together, so "ab","c" and "a","bc" give
  // different keys.
  out.push_back('\0');
  out += cfg.TunnelVersion;
  out.push_back('\0');
  out += cfg.BootstrapEndpoint;
  out.push_back('\0');
  // An absent interval is written as a word, so it never matches any number.
  out += cfg.RefreshIntervalSeconds ? std::to_string(*cfg.RefreshIntervalSeconds) : std::string("default");
  out.push_back('\0');
  out += cfg.SHA256;
  for (const auto& child : cfg.Configs) append_key(out, child);
}
}  // namespace

std::string ChangeKey(const Config& cfg) {
  std::string out;
  append_key(out, cfg);
  return out;
}

std::vector<std::string> Contents(const Config& cfg) {
  if (cfg.Configs.empty()) return {cfg.Content};
  std::vector<std::string> out;
  out.reserve(cfg.Configs.size());
  for (const auto& child : cfg.Configs) out.push_back(child.Content);
  return out;
}

}  // namespace orb::bootstrap
