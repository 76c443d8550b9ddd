// Status records the connection runtime hands to the desktop controller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orb::desktop {

struct DesktopNodeStatus {
  std::string Name;
  std::string State;
  int Tunnels = 0;
  bool operator==(const DesktopNodeStatus&) const = default;
};
inline auto json_fields(const DesktopNodeStatus*) {
  using namespace orb::json;
  return std::make_tuple(field("name", &DesktopNodeStatus::Name), field("state", &DesktopNodeStatus::State),
                         field("tunnels", &DesktopNodeStatus::Tunnels));
}

struct DesktopTunnelStatus {
  std::string Node;
  std::string Name;
  std::string State;
  bool operator==(const DesktopTunnelStatus&) const = default;
};
inline auto json_fields(const DesktopTunnelStatus*) {
  using namespace orb::json;
  return std::make_tuple(field("node", &DesktopTunnelStatus::Node), field("name", &DesktopTunnelStatus::Name),
                         field("state", &DesktopTunnelStatus::State));
}

// One record from the runtime. A list that is carried (even empty) replaces
// the rows the window shows; a list that is absent leaves them alone, which
// is why both lists are optional rather than plain vectors.
struct DesktopStatus {
  std::string State;
  std::string Message;
  int Services = 0;
  int TunnelCount = 0;
  std::string Log;  // one or more timestamped lines separated by '\n'
  std::optional<std::vector<DesktopNodeStatus>> Nodes;
  std::optional<std::vector<DesktopTunnelStatus>> TunnelStates;
};
inline auto json_fields(const DesktopStatus*) {
  using namespace orb::json;
  return std::make_tuple(field("state", &DesktopStatus::State), field("message", &DesktopStatus::Message),
                         field("services", &DesktopStatus::Services),
                         field("tunnelCount", &DesktopStatus::TunnelCount),
                         field("log", &DesktopStatus::Log, omitempty), field("nodes", &DesktopStatus::Nodes, omitempty),
                         field("tunnels", &DesktopStatus::TunnelStates, omitempty));
}

}  // namespace orb::desktop
