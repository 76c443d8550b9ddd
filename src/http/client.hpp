// The program's one HTTPS client (libcurl underneath).
//
// - A per-request time limit covers the whole exchange: connecting, every
//   redirect and reading the body.
// - Redirects are never followed blindly: each one is offered to the
//   caller's policy, which allows it or returns the error that ends the
//   request (and that error is returned as is, recognisable with `is`/`as`).
// - Proxy settings come from the environment (https_proxy, http_proxy,
//   no_proxy), as curl reads them.
// - Certificate verification is always on. A caller may add CA certificates
//   (a test CA, a private service's CA) but can never switch checking off.
// - Bodies are bounded: a body longer than `max_body` fails the request.
// - Ending the context ends the transfer promptly.
// - Threads: `send` runs each transfer on one of a few threads that a
//   client and its copies share (`max_transfers`, 4 by default, started
//   when first needed). When all are busy, a transfer waits in a queue
//   for its turn instead of failing; ending its context while it waits
//   completes it at once. The caller's task resumes on its own executor.
//   Dropping the last copy of a client lets queued transfers run and waits
//   for its threads. `send_blocking` runs on the calling thread.
// Failures are `TransportError`s whose `kind` sorts them (time-out,
// cancellation, certificate, name resolution, connection, other).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace orb::http {

namespace detail {
struct Share;
struct Pool;
}

struct Header {
  std::string name;
  std::string value;
};

// Sees the final response's status ("404 Not Found") and headers before any
// of its body is read; an error ends the request there (returned as the
// cause of a TransportError, as a body sink's error is), so a caller that
// only wants a 200 body never receives, hashes or stores an error page.
using HeadCheck = std::function<Error(int status, const std::string& status_text, const std::vector<Header>& headers)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  HeadCheck head_check;  // optional
};

struct Response {
  int status = 0;
  // The status line's code and reason, e.g. "404 Not Found" (the standard
  // reason when the server sent none, as HTTP/2 servers never do).
  std::string status_text;
  std::vector<Header> headers;  // of the final response
  std::string body;             // empty when a body sink was used
  std::string url;              // the final URL after redirects
  int requests = 0;             // how many requests were made (1 + redirects)
  // First header with this name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// What a redirect policy sees. `via` holds the URLs of the requests made so
// far, the first request first; `url` is the redirect's absolute target.
struct Redirect {
  std::string url;
  int status = 0;
  std::vector<std::string> via;
};
// Returns no error to follow the redirect, or the error that ends the request.
using RedirectPolicy = std::function<Error(const Redirect&)>;

// Receives the body as it arrives (on an internal thread); an error aborts
// the transfer and is returned from the request.
using BodySink = std::function<Error(std::string_view chunk)>;

struct Options {
  // Whole-exchange limit; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting (TCP + TLS); zero means none beyond `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // Fails the transfer when, once the request is sent, nothing of the
  // response arrives for this long (connecting is bounded by the limits
  // above); zero: none.
  std::chrono::milliseconds idle_timeout{0};
  // Absent: redirects are not followed and the 3xx response is returned.
  RedirectPolicy redirect_policy;
  // Extra CA certificates (PEM file) trusted in addition to the system's.
  std::string extra_ca_file;
  // Largest accepted body; a longer body fails with TransportError kind
  // BodyTooLarge. Zero means no limit.
  std::uint64_t max_body = 0;
  // Proxy settings from the environment (default on).
  bool proxy_from_environment = true;
  // A proxy for every request ("http://host:port", "socks5://host:port");
  // when set, the environment's proxy settings (no_proxy included) do not
  // apply.
  std::string proxy_url;
  // Trust only the certificates of `extra_ca_file`, not the system's (for a
  // private service with its own CA). Verification itself stays on.
  bool extra_ca_only = false;
  // How many transfers of `send` run at once (threads of the client's
  // pool); more wait their turn. Zero counts as one.
  std::size_t max_transfers = 4;
};

// A failed exchange. The message is curl's description prefixed with the
// method and URL, e.g. `Post "https://h/p": Connection refused`.
class TransportError : public ErrorImpl {
 public:
  enum class Kind { Timeout, Canceled, Certificate, Dns, Connection, BodyTooLarge, Redirect, Other };
  TransportError(Kind kind, std::string text, Error cause = {}, int status = 0)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)), status_(status) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return cause_ ? std::vector<Error>{cause_} : std::vector<Error>{}; }
  Kind kind() const { return kind_; }
  // The HTTP status of a response whose body could not be read (too large,
  // cut short, sink error, time-out while reading); 0 when none had arrived.
  int status() const { return status_; }

 private:
  Kind kind_;
  std::string text_;
  Error cause_;  // the redirect policy's or the body sink's error, if any
  int status_ = 0;
};

class Client {
 public:
  explicit Client(Options opts = {});
  const Options& options() const { return opts_; }

  // Performs the request. The response body is collected, or passed to
  // `sink` when given. Any HTTP status is a success at this level.
  asio::awaitable<Result<Response>> send(Context ctx, Request req, BodySink sink = nullptr) const;

  // The same, blocking the calling thread (for tools and non-async code).
  Result<Response> send_blocking(const Context& ctx, Request req, BodySink sink = nullptr) const;

 private:
  Options opts_;
  // Connections, TLS sessions and name lookups kept across requests (and
  // shared by copies of this client).
  std::shared_ptr<detail::Share> share_;
  // The transfer threads of `send` (shared by copies of this client).
  std::shared_ptr<detail::Pool> pool_;
};

// application/x-www-form-urlencoded encoding of one component: unreserved
// characters as they are, space as "+", everything else as %XX.
std::string form_escape(std::string_view s);

// Resolves a redirect's Location against the URL that answered with it.
Result<std::string> resolve_reference(std::string_view base, std::string_view location);

}  // namespace orb::http
