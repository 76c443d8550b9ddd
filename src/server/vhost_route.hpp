// Routing tables of the shared ports: which proxy serves a host name, a URL
// path and (optionally) an HTTP user.
//
// Model
// - An entry is registered under a proxy name with its domains, its URL path
//   prefixes ("locations") and the HTTP user it is reserved for (empty: any
//   user). Domains are full host names ("www.example.com") or wildcards
//   whose first label is "*" ("*.example.com" matches any name below
//   example.com, at any depth, but not example.com itself). The caller
//   expands a proxy's subdomain into a full name before adding it.
// - A lookup normalises the host (port and trailing dot removed, lower
//   case), then tries the exact name, then the wildcards from the most to
//   the least specific. For one domain it prefers the entries reserved for
//   the request's user over the open ones, and among those the longest
//   location that is a prefix of the path. No location means "/" and more.
// - Two proxies may not claim the same domain, location and user: the
//   second Add fails and the table is unchanged.
// - Thread-safe: Add/Remove come from the sessions, lookups from the router
//   tasks. A lookup returns the value shared, so a route removed meanwhile
//   stays usable by whoever already holds it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orb::server {

// "example.com:8080" -> "example.com", "[::1]:80" -> "::1", lower case, no
// trailing dot.
std::string normalize_host(std::string_view host);

// The user and password of a "Basic" credentials header value; nothing for
// another scheme or a malformed value.
struct BasicCredentials {
  std::string user, password;
};
std::optional<BasicCredentials> parse_basic_auth(std::string_view header_value);

class RouteTableBase {
 public:
  struct Entry {
    std::string proxy_name;
    std::string location;  // "" for none
    std::string route_user;
    std::shared_ptr<const void> value;
  };

  Error add(std::string proxy_name, std::vector<std::string> domains, std::vector<std::string> locations,
            std::string route_user, std::shared_ptr<const void> value);
  void remove(std::string_view proxy_name);
  std::shared_ptr<const void> lookup(std::string_view host, std::string_view path, std::string_view user) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Entry>, std::less<>> by_domain_;
};

// A table whose entries carry a route record of type T.
template <class T>
class RouteTable {
 public:
  Error add(const T& route, std::vector<std::string> domains, std::vector<std::string> locations,
            std::string route_user) {
    return base_.add(route.proxy_name, std::move(domains), std::move(locations), std::move(route_user),
                     std::make_shared<const T>(route));
  }
  void remove(std::string_view proxy_name) { base_.remove(proxy_name); }
  std::shared_ptr<const T> lookup(std::string_view host, std::string_view path = "/",
                                  std::string_view user = {}) const {
    return std::static_pointer_cast<const T>(base_.lookup(host, path, user));
  }

 private:
  RouteTableBase base_;
};

}  // namespace orb::server
