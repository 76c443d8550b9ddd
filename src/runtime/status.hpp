// What the desktop shows of a session, as pure functions of what the
// services report: tunnel and node states, the phase summary, the user log
// lines with their time stamps and level tags, the texts of every record,
// the sanitiser for errors that reach the user, and the status monitor's
// change detection.
//
// Model
// - A session's picture is a list of `NodeView`s (one per node, in snapshot
//   order) plus a phase lookup that asks the running services for a proxy's
//   phase (the first service that knows the name answers). Everything here
//   works on that picture, so it can be exercised without services.
// - The status monitor's memory (`TransitionTracker`) is a plain value fed
//   one picture per pass; it says whether a record is due and with which
//   transition lines.
// No threads, no locks: callers copy what they need first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "desktop/status.hpp"

namespace orb::runtime {

using desktop::DesktopNodeStatus;
using desktop::DesktopStatus;
using desktop::DesktopTunnelStatus;

// Tunnel states.
inline constexpr std::string_view kTunnelOnline = "在线";
inline constexpr std::string_view kTunnelConnecting = "连接中";
inline constexpr std::string_view kTunnelOffline = "离线";
inline constexpr std::string_view kTunnelVisitor = "状态不可查（访客）";
// Node states.
inline constexpr std::string_view kNodeConnected = "已连接";
inline constexpr std::string_view kNodeConnecting = "连接中";
inline constexpr std::string_view kNodeOffline = "离线";
inline constexpr std::string_view kNodeUnverified = "未核验";

// One node as the status views see it.
struct NodeView {
  std::string name;  // desktopNodeName
  bool reconnecting = true;  // a node without a service counts as reconnecting
  std::vector<std::string> proxies;
  std::vector<std::string> visitors;
};

// A proxy's phase and detail (remote address when running, else its error);
// an empty phase when no service knows the name.
struct ProxyPhase {
  std::string phase;
  std::string detail;
};
using PhaseLookup = std::function<ProxyPhase(const std::string& proxy)>;

// The tunnel state of a proxy from its phase and its node's reconnecting flag.
std::string_view desktopTunnelState(std::string_view phase, bool reconnecting);

struct ConnectionSnapshot {
  std::vector<DesktopNodeStatus> nodes;
  std::vector<DesktopTunnelStatus> tunnels;
};
ConnectionSnapshot desktopConnectionStatuses(const std::vector<NodeView>& nodes, const PhaseLookup& phase);

struct PhaseSummary {
  int online = 0;
  int connecting = 0;
  int offline = 0;
  std::vector<std::string> lines;  // "[节点 N] [隧道 P] → state", proxies only
};
PhaseSummary desktopTunnelPhaseSummary(const std::vector<NodeView>& nodes, const PhaseLookup& phase);

// Proxies plus visitors over all nodes.
int desktopTunnelTotal(const std::vector<NodeView>& nodes);

// The signature the fetch and apply steps keep.
std::string desktopStepSignature(int services, int tunnels, const PhaseSummary& s);

// Record texts; `retry_seconds` is the poll interval in force.
std::string desktopNoTunnelLog(int services, int retry_seconds);
std::string desktopConfiguredLog(int services, int tunnels, const std::vector<std::string>& lines, int retry_seconds);
std::string desktopSyncedLog(int services, int tunnels, const PhaseSummary& s, int retry_seconds);
std::string desktopSyncErrorLog(std::string_view class_text, int retry_seconds);
std::string desktopWorkConnLog(std::string_view node, std::string_view proxy);

// "[hh:mm:ss] [LEVEL] text" for every line of `text`; the level comes from
// the state word and the line's own words unless the line carries a tag.
std::string formatDesktopLog(std::string_view state, std::string_view text,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The user text of a known service rejection code, or nothing.
std::optional<std::string_view> knownCodeText(std::string_view code);

// Hides the password and turns a service rejection ("bootstrap config
// service error (CODE): message") into the user's text for that code.
Error sanitize(const Error& err, std::string_view password);
std::string sanitizeText(std::string_view text, std::string_view password);
// The user text for a service rejection code carried anywhere in the
// error's text, if the code is a known one.
std::optional<std::string_view> knownCodeTextOf(const Error& err);

// The status monitor's memory of the last pass.
class TransitionTracker {
 public:
  struct Record {
    std::string state;
    std::string message;
    std::vector<std::string> lines;  // transition lines, possibly none
  };
  // Feeds one pass; returns the record to emit, or nothing when the picture
  // is the one last reported. Passes without proxies change nothing.
  std::optional<Record> pass(const std::vector<NodeView>& nodes, const PhaseLookup& phase);
  // The next pass with proxies reports its picture even when unchanged
  // (transitions are still computed against the last states).
  void forget_signature() { signature_.clear(); }

 private:
  std::string signature_;
  std::map<std::string, std::string> states_;
};

}  // namespace orb::runtime
