// Client configuration, all in one include.
//
//   ClientConfig cfg;                           // records: client.hpp, proxy.hpp, visitor.hpp, plugin.hpp
//   LoadConfigure(text, cfg, /*strict=*/true);  // TOML, JSON or YAML text -> records (load.hpp)
//   cfg.common.Complete();                      // defaults; proxies: Complete(user), visitors: Complete(common)
//   auto gates = cfg.common.FeatureGates();     // its gates over the process-wide defaults
//   auto [warning, err] = ValidateAllClientConfig(&cfg.common, cfg.proxies, cfg.visitors);
//
// `ParseClientContent` + `ValidateClient` (pipeline.hpp) run exactly those
// steps the way the desktop runtime applies a received configuration,
// including the refusal of include lists.
//
// Notes for users of the records:
// - Typed entries decode through a process-wide strict flag that only
//   LoadConfigure sets; decode configuration text through LoadConfigure,
//   not through json::decode directly.
// - `ClientCommonConfig::operator==` compares every field, RuntimeCapability
//   included; clear it on copies when comparing connection settings only.
// - `ProxyBaseConfig::MarshalToMsg` fills only the shared part of NewProxy;
//   call it through the ProxyConfigurer (or TypedProxyConfig) for the kind's
//   own keys.
#pragma once

#include "config/client.hpp"
#include "config/featuregate.hpp"
#include "config/load.hpp"
#include "config/pipeline.hpp"
#include "config/plugin.hpp"
#include "config/proxy.hpp"
#include "config/types.hpp"
#include "config/validation.hpp"
#include "config/visitor.hpp"
