/*
 * Turns a snapshot's configuration texts into completed, validated service configs, compares sets
 * of them, names nodes for the status views and decides where a remote log destination may write.
 * serviceConfigsFromContents runs parseClientContent on each text and validates only after every
 * text has parsed; applyBootstrapCredential then stamps the trimmed credential onto each node.
 * desktopLogTarget starts from console output and switches to a file only after the path has been
 * checked against desktopLogFolder and the folder has been created.
 */
#include "runtime/services.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "config/load.hpp"
#include "config/pipeline.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::runtime {
namespace {

namespace fs = std::filesystem;

// A missing key and a key set to an empty value both give an empty string.
std::string get(const std::map<std::string, std::string>& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

Result<ServiceConfig> parseClientContent(std::string_view text) {
  ServiceConfig cfg;
  if (auto e = config::LoadConfigure(text, cfg, true)) return errorf("bootstrap configuration parsing failed: %w", e);
  // Includes are refused before Complete runs, so no included file is ever opened.
  if (!cfg.common.includes.empty()) return make_error("bootstrap configuration must not contain includes");
  // Completing resolves the source by reading the file it names.
  if (cfg.common.auth.tokenSource)
    return make_error("bootstrap configuration must not read auth.tokenSource from a local file");
  if (auto e = cfg.common.Complete()) return errorf("bootstrap configuration completion failed: %w", e);
  // Proxies are completed with the user from the common part, and visitors with the whole common
  // part.
  for (auto& p : cfg.proxies) p.Complete(cfg.common.user);
  for (auto& v : cfg.visitors) v.Complete(cfg.common);
  return cfg;
}

Error validateClient(const ServiceConfig* cfg) {
  // A warning is printed but never fails the node; only err decides.
  auto [warning, err] = config::ValidateClient(cfg);
  if (warning) {
    std::printf("WARNING: %s\n", warning.message().c_str());
    std::fflush(stdout);
  }
  return err;
}

Result<std::vector<ServiceConfig>> serviceConfigsFromContents(const std::vector<std::string>& texts) {
  // An empty list is an error here; apply_snapshot handles a list of blank texts before it reaches
  // this.
  if (texts.empty()) return make_error("bootstrap configuration is missing");
  std::vector<ServiceConfig> out;
  for (const auto& t : texts) {
    auto cfg = parseClientContent(t);
    if (!cfg) return cfg.error();
    out.push_back(std::move(*cfg));
  }
  // Validation starts only once every text has parsed, so a parse failure in a later text wins
  // over a validation failure in an earlier one.
  for (const auto& c : out) {
    if (auto e = validateClient(&c)) return e;
  }
  return out;
}

Error applyBootstrapCredential(std::vector<ServiceConfig>& cfgs, std::string_view capability) {
  // Surrounding space is dropped, e.g. "  x  " is stored as "x".
  auto cap = trim_space(capability);
  if (cap.empty()) return make_error("远程配置响应缺少运行凭据");
  for (auto& c : cfgs) c.common.RuntimeCapability = std::string(cap);
  return {};
}

bool sameBootstrapConnections(const std::vector<ServiceConfig>& a, const std::vector<ServiceConfig>& b) {
  // An empty side counts as different, so the in-place path is never taken from or to an empty
  // set.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The common parts are copied so the credential can be cleared without touching the inputs,
    // leaving the credential out of the comparison.
    auto x = a[i].common, y = b[i].common;
    x.RuntimeCapability.clear();
    y.RuntimeCapability.clear();
    if (!(x == y)) return false;
  }
  return true;
}

std::string desktopNodeName(const config::ClientCommonConfig* cfg, int position) {
  if (cfg) {
    auto host = trim_space(cfg->serverAddr);
    if (!host.empty()) {
      std::string h(host);
      // A host that contains a colon is taken as IPv6 and bracketed, e.g. ::1 with port 7000 gives
      // [::1]:7000.
      if (h.find(':') != std::string::npos) h = "[" + h + "]";
      return format("%s:%d", h, cfg->serverPort);
    }
  }
  // Numbering comes from the caller's position, which starts at 1.
  return format("节点-%d", position);
}

std::string desktopLogFolder(const std::map<std::string, std::string>& env) {
  auto state = get(env, "XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored and HOME is used instead.
  if (!state.empty() && state.front() == '/') return (fs::path(state) / "orbelund" / "log").string();
  auto home = get(env, "HOME");
  if (home.empty()) return {};
  return (fs::path(home) / ".local" / "state" / "orbelund" / "log").string();
}

Result<LogTarget> desktopLogTarget(const config::LogConfig& lc, const std::map<std::string, std::string>& env) {
  LogTarget t;
  if (!lc.level.empty()) {
    auto l = log::parse_level(lc.level);
    if (!l) return l.error();
    t.options.level = *l;
  }
  // max_days is set only for a positive value; zero or less keeps the default.
  if (lc.maxDays > 0) t.options.max_days = static_cast<int>(lc.maxDays);
  t.options.disable_color = lc.disablePrintColor;
  t.options.output = "console";
  std::string to(trim_space(lc.to));
  // An empty or "console" target needs no folder and is returned at once.
  if (to.empty() || to == "console") return t;

  auto folder = desktopLogFolder(env);
  fs::path target;
  const fs::path given(to);
  if (folder.empty()) {
    // The log still goes to the console; refused only explains why.
    t.refused = make_error(format("log.to %q is not honoured: no log folder (HOME is not set)", to));
    return t;
  }
  // A bare file name is placed in the folder, e.g. client.log becomes the folder plus /client.log;
  // "." and ".." are not names.
  if (to.find('/') == std::string::npos && to != "." && to != "..") {
    target = fs::path(folder) / given;
  } else if (given.is_absolute() && given.lexically_normal().parent_path() == fs::path(folder).lexically_normal() &&
             given.filename() != "." && given.filename() != ".." && !given.filename().empty()) {
    // Reached only for an absolute path whose normalised parent is the folder itself, so
    // subfolders and paths that leave the folder are refused.
    target = given.lexically_normal();
  } else {
    t.refused = make_error(format("log.to %q is not honoured: only \"console\" or a file name inside %s", to, folder));
    return t;
  }
  std::error_code ec;
  // The folder is created on demand; a failure keeps console output and records why.
  fs::create_directories(folder, ec);
  if (ec) {
    t.refused = make_error(format("log.to %q is not honoured: cannot create %s: %s", to, folder, ec.message()));
    return t;
  }
  ::chmod(folder.c_str(), 0700);
  // A link placed there would send the writes elsewhere.
  if (fs::is_symlink(target, ec)) {
    t.refused = make_error(format("log.to %q is not honoured: %s is a symbolic link", to, target.string()));
    return t;
  }
  // Only a path that passed every check becomes the output.
  t.options.output = target.string();
  return t;
}

}  // namespace orb::runtime
