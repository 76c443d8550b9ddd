// The two middlewares of the local web server: HTTP basic authentication
// and gzip compression of responses. They wrap any synchronous handler
// `Response handler(const Request&)` whose request offers
// `header(name) -> std::optional<std::string>` and whose response has
// `status`, `headers` (name/value pairs) and `body` (the HTTP server's types do).
// Gzip output needs zlib: a target using MakeHTTPGzipHandler links
// ZLIB::ZLIB.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace orb::http {

class HTTPAuthMiddleware {
 public:
  HTTPAuthMiddleware(std::string user, std::string passwd) : user_(std::move(user)), passwd_(std::move(passwd)) {}

  // Pause before answering a failed attempt (slows down guessing).
  HTTPAuthMiddleware& SetAuthFailDelay(Duration d) {
    delay_ = d;
    return *this;
  }

  // True when no credentials are configured, or when `authorization` is a
  // Basic header whose user and password both match.
  bool Authorized(const std::optional<std::string>& authorization) const;

  template <class Handler>
  auto Middleware(Handler next) const {
    return [self = *this, next = std::move(next)](const auto& req) {
      if (self.Authorized(req.header("Authorization"))) return next(req);
      if (self.delay_ > Duration::zero()) std::this_thread::sleep_for(self.delay_);
      decltype(next(req)) resp;
      resp.status = 401;
      resp.headers.push_back({"WWW-Authenticate", "Basic realm=\"Restricted\""});
      resp.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
      resp.headers.push_back({"X-Content-Type-Options", "nosniff"});
      resp.body = "Unauthorized\n";
      return resp;
    };
  }

 private:
  std::string user_, passwd_;
  Duration delay_{};
};

inline HTTPAuthMiddleware NewHTTPAuthMiddleware(std::string user, std::string passwd) {
  return HTTPAuthMiddleware(std::move(user), std::move(passwd));
}

// The gzip member format (RFC 1952) of `data` at the default level.
Result<std::string> GzipBytes(std::string_view data);

// True when an Accept-Encoding value mentions gzip anywhere.
inline bool AcceptsGzip(const std::optional<std::string>& accept_encoding) {
  return accept_encoding && accept_encoding->find("gzip") != std::string::npos;
}

// Compresses the whole response body with gzip when the request accepts
// it; otherwise the handler runs unchanged.
template <class Handler>
auto MakeHTTPGzipHandler(Handler next) {
  return [next = std::move(next)](const auto& req) {
    auto resp = next(req);
    if (!AcceptsGzip(req.header("Accept-Encoding"))) return resp;
    std::string body = std::move(resp.body);
    if constexpr (requires { resp.pieces; }) {
      for (auto& p : resp.pieces) body += p.data;
      resp.pieces.clear();
    }
    if constexpr (requires { resp.content_length; }) resp.content_length.reset();
    auto gz = GzipBytes(body);
    if (!gz) {
      decltype(next(req)) err;
      err.status = 500;
      err.body = "Internal Server Error\n";
      return err;
    }
    resp.body = std::move(*gz);
    resp.headers.push_back({"Content-Encoding", "gzip"});
    return resp;
  };
}

}  // namespace orb::http
