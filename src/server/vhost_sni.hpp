// The server name a TLS client asks for, read from its ClientHello without
// taking part in the handshake, so the shared https port can route the
// connection and pass every byte on untouched.
//
// Wire format (all integers big-endian):
//   record:       type(1)=22 version(2) length(2) fragment(length)
//   handshake:    type(1)=1 length(3) ClientHello(length), possibly split
//                 over several records
//   ClientHello:  version(2) random(32) session_id(1+n) cipher_suites(2+n)
//                 compression_methods(1+n) [extensions(2+n)]
//   extension:    type(2) length(2) data; server_name (type 0) holds a list
//                 (2+n) of name_type(1)=0 host_name(2+n)
//
// The parser is pure and bounded: it looks at no more than one ClientHello
// of at most `max_hello` bytes, and says when it needs more input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orb::server {

enum class SniStatus {
  NeedMore,  // the ClientHello is not complete yet
  Found,     // `name` holds the requested host name, in lower case
  NoName,    // a well-formed ClientHello without a host name
  Invalid,   // not a TLS ClientHello, malformed, or larger than allowed
};

struct SniResult {
  SniStatus status = SniStatus::NeedMore;
  std::string name;
};

inline constexpr std::size_t kMaxClientHello = 16 * 1024;

SniResult parse_client_hello_sni(std::span<const std::uint8_t> bytes, std::size_t max_hello = kMaxClientHello);

}  // namespace orb::server
