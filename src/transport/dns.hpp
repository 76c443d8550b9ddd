// Name resolution with an optional DNS server of the caller's choosing.
//
// Model
// - A `Resolver` is a small value: either the platform resolver, or one
//   that resolves by itself and sends every query to one DNS server instead
//   of going through the operating system. There is no process-wide
//   setting: whoever resolves (a service, from its `dnsServer`) holds its
//   own resolver and hands it to what dials for it, so two nodes with
//   different servers never see each other's choice.
// - Lookups through a server run c-ares on a small shared thread pool, so
//   no runtime thread waits on the network; the caller resumes on its own
//   executor. The pool waits with poll, which has no limit on descriptor
//   numbers (a process holding thousands of connections is fine).
// - Ending the context ends a lookup at once. Cancelling the awaiting task
//   resumes it at once; the pool thread then finishes the query on its own
//   and drops the answer.
#pragma once

#include <string>
#include <vector>

#include "core/async.hpp"

namespace orb::transport {

// The canonical form of a DNS server address: "host" or "host:port" (port
// 53 when omitted, IPv6 literals with or without brackets, surrounding
// blanks ignored) becomes "host:port"; an empty or blank text stays empty,
// meaning the platform resolver.
std::string NormalizeDNSAddress(std::string addr);

class Resolver {
 public:
  // The platform resolver.
  Resolver() = default;
  // Queries go to `dns_server` (any form NormalizeDNSAddress takes); an
  // empty text gives the platform resolver.
  explicit Resolver(std::string dns_server);

  // The server in use as "host:port", or "" for the platform resolver.
  const std::string& server() const { return server_; }

  // Resolves `host` to IP address texts (IPv4 first, then IPv6). IP
  // literals are returned as they are. The operation keeps its own copy of
  // the server, so it may outlive this resolver.
  asio::awaitable<Result<std::vector<std::string>>> LookupHost(Context ctx, std::string host) const;

 private:
  std::string server_;
};

}  // namespace orb::transport
