#include "config/pipeline.hpp"

#include "config/load.hpp"
#include "core/format.hpp"

namespace orb::config {

Result<ClientConfig> ParseClientContent(std::string_view text) {
  ClientConfig cfg;
  if (auto e = LoadConfigure(text, cfg, true)) return errorf("bootstrap configuration parsing failed: %w", e);
  if (!cfg.common.includes.empty()) return make_error("bootstrap configuration must not contain includes");
  if (auto e = cfg.common.Complete()) return errorf("bootstrap configuration completion failed: %w", e);
  for (auto& p : cfg.proxies) p.Complete(cfg.common.user);
  for (auto& v : cfg.visitors) v.Complete(cfg.common);
  return cfg;
}

std::pair<Warning, Error> ValidateClient(const ClientConfig* cfg) {
  if (!cfg) return {Warning{}, make_error("rizu client configuration is missing")};
  // The gates stay with this configuration; the process-wide ones are only
  // its defaults, so another node's gates never leak in.
  if (auto gates = cfg->common.FeatureGates(); !gates) return {Warning{}, gates.error()};
  return ValidateAllClientConfig(&cfg->common, cfg->proxies, cfg->visitors);
}

}  // namespace orb::config
