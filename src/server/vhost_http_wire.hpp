// HTTP/1.x as the shared ports see it: message heads parsed and written
// back, bodies passed through in their own framing, bytes read from a
// stream through a bounded buffer.
//
// The routers never rebuild a body: they copy it as framed (Content-Length
// or chunked), which is all they need to know where the next message
// starts. Heads are parsed strictly (CRLF line ends, no folded lines, one
// consistent length, one Host) so that the router and the service behind it
// cannot disagree on where a request ends or whom it is for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::server {

struct HttpHead {
  // Requests: method, target, version. Responses: version, status, reason.
  std::string method, target, version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header (ASCII case-insensitive name).
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every header of that name with one value (appended at the end).
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  // True when a comma-separated header holds `token` (case-insensitive).
  bool has_token(std::string_view name, std::string_view token) const;
};

Result<HttpHead> parse_request_head(std::string_view block);
Result<HttpHead> parse_response_head(std::string_view block);
std::string serialize_request_head(const HttpHead& h);
std::string serialize_response_head(const HttpHead& h);

enum class BodyFraming { None, Length, Chunked, UntilClose };
struct Body {
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;
};
// A request's body: an error for an unsupported Transfer-Encoding or
// conflicting lengths (a request others could read differently).
Result<Body> request_body(const HttpHead& req);
// A response's body, which also depends on the request it answers.
Body response_body(const HttpHead& resp, std::string_view request_method);

// Reads a stream through a buffer that never grows past its bound.
class BufferedReader {
 public:
  BufferedReader(StreamPtr s, std::size_t capacity);

  // Reads one head (up to and including the empty line). Errors: the
  // stream's (errs::eof() when it ended cleanly before any byte), or
  // `head_too_large()`.
  asio::awaitable<Result<std::string>> read_head();
  // Copies one body in its framing to `dst` (nullptr: discard it). A
  // `head` is written first, in the same write as the body's first bytes
  // when those are already buffered (one send for a small message).
  asio::awaitable<Error> copy_body(StreamPtr dst, Body body, std::string head = {});
  // The bytes read ahead of what has been consumed; empties the buffer.
  std::string take_buffered();
  bool has_buffered() const { return end_ > begin_; }

 private:
  asio::awaitable<Error> fill();
  asio::awaitable<Result<std::string>> read_line(std::size_t max);
  asio::awaitable<Error> copy_n(StreamPtr dst, std::uint64_t n, std::string head = {});

  StreamPtr s_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

const Error& head_too_large();

}  // namespace orb::server
