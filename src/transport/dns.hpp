// The process-wide DNS override: when a DNS server is configured, host
// names are resolved by our own resolver sending its queries to that server
// instead of going through the operating system.
#pragma once

#include <string>
#include <vector>

#include "core/async.hpp"

namespace orb::transport {

// Sets the DNS server for the whole process ("host" or "host:port"; port
// 53 when omitted, IPv6 literals with or without brackets). An empty text
// returns to the platform resolver. Every service calls this at start, so
// the most recently started one decides.
void SetDefaultDNSAddress(std::string addr);

// The server in use as "host:port", or "" for the platform resolver.
std::string DefaultDNSAddress();

// Resolves `host` to IP address texts (IPv4 first, then IPv6), through
// the configured server or the platform resolver. IP literals are returned
// as they are. Honours ctx.
asio::awaitable<Result<std::vector<std::string>>> LookupHost(Context ctx, std::string host);

}  // namespace orb::transport
