/*
 * Normalises host names, parses Basic credentials and keeps the domain-keyed route table that the
 * shared ports consult. add validates and normalises its input before taking the lock, then checks
 * every domain and location for a clash with another proxy before changing anything, so a failed
 * add leaves the table as it was. lookup tries the exact name and then its wildcard suffixes, and
 * returns the shared value of the first hit. remove drops a proxy's entries and any domain left
 * with none.
 */
#include "server/vhost_route.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::server {

// Traces: "[::1]:80" gives "::1", and "Example.COM.:443" gives "example.com" (port first, then
// trailing dots, then case). A '[' with no ']' is kept as it stands.
std::string normalize_host(std::string_view host) {
  host = trim_space(host);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    // One colon: a port. Several: a bare IPv6 literal, kept whole.
    host = host.substr(0, colon);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return to_lower(host);
}

// Only the first colon splits, so a decoded "u:p:q" gives user "u" and password "p:q". An empty
// user or password is accepted.
std::optional<BasicCredentials> parse_basic_auth(std::string_view value) {
  value = trim_space(value);
  auto sp = value.find(' ');
  if (sp == std::string_view::npos || !equal_fold(value.substr(0, sp), "basic")) return std::nullopt;
  auto decoded = base64_decode(trim_space(value.substr(sp + 1)));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Error RouteTableBase::add(std::string proxy_name, std::vector<std::string> domains,
                          std::vector<std::string> locations, std::string route_user,
                          std::shared_ptr<const void> value) {
  if (domains.empty()) return errorf("proxy [%s]: no domain to route", proxy_name);
  // An empty location matches every path, because any path starts with "".
  if (locations.empty()) locations.emplace_back();
  for (auto& d : domains) {
    d = normalize_host(d);
    if (d.empty()) return errorf("proxy [%s]: empty domain", proxy_name);
  }
  for (auto& l : locations) {
    // "/" and no location become the same key, both for clash detection and for prefix matching.
    if (l == "/") l.clear();
  }
  std::lock_guard lock(mu_);
  for (const auto& d : domains) {
    auto it = by_domain_.find(d);
    if (it == by_domain_.end()) continue;
    for (const auto& e : it->second) {
      for (const auto& l : locations) {
        // A proxy never clashes with itself, so re-adding it with the same keys succeeds.
        if (e.location == l && e.route_user == route_user && e.proxy_name != proxy_name) {
          return errorf("router config conflict: domain [%s] location [%s] user [%s] already taken by proxy [%s]",
                        d, l, route_user, e.proxy_name);
        }
      }
    }
  }
  for (const auto& d : domains) {
    auto& list = by_domain_[d];
    for (const auto& l : locations) {
      // Re-adding a proxy replaces its own entry for the same key.
      std::erase_if(list, [&](const Entry& e) { return e.location == l && e.route_user == route_user; });
      list.push_back(Entry{proxy_name, l, route_user, value});
    }
  }
  return {};
}

void RouteTableBase::remove(std::string_view proxy_name) {
  std::lock_guard lock(mu_);
  for (auto it = by_domain_.begin(); it != by_domain_.end();) {
    std::erase_if(it->second, [&](const Entry& e) { return e.proxy_name == proxy_name; });
    // Erasing emptied domains keeps empty() true once the last proxy is gone.
    it = it->second.empty() ? by_domain_.erase(it) : std::next(it);
  }
}

bool RouteTableBase::empty() const {
  std::lock_guard lock(mu_);
  return by_domain_.empty();
}

std::shared_ptr<const void> RouteTableBase::lookup(std::string_view host_in, std::string_view path,
                                                   std::string_view user) const {
  std::string host = normalize_host(host_in);
  if (host.empty()) return nullptr;
  std::vector<std::string> candidates{host};
  // "a.b.example.com" -> "*.b.example.com", "*.example.com", "*.com".
  for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    candidates.push_back("*" + host.substr(dot));
  }
  std::lock_guard lock(mu_);
  for (const auto& name : candidates) {
    auto it = by_domain_.find(name);
    if (it == by_domain_.end()) continue;
    // The first pass wants the request's user and the second wants the open entries. A more
    // specific domain's open entry still beats a less specific domain's user entry.
    for (std::string_view want_user : {user, std::string_view()}) {
      const Entry* best = nullptr;
      for (const auto& e : it->second) {
        if (e.route_user != want_user) continue;
        // This is a plain string prefix, so location "/api" also matches "/apiv2".
        if (!path.starts_with(e.location)) continue;
        // Strict '>' keeps the earliest added entry when two locations have equal length.
        if (!best || e.location.size() > best->location.size()) best = &e;
      }
      if (best) return best->value;
      // With an empty user the second pass would repeat the first.
      if (user.empty()) break;
    }
  }
  return nullptr;
}

}  // namespace orb::server
