// The HTTP serving core of the HTTP plugins: requests read from any Stream
// (a work connection taken from the plugin's listener), answered by one
// coroutine handler, over HTTP/1.1 or HTTP/2.
//
// Model
// - `HttpServer` accepts from a Listener (the plugin's ProxyListener) on a
//   task of its own and serves every connection on a task of its own, until
//   `close()`, which closes the listener and every open connection.
// - HTTP/1.1: the request head is read with bounds (64 KiB, an optional
//   header-read time limit that also covers the wait for the next request of
//   a kept-alive connection), then the handler runs at once. The request
//   body streams: the handler pulls it piece by piece from `req.body` as it
//   arrives (Content-Length or chunked), and nothing is read from the peer
//   until it does, so a slow consumer slows the sender down and memory stays
//   at one piece per request. "100 Continue" is sent when the handler first
//   pulls. A body the handler left unread is drained (up to 256 KiB) before
//   the response so the connection can carry the next request; a longer one,
//   or one the peer was still waiting to send, ends the connection after the
//   response. The response is written; the connection stays open while both
//   sides allow it. Response bodies stream the same way: a body source is
//   pulled chunk by chunk, with Content-Length when known, else chunked.
// - A response may take the connection over instead (`hijack`): nothing is
//   written for it, and the hijacker gets the raw connection with any bytes
//   read ahead replayed first (CONNECT, protocol upgrades).
// - HTTP/2 (`serve_h2`, libnghttp2) is used when TLS negotiated "h2"; its
//   requests go to the same handler, each on a task of its own, as soon as
//   their head is in. Bodies stream both ways under HTTP/2 flow control: a
//   request's window is handed back only as the handler consumes its body,
//   and a response source is pulled only when what it gave before has been
//   framed (the data provider defers while the source has nothing yet).
// - Handlers run on the connection's task (HTTP/1.1) or their own task
//   (HTTP/2) and may suspend freely.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/stream.hpp"

namespace orb::plugin {

// Pulls the next piece of a streamed body; an empty string ends it.
using BodySource = std::function<asio::awaitable<Result<std::string>>()>;

// Collects a whole body (for small ones); an error when it breaks off or
// grows past `limit`.
asio::awaitable<Result<std::string>> read_whole(BodySource body, std::uint64_t limit);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or authority
  int version = 11;    // 10, 11 or 20
  std::vector<HttpHeader> headers;  // in order, Host included (":authority" for HTTP/2)
  // The body as it arrives, one piece per call, an empty piece at its end;
  // absent when the request has none. It reads from the connection, so it
  // may be called only until the handler returns its response.
  BodySource body;
  std::optional<std::uint64_t> body_length;  // when announced
  Addr remote;
  bool tls = false;
  std::string sni;  // the TLS server name the client sent, if any

  // First value of a header (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
  std::string host() const { return header("Host").value_or(""); }
  // The path of the target without the query ("/" for an empty one).
  std::string path() const;
};

// Pulls the next piece of a streamed body; an empty string ends it.
using BodySource = std::function<asio::awaitable<Result<std::string>>()>;

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase
  std::vector<HttpHeader> headers;
  std::string body;
  BodySource source;  // when set, the body (after `body`)
  std::optional<std::uint64_t> content_length;  // of body + source, when known
  bool close = false;  // close the connection after this response
  // When set, the connection is handed over and nothing else is written.
  std::function<asio::awaitable<void>(StreamPtr)> hijack;

  static HttpResponse text(int status, std::string body);
  void set(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  void remove(std::string_view name);
};

using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest)>;

struct ServeOptions {
  // Limit for reading a request head (and for waiting for one); zero: none.
  Duration header_timeout{0};
  std::size_t max_header = 64 * 1024;
  // Largest request body; zero: no limit (bodies stream, so size costs no
  // memory). A longer announced length gets 413 before the handler runs; a
  // chunked body that grows past it fails the handler's read.
  std::uint64_t max_body = 0;
};

// A stream whose reads return `prefix` first.
StreamPtr WithPrefix(StreamPtr inner, std::string prefix);

// Serves HTTP/1.1 on `conn` until it closes or a response ends it.
asio::awaitable<void> serve_http1(StreamPtr conn, HttpHandler handler, ServeOptions opts, bool tls, std::string sni);
// Serves HTTP/2 (after the ALPN chose "h2") on `conn`.
asio::awaitable<void> serve_h2(StreamPtr conn, HttpHandler handler, ServeOptions opts, std::string sni);

// Reads one request head from `conn` (method, target, version, headers):
// the bytes after the head come back in `rest`.
struct RawRequestHead {
  HttpRequest req;
  std::string rest;
};
asio::awaitable<Result<RawRequestHead>> read_request_head(StreamPtr conn, std::size_t max_header);

// The serving loop over a listener; `prepare` turns an accepted connection
// into the one HTTP is spoken on (a TLS handshake, say) and says which
// protocol was chosen.
struct Prepared {
  StreamPtr conn;
  bool tls = false;
  bool h2 = false;
  std::string sni;
};
using PrepareFn = std::function<asio::awaitable<Result<Prepared>>(StreamPtr)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(ListenerPtr l, HttpHandler handler, ServeOptions opts, PrepareFn prepare = nullptr);
  // Starts the accept loop on `ex` once; later calls do nothing.
  void start(asio::any_io_executor ex);
  // Closes the listener and every connection; waits for nothing.
  void close();

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer> self);
  static asio::awaitable<void> serve_one(std::shared_ptr<HttpServer> self, StreamPtr conn);

  ListenerPtr l_;
  HttpHandler handler_;
  ServeOptions opts_;
  PrepareFn prepare_;
  Context ctx_ = Context::background().with_cancel();
  std::mutex mu_;
  bool started_ = false, closed_ = false;
  asio::any_io_executor ex_;
  std::set<StreamPtr> conns_;
};

// ---- helpers shared by the plugins

// "Content-Type" form of a header name: each dash-separated word with an
// upper-case first letter and lower-case rest.
std::string canonical_header_key(std::string_view name);
// Lower-case, the port dropped, one trailing dot removed; "" when it cannot
// be split.
std::string CanonicalHost(std::string_view host);
// Standard reason phrase of a status code.
std::string_view status_reason(int status);

}  // namespace orb::plugin
