/*
 * Turns a session's picture (nodes, their proxies and visitors, and a per-proxy phase lookup) into
 * the states and texts the desktop shows. desktopTunnelState is the one mapping from a reported
 * phase to a tunnel state. The connection snapshot, the phase summary and TransitionTracker::pass
 * all derive their counts and lines from it, so changing it moves every view together. The log
 * builders make record bodies that formatDesktopLog then stamps and tags line by line, and error
 * texts go through sanitizeText before reaching the user.
 */
#include "runtime/status.hpp"

#include <ctime>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::runtime {
namespace {

// These are the only phase words recognised; any other phase counts as connecting, including the
// empty one for a proxy no service knows.
constexpr std::string_view kPhaseRunning = "running";
constexpr std::string_view kPhaseClosed = "closed";
constexpr std::string_view kPhaseCheckFailed = "check failed";

constexpr std::string_view kServiceErrorPrefix = "bootstrap config service error (";

struct KnownCode {
  std::string_view code;
  std::string_view text;
};
constexpr KnownCode kKnownCodes[] = {
    {"RIZU_CONFIG_AUTH_FAILED", "客户端账号或密码错误，请重新输入"},
    {"RIZU_CONFIG_RATE_LIMITED", "登录尝试过多，请稍后再试"},
    {"RIZU_CONFIG_NO_TUNNELS", "当前账号暂无可用隧道，请先在控制台创建隧道"},
    {"RIZU_CONFIG_SERVER_NOT_FOUND", "隧道绑定的服务器不可用，请在控制台重新选择节点"},
    {"RIZU_CONFIG_CAPABILITY_UNAVAILABLE", "客户端配置凭证暂时无法生成，请稍后重试"},
    {"RIZU_CONFIG_VERSION_UNSUPPORTED", "客户端版本不受支持，请更新客户端后重试"},
};

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// An empty `what` is found at every position without moving `pos` forward, so callers must pass a
// non-empty pattern; sanitizeText skips the call when the password is empty.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(with);
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Only four changes yield a line: online to offline, online to connecting, anything to online, and
// offline to connecting. Connecting to offline returns an empty string, which pass drops.
std::string transition_line(std::string_view prev, std::string_view now, const std::string& node,
                            const std::string& proxy) {
  if (prev == kTunnelOnline && now == kTunnelOffline) return format("[节点 %s] [隧道 %s] 已离线", node, proxy);
  if (prev == kTunnelOnline && now == kTunnelConnecting) return format("[节点 %s] [隧道 %s] 服务重连中", node, proxy);
  if (now == kTunnelOnline) return format("[节点 %s] [隧道 %s] 已上线", node, proxy);
  if (prev == kTunnelOffline && now == kTunnelConnecting) return format("[节点 %s] [隧道 %s] 服务重连中", node, proxy);
  return {};
}

}  // namespace

std::string_view desktopTunnelState(std::string_view phase, bool reconnecting) {
  if (phase == kPhaseRunning) return kTunnelOnline;
  // A closed or failed proxy on a reconnecting node counts as connecting, not offline; for example
  // phase "closed" with reconnecting true gives kTunnelConnecting.
  if ((phase == kPhaseClosed || phase == kPhaseCheckFailed) && !reconnecting) return kTunnelOffline;
  return kTunnelConnecting;
}

ConnectionSnapshot desktopConnectionStatuses(const std::vector<NodeView>& nodes, const PhaseLookup& phase) {
  ConnectionSnapshot out;
  for (const auto& n : nodes) {
    bool any_online = false, any_connecting = false;
    for (const auto& p : n.proxies) {
      auto st = desktopTunnelState(phase(p).phase, n.reconnecting);
      any_online = any_online || st == kTunnelOnline;
      any_connecting = any_connecting || st == kTunnelConnecting;
      out.tunnels.push_back({n.name, p, std::string(st)});
    }
    for (const auto& v : n.visitors) out.tunnels.push_back({n.name, v, std::string(kTunnelVisitor)});
    // One online proxy makes the node connected. A node with no proxies is unverified even when it
    // has visitors. Otherwise any connecting proxy outranks offline, so proxy states {offline,
    // connecting} give kNodeConnecting.
    std::string_view state = any_online            ? kNodeConnected
                             : n.proxies.empty()   ? kNodeUnverified
                             : any_connecting      ? kNodeConnecting
                                                   : kNodeOffline;
    out.nodes.push_back({n.name, std::string(state), static_cast<int>(n.proxies.size() + n.visitors.size())});
  }
  return out;
}

PhaseSummary desktopTunnelPhaseSummary(const std::vector<NodeView>& nodes, const PhaseLookup& phase) {
  PhaseSummary s;
  for (const auto& n : nodes) {
    for (const auto& p : n.proxies) {
      auto st = desktopTunnelState(phase(p).phase, n.reconnecting);
      // Only proxies are walked, and every state other than online or connecting is counted
      // offline, so the three counters always add up to the proxy count.
      if (st == kTunnelOnline) ++s.online;
      else if (st == kTunnelConnecting) ++s.connecting;
      else ++s.offline;
      s.lines.push_back(format("[节点 %s] [隧道 %s] → %s", n.name, p, st));
    }
  }
  return s;
}

int desktopTunnelTotal(const std::vector<NodeView>& nodes) {
  std::size_t t = 0;
  for (const auto& n : nodes) t += n.proxies.size() + n.visitors.size();
  return static_cast<int>(t);
}

std::string desktopStepSignature(int services, int tunnels, const PhaseSummary& s) {
  return format("%s|%d|%d|%d|%d|%d", "configured", services, tunnels, s.online, s.connecting, s.offline);
}

std::string desktopNoTunnelLog(int services, int retry_seconds) {
  return format("当前暂无可用隧道：服务 %d 个，%d 秒后继续同步", services, retry_seconds);
}

std::string desktopConfiguredLog(int services, int tunnels, const std::vector<std::string>& lines,
                                 int retry_seconds) {
  if (tunnels == 0) return desktopNoTunnelLog(services, retry_seconds);
  std::string out = format("配置已同步：服务 %d 个，隧道 %d 条", services, tunnels);
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

std::string desktopSyncedLog(int services, int tunnels, const PhaseSummary& s, int retry_seconds) {
  if (tunnels == 0) return desktopNoTunnelLog(services, retry_seconds);
  return format("配置同步正常：服务 %d 个，隧道 %d 条（在线 %d / 连接中 %d / 离线 %d）", services, tunnels, s.online,
                s.connecting, s.offline);
}

std::string desktopSyncErrorLog(std::string_view class_text, int retry_seconds) {
  return format("配置同步失败：%s，%d 秒后自动重试", class_text, retry_seconds);
}

std::string desktopWorkConnLog(std::string_view node, std::string_view proxy) {
  return format("[INFO] [节点 %s] [隧道 %s] 新连接到达", node, proxy);
}

std::string formatDesktopLog(std::string_view state, std::string_view text, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string stamp = format("[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  const bool warn_state = state == "warning" || state == "sync-error" || state == "degraded";
  std::string out;
  for (auto line : split(text, '\n')) {
    std::string tagged;
    // A line that already carries a level tag, such as desktopWorkConnLog output, is kept
    // unchanged so it is never tagged twice.
    if (line.starts_with("[INFO]") || line.starts_with("[WARN]") || line.starts_with("[ERROR]")) {
      tagged = std::string(line);
    } else {
      std::string_view level = "[INFO]";
      // The "error" state tags every untagged line ERROR. Otherwise the warning-like states, or a
      // line containing one of the listed failure, error, offline, abnormal or reconnecting words,
      // give WARN, and all else is INFO. A tunnel-offline transition line is therefore WARN even
      // under a running state.
      if (state == "error") {
        level = "[ERROR]";
      } else if (warn_state || contains(line, "失败") || contains(line, "错误") || contains(line, "已离线") ||
                 contains(line, "异常") || contains(line, "重连中")) {
        level = "[WARN]";
      }
      tagged = std::string(level) + " " + std::string(line);
    }
    if (!out.empty()) out += "\n";
    out += stamp + tagged;
  }
  return out;
}

std::optional<std::string_view> knownCodeText(std::string_view code) {
  for (const auto& k : kKnownCodes)
    if (k.code == code) return k.text;
  return std::nullopt;
}

std::string sanitizeText(std::string_view raw, std::string_view password) {
  // Redaction runs first, so the password survives into neither the reformatted text nor the kept
  // message.
  std::string text = password.empty() ? std::string(raw) : replace_all(raw, password, "[redacted]");
  std::string_view v(text);
  if (!v.starts_with(kServiceErrorPrefix)) return text;
  auto rest = v.substr(kServiceErrorPrefix.size());
  // The code ends at the first "): ". For example, "bootstrap config service error (X): denied"
  // with X absent from kKnownCodes is reformatted with code X and message "denied", while a known
  // code replaces "denied" with its table text.
  auto close = rest.find("): ");
  if (close == std::string_view::npos) return text;
  auto code = rest.substr(0, close);
  auto message = rest.substr(close + 3);
  auto known = knownCodeText(code);
  return format("远程配置服务错误 [%s]：%s", code, known ? *known : message);
}

Error sanitize(const Error& err, std::string_view password) {
  if (!err) return {};
  return make_error(sanitizeText(err.message(), password));
}

std::optional<std::string_view> knownCodeTextOf(const Error& err) {
  if (!err) return std::nullopt;
  std::string text = err.message();
  std::string_view v(text);
  // Unlike sanitizeText, this looks for the prefix anywhere, so a rejection wrapped inside other
  // error text is still found. Occurrences are tried in turn, unknown codes are skipped, and the
  // first known code wins.
  for (auto at = v.find(kServiceErrorPrefix); at != std::string_view::npos;
       at = v.find(kServiceErrorPrefix, at + 1)) {
    auto rest = v.substr(at + kServiceErrorPrefix.size());
    auto close = rest.find("): ");
    if (close == std::string_view::npos) continue;
    if (auto known = knownCodeText(rest.substr(0, close))) return known;
  }
  return std::nullopt;
}

std::optional<TransitionTracker::Record> TransitionTracker::pass(const std::vector<NodeView>& nodes,
                                                                 const PhaseLookup& phase) {
  // Later nodes win in the tables when two use the same proxy name, while
  // the name list keeps both occurrences.
  std::vector<std::string> names;
  std::map<std::string, std::string> node_of;
  std::map<std::string, bool> reconnecting_of;
  for (const auto& n : nodes) {
    for (const auto& p : n.proxies) {
      names.push_back(p);
      node_of[p] = n.name;
      reconnecting_of[p] = n.reconnecting;
    }
  }
  // A pass without proxies leaves both the remembered states and the signature untouched.
  if (names.empty()) return std::nullopt;

  std::map<std::string, std::string> now;
  std::vector<std::string> lines;
  int online = 0;
  // A duplicate name is visited once per occurrence, so it counts twice in `online` and `total`,
  // while `now` keeps a single entry.
  for (const auto& name : names) {
    std::string st(desktopTunnelState(phase(name).phase, reconnecting_of[name]));
    now[name] = st;
    if (st == kTunnelOnline) ++online;
    auto prev = states_.find(name);
    // A name missing from the previous pass has nothing to compare with, so a newly appearing
    // tunnel produces no line.
    if (prev != states_.end() && prev->second != st) {
      auto line = transition_line(prev->second, st, node_of[name], name);
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  const int total = static_cast<int>(names.size());
  Record rec;
  // Zero online gives "configured"; otherwise the state is "online" and only the message tells all
  // from some, e.g. 2 of 3 online gives the "2/3" message.
  if (online == 0) {
    rec.state = "configured";
    rec.message = "服务正在连接或重连，暂无隧道在线";
  } else if (online == total) {
    rec.state = "online";
    rec.message = format("全部隧道在线（%d 条）", online);
  } else {
    rec.state = "online";
    rec.message = format("%d/%d 条隧道在线，其余正在连接或重连", online, total);
  }
  std::string table;
  for (const auto& [name, st] : now) table += name + '\x1f' + st + '\x1e';
  std::string sig = format("%s|%d|%s", rec.state, online, table);
  // States are replaced before the signature check. An equal signature means no name changed
  // state, so returning nothing drops no transition line. Names absent from this pass are
  // forgotten and later reappear without a line.
  states_ = std::move(now);
  if (sig == signature_) return std::nullopt;
  signature_ = std::move(sig);
  rec.lines = std::move(lines);
  return rec;
}

}  // namespace orb::runtime
