// Reading the head of an HTTP/1.1 message off a stream, for the handshakes
// that speak HTTP before the connection becomes something else (a proxy's
// CONNECT reply, a WebSocket upgrade).
//
// The reader works on a byte buffer it fills from the stream; whatever it
// read past the end of the head (the first bytes of the tunnelled stream, a
// WebSocket frame the server sent at once, a reply body) is returned in
// `rest` and must be handed on by the caller: `prepend` puts those bytes in
// front of the stream's later reads. Parsing is Beast's HTTP parser, built
// in one small compile unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stream.hpp"

namespace orb::transport {

struct HttpHead {
  // Responses: the status code. Requests: 0.
  int status = 0;
  // Requests: method and target.
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;

  // The first field with this name (letters compared without case).
  std::optional<std::string_view> field(std::string_view name) const;
  // All fields with this name, in order.
  std::vector<std::string_view> fields_named(std::string_view name) const;
  // True when a comma-separated field lists `token` (without case).
  bool field_has_token(std::string_view name, std::string_view token) const;
};

struct HttpHeadRead {
  HttpHead head;
  std::string rest;  // bytes read past the head
};

// Heads longer than this are refused.
inline constexpr std::size_t kMaxHttpHead = 16 * 1024;

// Reads one response head. `initial` holds bytes already read from the
// stream (parsed first).
asio::awaitable<Result<HttpHeadRead>> read_response_head(StreamPtr s, std::string initial = {});
// Reads one request head.
asio::awaitable<Result<HttpHeadRead>> read_request_head(StreamPtr s, std::string initial = {});

// Reads and drops a response body of `length` bytes, of which `rest` holds
// the first; returns the bytes that followed the body. Used to reuse a
// connection after a refused request; bodies above 1 MiB are refused.
asio::awaitable<Result<std::string>> skip_body(StreamPtr s, std::uint64_t length, std::string rest);

// A stream whose reads return `prefix` first, then the inner stream's
// bytes. Returns `inner` itself when the prefix is empty.
StreamPtr prepend(StreamPtr inner, std::string prefix);

}  // namespace orb::transport

namespace orb::transport {
// Runs one handshake step so that the end of `ctx` aborts its pending I/O;
// the context's error when it ended.
asio::awaitable<Result<StreamPtr>> run_step(Context ctx, asio::awaitable<Result<StreamPtr>> op);

// Standard base64 with padding (the handshakes' header values).
std::string base64_encode(std::string_view data);
// Error for text that is not standard padded base64.
Result<std::string> base64_decode(std::string_view text);
}  // namespace orb::transport
