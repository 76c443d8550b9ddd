// http_proxy's forwarding of an absolute-form request to its origin, with
// both bodies streaming.
//
// Model
// - Each request runs as one libcurl transfer on a thread of its own (so a
//   slow user or origin holds up nobody else), at most 128 at once in the
//   process (more wait for a free one); the coroutine side and the thread
//   meet in a small shared record under a mutex.
// - The request body is pulled from the user only when the transfer wants
//   more of it; the response head is handed back as soon as it is in, and
//   its body follows piece by piece: the transfer thread stops reading from
//   the origin while 256 KiB are waiting for the user. Memory per request
//   stays bounded whatever the sizes.
// - Dropping the response (the user went away, the body was read whole)
//   ends the transfer; a body that broke off on either side is an error,
//   never a short success.
// - libcurl reads the environment's proxy settings, does not follow
//   redirects here and checks certificates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/http_core.hpp"

namespace orb::plugin {

struct ForwardRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;  // already without hop-by-hop headers
  BodySource body;                  // absent: no body
  std::optional<std::uint64_t> body_length;
};

// The origin's response (status, reason, end-to-end headers) with its body
// as a source; an error when no response head arrived.
asio::awaitable<Result<HttpResponse>> forward_request(ForwardRequest req);

}  // namespace orb::plugin
