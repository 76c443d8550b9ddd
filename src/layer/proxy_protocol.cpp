/*
 * Turns a pair of source and destination addresses into a PROXY protocol header.
 * BuildProxyProtocolHeaderStruct parses and classifies the addresses into a ProxyProtocolHeader,
 * and Format serialises it as version 1 text or version 2 binary. Anything that cannot be
 * classified is left as the default LOCAL, unspecified header rather than failing.
 */
#include "layer/proxy_protocol.hpp"

#include "core/format.hpp"

namespace orb::layer {
namespace {

namespace ip = boost::asio::ip;

enum class Net { Other, Tcp, Udp };

Net net_kind(std::string_view n) {
  if (n.starts_with("tcp")) return Net::Tcp;
  if (n.starts_with("udp")) return Net::Udp;
  return Net::Other;
}

bool parse_endpoint(const Addr& a, ip::address& ip_out, std::uint16_t& port) {
  auto hp = split_host_port(a.address);
  if (!hp) return false;
  boost::system::error_code ec;
  auto host = hp->first;
  // The zone suffix after '%' is dropped, so the header carries the bare address.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone
  auto addr = ip::make_address(host, ec);
  if (ec) return false;
  // An IPv4-mapped IPv6 address is unmapped so that it counts as IPv4 when the family is chosen.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  ip_out = addr;
  port = hp->second;
  return true;
}

ip::address as_v6(const ip::address& a) {
  return a.is_v4() ? ip::address(ip::make_address_v6(ip::v4_mapped, a.to_v4())) : a;
}

void put_be16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

template <std::size_t N>
void put_bytes(std::string& s, const std::array<unsigned char, N>& b) {
  s.append(reinterpret_cast<const char*>(b.data()), N);
}

}  // namespace

ProxyProtocolHeader BuildProxyProtocolHeaderStruct(const Addr& source, const Addr& destination,
                                                   std::string_view version) {
  ProxyProtocolHeader h;
  h.version = version == "v1" ? 1 : 2;
  auto kind = net_kind(source.network);
  // Both networks must be tcp* or both udp*; otherwise the default LOCAL, unspecified header is
  // returned.
  if (kind == Net::Other || kind != net_kind(destination.network)) return h;
  ip::address src, dst;
  std::uint16_t sport = 0, dport = 0;
  if (!parse_endpoint(source, src, sport) || !parse_endpoint(destination, dst, dport)) return h;
  bool v6 = src.is_v6() || dst.is_v6();
  if (v6) {
    src = as_v6(src);
    dst = as_v6(dst);
  }
  h.command = ProxyProtocolHeader::Command::Proxy;
  if (kind == Net::Tcp) {
    h.transport = v6 ? ProxyProtocolHeader::Transport::TCPv6 : ProxyProtocolHeader::Transport::TCPv4;
  } else {
    h.transport = v6 ? ProxyProtocolHeader::Transport::UDPv6 : ProxyProtocolHeader::Transport::UDPv4;
  }
  h.source_ip = src;
  h.destination_ip = dst;
  h.source_port = sport;
  h.destination_port = dport;
  return h;
}

Result<std::string> ProxyProtocolHeader::Format() const {
  using T = Transport;
  if (version == 1) {
    // Version 1 has no LOCAL form, so LOCAL and unspecified both become the UNKNOWN line.
    if (command == Command::Local || transport == T::Unspec) return std::string("PROXY UNKNOWN\r\n");
    if (transport != T::TCPv4 && transport != T::TCPv6) {
      return make_error("version 1 headers carry TCP connections only");
    }
    return format("PROXY %s %s %s %d %d\r\n", transport == T::TCPv4 ? "TCP4" : "TCP6", source_ip.to_string(),
                  destination_ip.to_string(), int(source_port), int(destination_port));
  }
  if (version != 2) return errorf("unknown header version %d", version);
  std::string out(kProxyProtocolV2Signature);
  // The high nibble 2 is the protocol version and the low nibble the command: 0x21 for PROXY, 0x20
  // for LOCAL.
  out.push_back(static_cast<char>(0x20 | static_cast<std::uint8_t>(command)));
  bool proxy = command == Command::Proxy && transport != T::Unspec;
  out.push_back(static_cast<char>(proxy ? static_cast<std::uint8_t>(transport) : 0));
  // Without addresses the length field is zero, giving a 16-byte header: the signature, two bytes,
  // then a two-byte length.
  if (!proxy) {
    put_be16(out, 0);
    return out;
  }
  bool v4 = transport == T::TCPv4 || transport == T::UDPv4;
  if (v4 != (source_ip.is_v4() && destination_ip.is_v4())) {
    return make_error("address family does not match the transport");
  }
  // The address block length is 4+4+2+2 = 12 for IPv4 and 16+16+2+2 = 36 for IPv6.
  put_be16(out, v4 ? 12 : 36);
  if (v4) {
    put_bytes(out, source_ip.to_v4().to_bytes());
    put_bytes(out, destination_ip.to_v4().to_bytes());
  } else {
    // With a v6 transport, one address may still be IPv4; as_v6 writes it in its mapped form.
    put_bytes(out, as_v6(source_ip).to_v6().to_bytes());
    put_bytes(out, as_v6(destination_ip).to_v6().to_bytes());
  }
  // Ports are written big-endian; for example, 443 becomes 0x01 0xBB.
  put_be16(out, source_port);
  put_be16(out, destination_port);
  return out;
}

Result<std::string> BuildProxyProtocolHeader(const Addr& source, const Addr& destination, std::string_view version) {
  auto h = BuildProxyProtocolHeaderStruct(source, destination, version);
  auto out = h.Format();
  if (!out) return errorf("failed to write proxy protocol header: %v", out.error());
  return out;
}

}  // namespace orb::layer
