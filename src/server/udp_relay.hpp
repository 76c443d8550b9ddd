// The public side of a udp proxy: one UDP socket on the proxy's port, whose
// datagrams travel to the proxy's client as UDPPacket messages inside one
// work connection at a time, and whose replies go back out to the peer
// they name.
//
// Model
// - Receiving: every datagram from an outside peer becomes a UDPPacket
//   (remote: the peer, local: the proxy's address) offered without waiting
//   to a queue of 1024; a full queue drops it, so a slow tunnel never stalls
//   the socket (the client treats its local service's replies the same way).
//   A datagram is never cut here: the buffer holds the largest UDP payload.
// - The work connection is opened once the queue holds a packet and none is
//   open; that packet goes first. It lives until a read or a write fails, or
//   until nothing (not even the client's Ping, sent every 30 s) has arrived
//   for `dead_after` (60 s); the next datagram then opens a new one. A failed
//   open costs the datagram that asked for it; the others wait in the queue.
// - Only UDPPacket frames go to the client: its reader takes every frame as
//   a packet, so a Ping from here would reach the local service as an empty
//   datagram. The client's Pings are read and dropped.
// - Replies: a packet from the client is sent to its remote address only
//   when that address is a peer that has used this proxy within
//   `peer_forget` (refreshed by traffic either way). Anything else is
//   dropped: the client names the destination, and the server's port must
//   not send to hosts that never reached it.
//   Replies that arrive together are sent together, in order, in one visit
//   to the socket's strand and as few system calls as the kernel allows.
// - Datagrams from outside peers are taken many to a system call when they
//   queue up; a full batch lets waiting replies out before the next one.
// - Close (or the end of the context given to Start) closes the socket and
//   the work connection; every task then ends.
// Threads: the receiving task and the reply reader run on the socket's
// strand, the others on the executor given to Start; the peer table is
// under a mutex; Close may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/packet.hpp"
#include "msg/msg.hpp"
#include "server/work_conn.hpp"

namespace orb::server {

inline constexpr std::size_t kUdpQueueCapacity = 1024;
// Twice the client's heartbeat interval.
inline constexpr Duration kUdpWorkConnDeadAfter = std::chrono::seconds(60);
inline constexpr Duration kUdpPeerForget = std::chrono::seconds(60);

struct UdpRelayOptions {
  std::string proxy_name;
  std::size_t queue_capacity = kUdpQueueCapacity;
  Duration dead_after = kUdpWorkConnDeadAfter;
  Duration peer_forget = kUdpPeerForget;
  log::Logger log;
};

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // Starts serving `sock` (bound to the proxy's port); `track` is handed
  // every task started, so the owner can wait for them.
  static std::shared_ptr<UdpRelay> Start(asio::any_io_executor ex, Context ctx, std::shared_ptr<UdpPacketConn> sock,
                                         OpenWorkConn open, UdpRelayOptions opts,
                                         std::function<void(Task)> track = {});
  void Close();

  // Datagrams dropped because the queue to the client was full, and replies
  // dropped because they named no known peer.
  std::uint64_t dropped_inbound() const { return dropped_in_.load(); }
  std::uint64_t dropped_replies() const { return dropped_replies_.load(); }

 private:
  UdpRelay() = default;

  static asio::awaitable<void> receive_loop(std::shared_ptr<UdpRelay> self);
  static asio::awaitable<void> dispatch_loop(std::shared_ptr<UdpRelay> self);
  static asio::awaitable<void> serve(std::shared_ptr<UdpRelay> self, StreamPtr conn, msg::UDPPacket first);
  static asio::awaitable<void> read_replies(std::shared_ptr<UdpRelay> self, StreamPtr conn, Context wctx);
  struct Reply {
    std::string data;
    UdpEndpoint to;
  };
  // Sends the replies in order; false once the socket is closed.
  static asio::awaitable<bool> send_replies(std::shared_ptr<UdpRelay> self, std::vector<Reply>* replies);
  static asio::awaitable<void> watchdog(std::shared_ptr<UdpRelay> self, Context wctx);
  void remember(const std::string& key, const UdpEndpoint& ep);
  std::optional<UdpEndpoint> known_peer(const std::string& key);

  asio::any_io_executor ex_;
  Context ctx_ = Context::background();
  std::shared_ptr<UdpPacketConn> sock_;
  OpenWorkConn open_;
  UdpRelayOptions opts_;
  std::function<void(Task)> track_;
  msg::UDPAddr local_;
  std::shared_ptr<Channel<msg::UDPPacket>> queue_;
  std::atomic<std::int64_t> last_read_ns_{0};
  std::atomic<std::uint64_t> dropped_in_{0}, dropped_replies_{0};

  struct Peer {
    UdpEndpoint ep;
    TimePoint last;
  };
  std::mutex mu_;
  std::map<std::string, Peer> peers_;  // by the address text the client returns
  TimePoint last_prune_{};
};

// The key a peer is known by: the address as a UDPPacket carries it.
std::string udp_peer_key(const msg::UDPAddr& a);

}  // namespace orb::server
