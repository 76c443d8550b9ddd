// Ports for services a test starts in another process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orb::test {

// A loopback port that was free a moment ago, picked below the kernel's
// range for outgoing connections (from `base`, within `span`), so no
// connection of a test running alongside takes it between this probe and
// the other process's bind. Probed with a plain socket, whose close is
// immediate. 0 when none is free. Processes started one after the other
// have neighbouring ids, so the id is scattered over the span before it
// picks the first port: two test programs started together by ctest begin
// far apart instead of probing the same ports in step.
inline std::uint16_t port_below_ephemeral(std::uint32_t base, std::uint32_t span) {
  static std::uint32_t next = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
  for (std::uint32_t i = 0; i < span; ++i) {
    auto p = static_cast<std::uint16_t>(base + (next++ % span));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return p;
  }
  return 0;
}

}  // namespace orb::test
