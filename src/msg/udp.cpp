/*
 * Converts between Asio UDP endpoints and UDPAddr records. An IPv6 zone travels as an interface
 * name, or as a decimal index when the interface has no name.
 */
#include "msg/udp.hpp"

#include <net/if.h>

#include "core/format.hpp"

namespace orb::msg {

namespace ip = boost::asio::ip;

UDPAddr ToUDPAddr(const ip::udp::endpoint& ep) {
  UDPAddr a;
  a.Port = ep.port();
  ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (auto scope = v6.scope_id()) {
      char name[IF_NAMESIZE] = {};
      a.Zone = if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
      // Clearing the scope keeps the "%zone" suffix out of the IP text, because the zone is
      // carried in Zone instead.
      v6.scope_id(0);
    }
    a.IP = v6.to_string();
  } else {
    a.IP = addr.to_string();
  }
  return a;
}

Result<ip::udp::endpoint> FromUDPAddr(const UDPAddr& a) {
  if (a.Port < 0 || a.Port > 65535) return errorf("invalid UDP port %d", a.Port);
  const auto port = static_cast<unsigned short>(a.Port);
  if (a.IP.empty()) return ip::udp::endpoint(ip::address_v4::any(), port);
  boost::system::error_code ec;
  auto addr = ip::make_address(a.IP, ec);
  if (ec) return errorf("invalid IP address %q", a.IP);
  if (addr.is_v6() && !a.Zone.empty()) {
    auto v6 = addr.to_v6();
    // The name is tried first. For example, Zone "3" with no interface of that name becomes index
    // 3, while "0" and "eth0x" with no such interface are errors.
    unsigned long scope = if_nametoindex(a.Zone.c_str());
    if (scope == 0) {
      char* end = nullptr;
      scope = std::strtoul(a.Zone.c_str(), &end, 10);
      if (!end || *end != '\0' || scope == 0) return errorf("unknown IPv6 zone %q", a.Zone);
    }
    v6.scope_id(static_cast<unsigned int>(scope));
    addr = v6;
  }
  return ip::udp::endpoint(addr, port);
}

}  // namespace orb::msg
