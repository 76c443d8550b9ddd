/*
 * Turns one TOML text into a ServerSettings. toml++ parses the text, and then the tables are
 * walked one at a time. Each table has a map from key name to a handler, which type-checks the
 * node, range-checks it and writes it into a field of one ServerSettings captured by reference.
 * Parsing stops at the first unknown key or bad value, with an error naming the source and the
 * dotted key path. After the walk, rules that span several fields are checked. LoadSettings reads
 * the file and anchors relative paths at its absolute directory.
 */
#include "server/settings.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <toml++/toml.h>

#include "core/file.hpp"
#include "core/format.hpp"

namespace orb::server {

namespace fs = std::filesystem;

namespace {

// Accepts only 1 to 5 ASCII digits, so signs and spaces are refused. The length cap keeps v at
// most 99999, so the uint32 cannot overflow before the range check. For example, "08080" gives
// 8080, while "0" and "65536" are refused. `out` is written only on success.
bool parse_port_text(std::string_view s, std::uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Reads one table against a list of known keys.
class Reader {
 public:
  Reader(std::string source, const fs::path& base) : source_(std::move(source)), base_(base) {}

  // Every message has the form "<source>: <key> <what>", where key is the full dotted path.
  Error fail(const std::string& key, const std::string& what) const {
    return errorf("%s: %s %s", source_, key, what);
  }

  // Walks `t`; each key must have a handler.
  Error walk(const toml::table& t, const std::string& prefix,
             const std::map<std::string, std::function<Error(const toml::node&, const std::string&)>>& known) const {
    // The lookup uses the bare key, but the handler gets the prefixed name, so an error inside
    // [transport.tls] reads "transport.tls.certFile". The first failing key ends the walk.
    for (const auto& [k, v] : t) {
      std::string name = prefix + std::string(k.str());
      auto it = known.find(std::string(k.str()));
      if (it == known.end()) return errorf("%s: unknown key %q", source_, name);
      if (auto e = it->second(v, name)) return e;
    }
    return {};
  }

  Error str(const toml::node& n, const std::string& key, std::string& dst) const {
    if (!n.is_string()) return fail(key, "must be a string");
    dst = *n.value<std::string>();
    return {};
  }
  // An empty value stays empty, so later checks can still tell that it is unset. An absolute
  // value, or any value when no base is given, is kept as written. For example, with base
  // /etc/orb, "tls/cert.pem" becomes /etc/orb/tls/cert.pem.
  Error path(const toml::node& n, const std::string& key, std::string& dst) const {
    if (auto e = str(n, key, dst)) return e;
    if (!dst.empty() && !base_.empty() && fs::path(dst).is_relative()) dst = (base_ / dst).string();
    return {};
  }
  // Only TOML integers pass, so 90.0 or "90" is refused. Both bounds are inclusive.
  Error integer(const toml::node& n, const std::string& key, std::int64_t& dst, std::int64_t lo,
                std::int64_t hi) const {
    if (!n.is_integer()) return fail(key, "must be an integer");
    auto v = *n.value<std::int64_t>();
    if (v < lo || v > hi) return fail(key, format("must be between %d and %d", lo, hi));
    dst = v;
    return {};
  }
  // zero_ok lets 0 mean "off" for the optional listeners, while bindPort passes false and must be
  // 1..65535.
  Error port(const toml::node& n, const std::string& key, std::uint16_t& dst, bool zero_ok) const {
    std::int64_t v = 0;
    if (auto e = integer(n, key, v, zero_ok ? 0 : 1, 65535)) return e;
    dst = static_cast<std::uint16_t>(v);
    return {};
  }
  Error boolean(const toml::node& n, const std::string& key, bool& dst) const {
    if (!n.is_boolean()) return fail(key, "must be true or false");
    dst = *n.value<bool>();
    return {};
  }
  // dst is cleared first, so a configured list replaces a default such as serverNames instead of
  // extending it.
  Error strings(const toml::node& n, const std::string& key, std::vector<std::string>& dst) const {
    if (!n.is_array()) return fail(key, "must be a list of strings");
    dst.clear();
    for (const auto& e : *n.as_array()) {
      if (!e.is_string()) return fail(key, "must be a list of strings");
      dst.push_back(*e.value<std::string>());
    }
    return {};
  }
  Error table(const toml::node& n, const std::string& key) const {
    if (!n.is_table()) return fail(key, "must be a table");
    return {};
  }

 private:
  std::string source_;
  fs::path base_;
};

}  // namespace

// Splits at the first dash. "6000-6100" gives 6000..6100 and "6022" gives 6022..6022. "6100-6000"
// is refused because from > to. "-5" is refused because the left part is empty. "1-2-3" is refused
// because "2-3" is not all digits.
Result<PortRange> ParsePortRange(std::string_view text) {
  auto bad = [&] { return errorf("%q is not a port or a range of ports like 6000-6100", std::string(text)); };
  PortRange r;
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parse_port_text(text, r.from)) return bad();
    r.to = r.from;
    return r;
  }
  if (!parse_port_text(text.substr(0, dash), r.from) || !parse_port_text(text.substr(dash + 1), r.to) ||
      r.from > r.to)
    return bad();
  return r;
}

// Exact, case-sensitive match against the list that ParseSettings has already limited to the two
// known scopes.
bool ServerSettings::scope_enabled(std::string_view scope) const {
  return std::find(auth.additionalScopes.begin(), auth.additionalScopes.end(), scope) != auth.additionalScopes.end();
}

std::vector<PortRange> ServerSettings::allowed_ports() const {
  // An unset list, or an explicit empty list in the file, falls back to 1024-65535.
  if (allowPorts.empty()) return {{1024, 65535}};
  return allowPorts;
}

Result<ServerSettings> ParseSettings(std::string_view text, const fs::path& base_dir, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    // The error carries toml++'s source position of the failure, so the user sees where in the
    // file parsing stopped.
    std::ostringstream ss;
    ss << e.source().begin;
    return errorf("%s: %s (at %s)", std::string(source), std::string(e.description()), ss.str());
  }
  ServerSettings s;
  Reader r(std::string(source), base_dir);
  using Fn = std::function<Error(const toml::node&, const std::string&)>;

  // The handlers capture r and s by reference. These maps, r and s all live until ParseSettings
  // returns, which outlasts every walk that calls them.
  std::map<std::string, Fn> tls_keys = {
      {"certFile", [&](auto& n, auto& k) { return r.path(n, k, s.transport.tls.certFile); }},
      {"keyFile", [&](auto& n, auto& k) { return r.path(n, k, s.transport.tls.keyFile); }},
      {"trustedCaFile", [&](auto& n, auto& k) { return r.path(n, k, s.transport.tls.trustedCaFile); }},
      {"serverNames", [&](auto& n, auto& k) { return r.strings(n, k, s.transport.tls.serverNames); }},
  };
  std::map<std::string, Fn> transport_keys = {
      {"tcpMux", [&](auto& n, auto& k) { return r.boolean(n, k, s.transport.tcpMux); }},
      {"heartbeatTimeout",
       [&](auto& n, auto& k) { return r.integer(n, k, s.transport.heartbeatTimeout, 0, 86400); }},
      // Below 256 KiB yamux cannot go (every stream starts there); a GiB is
      // far past what any link needs in flight.
      {"tcpMuxMaxStreamWindow",
       [&](auto& n, auto& k) { return r.integer(n, k, s.transport.tcpMuxMaxStreamWindow, 256 * 1024, 1 << 30); }},
      {"kcpBindPort", [&](auto& n, auto& k) { return r.port(n, k, s.transport.kcpBindPort, true); }},
      {"quicBindPort", [&](auto& n, auto& k) { return r.port(n, k, s.transport.quicBindPort, true); }},
      {"websocketBindPort", [&](auto& n, auto& k) { return r.port(n, k, s.transport.websocketBindPort, true); }},
      {"wssBindPort", [&](auto& n, auto& k) { return r.port(n, k, s.transport.wssBindPort, true); }},
      {"tls",
       [&](auto& n, auto& k) -> Error {
         if (auto e = r.table(n, k)) return e;
         return r.walk(*n.as_table(), k + ".", tls_keys);
       }},
  };
  std::map<std::string, Fn> auth_keys = {
      {"token", [&](auto& n, auto& k) { return r.str(n, k, s.auth.token); }},
      {"tokenFile", [&](auto& n, auto& k) { return r.path(n, k, s.auth.tokenFile); }},
      {"additionalScopes",
       [&](auto& n, auto& k) -> Error {
         // The list is stored first and then checked as a whole, so any entry other than the two
         // names fails the key.
         if (auto e = r.strings(n, k, s.auth.additionalScopes)) return e;
         for (auto& v : s.auth.additionalScopes)
           if (v != "HeartBeats" && v != "NewWorkConns")
             return r.fail(k, format("has %q; known scopes are HeartBeats and NewWorkConns", v));
         return {};
       }},
      {"maxClockSkewSeconds",
       [&](auto& n, auto& k) { return r.integer(n, k, s.auth.maxClockSkewSeconds, 1, 86400); }},
  };
  std::map<std::string, Fn> credential_keys = {
      {"mode",
       [&](auto& n, auto& k) -> Error {
         if (auto e = r.str(n, k, s.credential.mode)) return e;
         if (s.credential.mode != "none" && s.credential.mode != "hmac" && s.credential.mode != "ed25519")
           return r.fail(k, "must be \"none\", \"hmac\" or \"ed25519\"");
         return {};
       }},
      {"keyFile", [&](auto& n, auto& k) { return r.path(n, k, s.credential.keyFile); }},
      {"publicKeyFile", [&](auto& n, auto& k) { return r.path(n, k, s.credential.publicKeyFile); }},
  };
  std::map<std::string, Fn> log_keys = {
      {"level",
       [&](auto& n, auto& k) -> Error {
         // log::parse_level yields nothing for an unknown name, and that is turned into an error
         // listing the accepted levels.
         std::string v;
         if (auto e = r.str(n, k, v)) return e;
         auto l = log::parse_level(v);
         if (!l) return r.fail(k, "must be trace, debug, info, warn or error");
         s.log.level = *l;
         return {};
       }},
      {"to", [&](auto& n, auto& k) -> Error {
         // The literal "console" is kept. Any other value is treated as a file path and re-read
         // through r.path, so it is anchored at base_dir like the other paths.
         if (auto e = r.str(n, k, s.log.to)) return e;
         if (s.log.to != "console") return r.path(n, k, s.log.to);
         return {};
       }},
      {"maxDays",
       [&](auto& n, auto& k) -> Error {
         std::int64_t v = 0;
         // The 1..3650 range fits in int, so the narrowing below cannot lose a value.
         if (auto e = r.integer(n, k, v, 1, 3650)) return e;
         s.log.maxDays = static_cast<int>(v);
         return {};
       }},
      {"disableColor", [&](auto& n, auto& k) { return r.boolean(n, k, s.log.disableColor); }},
  };
  // Builds the handler for a nested table. It captures the key map by reference, which is safe
  // only because the maps are locals that outlive `top`.
  auto sub = [&](std::map<std::string, Fn>& keys) -> Fn {
    return [&r, &keys](const toml::node& n, const std::string& k) -> Error {
      if (auto e = r.table(n, k)) return e;
      return r.walk(*n.as_table(), k + ".", keys);
    };
  };
  std::map<std::string, Fn> top = {
      {"bindAddr", [&](auto& n, auto& k) { return r.str(n, k, s.bindAddr); }},
      {"bindPort", [&](auto& n, auto& k) { return r.port(n, k, s.bindPort, false); }},
      {"proxyBindAddr", [&](auto& n, auto& k) { return r.str(n, k, s.proxyBindAddr); }},
      {"stateDir", [&](auto& n, auto& k) { return r.path(n, k, s.stateDir); }},
      {"allowPorts",
       [&](auto& n, auto& k) -> Error {
         std::vector<std::string> v;
         if (auto e = r.strings(n, k, v)) return e;
         // Each entry is appended to an initially empty list, so the result is exactly the
         // configured ranges in order. Overlaps are not merged. A bad entry reports
         // ParsePortRange's message under this key.
         for (auto& t : v) {
           auto pr = ParsePortRange(t);
           if (!pr) return r.fail(k, pr.error().message());
           s.allowPorts.push_back(*pr);
         }
         return {};
       }},
      {"maxPoolCount", [&](auto& n, auto& k) { return r.integer(n, k, s.maxPoolCount, 0, 50); }},
      {"userConnTimeout", [&](auto& n, auto& k) { return r.integer(n, k, s.userConnTimeout, 1, 600); }},
      {"vhostHTTPPort", [&](auto& n, auto& k) { return r.port(n, k, s.vhostHTTPPort, true); }},
      {"vhostHTTPSPort", [&](auto& n, auto& k) { return r.port(n, k, s.vhostHTTPSPort, true); }},
      {"tcpmuxHTTPConnectPort", [&](auto& n, auto& k) { return r.port(n, k, s.tcpmuxHTTPConnectPort, true); }},
      {"subDomainHost", [&](auto& n, auto& k) { return r.str(n, k, s.subDomainHost); }},
      {"transport", sub(transport_keys)},
      {"auth", sub(auth_keys)},
      {"credential", sub(credential_keys)},
      {"log", sub(log_keys)},
  };
  // The default "state" is anchored before the walk. A stateDir in the file is then anchored by
  // r.path itself and simply overwrites this value.
  if (!base_dir.empty()) s.stateDir = (base_dir / s.stateDir).string();
  if (auto e = r.walk(root, "", top)) return e;

  const auto& tls = s.transport.tls;
  // Only one of the two set is an error. Neither set is allowed.
  if (tls.certFile.empty() != tls.keyFile.empty())
    return errorf("%s: transport.tls.certFile and transport.tls.keyFile go together", std::string(source));
  if (!s.auth.token.empty() && !s.auth.tokenFile.empty())
    return errorf("%s: set auth.token or auth.tokenFile, not both", std::string(source));
  if (s.credential.mode == "hmac" && s.credential.keyFile.empty())
    return errorf("%s: credential.mode \"hmac\" needs credential.keyFile", std::string(source));
  if (s.credential.mode == "ed25519" && s.credential.publicKeyFile.empty())
    return errorf("%s: credential.mode \"ed25519\" needs credential.publicKeyFile", std::string(source));
  // Only an explicitly empty bindAddr reaches this check, since the default is non-empty.
  if (s.bindAddr.empty()) return errorf("%s: bindAddr must not be empty", std::string(source));
  return s;
}

Result<ServerSettings> LoadSettings(const fs::path& file) {
  auto text = read_file(file.string());
  if (!text) return text.error();
  // A bare file name such as "serverd.toml" has an empty parent. "." makes fs::absolute resolve it
  // against the working directory, and lexically_normal removes "." and ".." parts.
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  return ParseSettings(*text, fs::absolute(dir).lexically_normal(), file.string());
}

}  // namespace orb::server
