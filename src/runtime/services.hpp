// Turning the configuration texts of a snapshot into tunnel services: the
// per-text pipeline (strict load, no includes, no token read from a local
// file, completion, validation), the comparison that decides between an
// in-place list update and a new service set, the node names the status
// views show, and where a remote `log.to` may write.
//
// Remote texts come from the configuration service, not from the user, so
// none of them may make this program read or write a local file of its
// choosing: includes and `auth.tokenSource` are refused, and the process
// log goes to standard output or to a file inside the program's own log
// folder ($XDG_STATE_HOME/orbelund/log, else ~/.local/state/orbelund/log).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace orb::runtime {

// One node's parsed configuration: common part (completed, with the
// run-time credential), proxies and visitors (completed), in order.
using ServiceConfig = config::ClientConfig;

// Loads, checks and completes one text.
Result<ServiceConfig> parseClientContent(std::string_view text);
// Validates one node; a warning is printed to standard output.
Error validateClient(const ServiceConfig* cfg);
// Every text in order; the first failure wins.
Result<std::vector<ServiceConfig>> serviceConfigsFromContents(const std::vector<std::string>& texts);
// Stores the trimmed credential in every node ("远程配置响应缺少运行凭据" when blank).
Error applyBootstrapCredential(std::vector<ServiceConfig>& cfgs, std::string_view capability);
// Same length, non-empty, and equal common parts apart from the credential.
bool sameBootstrapConnections(const std::vector<ServiceConfig>& a, const std::vector<ServiceConfig>& b);

// "host:port" ("[v6]:port"), or "节点-N" (N from 1) without a server address.
std::string desktopNodeName(const config::ClientCommonConfig* cfg, int position);

// The process log settings a node's `log` section asks for, with `to`
// confined as described above. A `to` that would leave the log folder is
// not honoured: the log goes to standard output and `refused` says why.
struct LogTarget {
  log::Options options;
  Error refused;
};
Result<LogTarget> desktopLogTarget(const config::LogConfig& lc, const std::map<std::string, std::string>& env);
// $XDG_STATE_HOME/orbelund/log or ~/.local/state/orbelund/log ("" when neither is known).
std::string desktopLogFolder(const std::map<std::string, std::string>& env);

}  // namespace orb::runtime
