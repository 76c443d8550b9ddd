// The local half of UDP tunnelling: datagrams that arrive over a work
// connection as UDPPacket messages go to the local UDP service, its replies
// come back the same way.
//
// Model
// - One local UDP socket per remote peer (keyed by the packet's remote
//   address), connected to the local service, so the service sees each peer
//   as a distinct source port and its replies can be tagged with the peer.
// - A socket lives until the local service stays silent for `idle` (30 s),
//   or until a send or receive fails; the peer's next datagram opens a new
//   one.
// - Inbound (tunnel -> service) waits for nothing but the queue; outbound
//   replies are offered to the outgoing queue without waiting and dropped
//   when it is full, so a slow tunnel never stalls the local service.
// - A reply longer than the packet size is cut to it; each cut is logged at
//   debug level with both sizes rather than passing unnoticed.
// - With a PROXY protocol version, every datagram to the service starts with
//   a header naming the remote peer as source.
// - Closing the incoming queue (or ending `ctx`) ends the forwarder and
//   closes every socket; a closed outgoing queue ends the peer readers.
// Threads: the forwarder and its peer readers share one strand.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "msg/msg.hpp"

namespace orb::proxy {

inline constexpr std::size_t kUDPQueueCapacity = 1024;
inline constexpr Duration kUDPPeerIdle = std::chrono::seconds(30);

using UDPPacketQueue = std::shared_ptr<Channel<msg::UDPPacket>>;
using MessageQueue = std::shared_ptr<Channel<msg::Message>>;

struct ForwarderArgs {
  asio::any_io_executor ex;
  Context ctx = Context::background();
  asio::ip::udp::endpoint local;
  UDPPacketQueue in;    // from the work connection
  MessageQueue out;     // to the work connection
  std::size_t buffer_size = 1500;
  std::string proxy_protocol_version;  // "", "v1" or "v2"
  Duration idle = kUDPPeerIdle;
  log::Logger xl;
};

// Starts the forwarding task and returns at once.
Task Forwarder(ForwarderArgs a);

// The peer-side half, for a visitor's UDP listener: packets from `in` are
// sent out of `sock` to their remote address; datagrams received on `sock`
// are offered to `out` (dropped when it is full) tagged with their sender.
// Returns when receiving fails or `out` is closed; the sending task ends
// when `in` is closed. `sock` must have been made on a strand: both
// directions run on its executor.
asio::awaitable<void> ForwardUserConn(std::shared_ptr<asio::ip::udp::socket> sock, UDPPacketQueue in, MessageQueue out,
                                      std::size_t buffer_size);

// Builds a packet for `data` (remote: where it came from / goes to).
msg::UDPPacket NewUDPPacket(std::string data, std::optional<msg::UDPAddr> local, std::optional<msg::UDPAddr> remote);

}  // namespace orb::proxy
