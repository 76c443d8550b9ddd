// The record the page renders: the whole visible state of the window.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/status.hpp"

namespace orb::desktop {

struct ViewState {
  std::string Phase;
  std::string Version;
  bool Configured = false;
  std::string Account;
  std::string Message;
  bool Remember = false;
  std::string Update;
  std::string UpdateVersion;
  bool Updating = false;
  std::string UpdateError;
  std::vector<std::string> Logs;
  std::vector<DesktopNodeStatus> Nodes;
  std::vector<DesktopTunnelStatus> Tunnels;
};

// Keys in the page's order; empty lists are written as null (the page treats
// null and [] alike), empty update fields are left out.
void json_encode(orb::json::Writer& w, const ViewState& s);

inline std::string encodeViewState(const ViewState& s) { return orb::json::encode(s); }

}  // namespace orb::desktop
