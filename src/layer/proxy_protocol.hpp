// PROXY protocol headers (version 1 text, version 2 binary) that tell a
// local service the original source and destination of a connection.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::layer {

struct ProxyProtocolHeader {
  enum class Command : std::uint8_t { Local = 0x0, Proxy = 0x1 };
  enum class Transport : std::uint8_t {
    Unspec = 0x00,
    TCPv4 = 0x11,
    UDPv4 = 0x12,
    TCPv6 = 0x21,
    UDPv6 = 0x22,
  };

  int version = 2;  // 1 or 2
  Command command = Command::Local;
  Transport transport = Transport::Unspec;
  boost::asio::ip::address source_ip, destination_ip;
  std::uint16_t source_port = 0, destination_port = 0;

  // The header bytes; error when version 1 is asked to carry UDP, which
  // that format cannot express.
  Result<std::string> Format() const;
};

// The 12-byte signature that starts every version 2 header.
inline constexpr std::string_view kProxyProtocolV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Version "v1" builds a text header, anything else a binary one. The
// transport comes from the addresses' networks ("tcp*"/"udp*") and IP
// families; addresses that cannot be parsed, or of different networks, give
// a LOCAL (v2) or UNKNOWN (v1) header. An IPv4 and an IPv6 address together
// are both carried as IPv6 (the IPv4 one in its mapped form).
ProxyProtocolHeader BuildProxyProtocolHeaderStruct(const Addr& source, const Addr& destination,
                                                   std::string_view version);
// "failed to write proxy protocol header: %v" when the header cannot be built.
Result<std::string> BuildProxyProtocolHeader(const Addr& source, const Addr& destination, std::string_view version);

}  // namespace orb::layer
