// Conversion between UDP endpoints and the address records of UDPPacket.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "msg/msg.hpp"

namespace orb::msg {

// The record for an endpoint, in the text form peers write: an IPv4-mapped
// IPv6 address as plain IPv4, the zone of a scoped address as its
// interface name (the number when the interface has no name).
UDPAddr ToUDPAddr(const boost::asio::ip::udp::endpoint& ep);

// The endpoint a record names; an error for an IP text that is not an
// address or a port outside 0..65535. An empty IP is the unspecified
// IPv4 address.
Result<boost::asio::ip::udp::endpoint> FromUDPAddr(const UDPAddr& a);

}  // namespace orb::msg
