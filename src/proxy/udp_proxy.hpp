// The udp and sudp proxy kinds: datagrams travel inside a work connection as
// UDPPacket messages and are handed to the local service by a Forwarder.
//
// Model
// - Every work connection is wrapped in the configured layers (rate limit,
//   encryption keyed by the token, compression), then served by a sender
//   (outgoing queue -> connection), a reader (connection -> incoming queue),
//   a heartbeat (a Ping every 30 s) and a Forwarder.
// - udp serves one work connection at a time: a new one ends the previous
//   connection, its queues and so its tasks. sudp serves one per visitor at
//   once; each has its own queues and a close that runs once, and `Close`
//   of the proxy ends them all.
// - A frame whose body is not a UDP packet (bad base64 content, say) is
//   skipped; a broken connection ends the reader.
// - `Run` resolves the local address; it never creates a plugin.
// Threads: the tasks run on the work connection's executor; the proxy's
// state is guarded by its own mutex.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/proxy.hpp"
#include "proxy/udp_forward.hpp"

namespace orb::proxy {

inline constexpr Duration kUDPHeartbeatInterval = std::chrono::seconds(30);

// What tests shorten.
struct UDPTimings {
  Duration heartbeat = kUDPHeartbeatInterval;
  Duration peer_idle = kUDPPeerIdle;
};

class UDPProxy final : public Proxy, public std::enable_shared_from_this<UDPProxy> {
 public:
  explicit UDPProxy(BaseProxy b, bool secret, UDPTimings t = {});
  Error Run() override;
  void Close() override;
  asio::awaitable<void> InWorkConn(StreamPtr conn, msg::StartWorkConn m) override;
  void SetInWorkConnCallback(InWorkConnCallback cb) override { base_.SetInWorkConnCallback(std::move(cb)); }
  const asio::ip::udp::endpoint& localAddr() const { return localAddr_; }

  // One served work connection: its wrapped stream and queues, closed once.
  struct Session;

 private:
  BaseProxy base_;
  bool secret_;  // sudp
  UDPTimings timings_;
  asio::ip::udp::endpoint localAddr_;
  std::mutex mu_;
  std::shared_ptr<Session> current_;                // udp
  std::vector<std::weak_ptr<Session>> sessions_;    // sudp
  Waiter closeCh_;                                  // sudp: fired by Close
};

ProxyPtr NewUDPProxy(BaseProxy b, const config::TypedProxyConfig& cfg);
ProxyPtr NewSUDPProxy(BaseProxy b, const config::TypedProxyConfig& cfg);

}  // namespace orb::proxy
