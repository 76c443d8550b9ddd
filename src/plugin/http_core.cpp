// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Beast is used only for its incremental parser (fed by hand from our own
// streams), so no Beast stream template is instantiated here.
#include "plugin/http_core.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "plugin/http_body.hpp"

namespace orb::plugin {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 32 * 1024;

class PrefixStream final : public LayerStream {
 public:
  PrefixStream(StreamPtr inner, std::string prefix) : LayerStream(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (off_ < prefix_.size()) {
      if (buf.size() == 0) co_return IoResult{};
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
      co_return IoResult{n, {}};
    }
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<IoResult> write(asio::const_buffer buf) override { return inner_->write(buf); }

 private:
  std::string prefix_;
  std::size_t off_ = 0;
};

Error parse_error(const boost::system::error_code& ec) { return errorf("malformed HTTP request: %s", ec.message()); }

// Feeds `buf` and then bytes read from `conn` into `p` until `done()`.
// Consumed bytes leave `buf`; what is left over stays in it.
template <class Parser, class Done>
// `buf` and `p` belong to the caller, which awaits this at once.
asio::awaitable<Error> feed(StreamPtr conn, std::string& buf, Parser& p, Done done) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  char tmp[kReadChunk];
  for (;;) {
    if (done()) co_return Error{};
    bool need_read = buf.empty();
    if (!need_read) {
      boost::system::error_code ec;
      auto n = p.put(asio::buffer(buf), ec);
      buf.erase(0, n);
      if (ec == bhttp::error::need_more) {
        need_read = true;
      } else if (ec) {
        co_return parse_error(ec);
      }
    }
    if (!need_read) continue;
    auto r = co_await conn->read_some(asio::buffer(tmp));
    buf.append(tmp, r.n);
    if (r.n > 0) continue;
    if (r.err) {
      // A parser that saw nothing would take the end for an empty message.
      if (is(r.err, errs::eof()) && p.got_some()) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (!ec && done()) co_return Error{};
      }
      co_return r.err;
    }
  }
}

// Closes a connection when a time limit passes before `disarm`.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor ex) : t_(std::make_shared<asio::steady_timer>(ex)) {}
  ~Watchdog() { disarm(); }
  void arm(Duration d, StreamPtr conn) {
    if (d <= Duration::zero()) return;
    t_->expires_after(d);
    t_->async_wait([conn](boost::system::error_code ec) {
      if (!ec) conn->close();
    });
  }
  void disarm() { t_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> t_;
};

template <class Fields>
void copy_headers(const Fields& f, std::vector<HttpHeader>& out) {
  for (const auto& h : f) out.push_back({std::string(h.name_string()), std::string(h.value())});
}

bool is_bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string head_text(const HttpResponse& r, int version) {
  std::string s = format("HTTP/%s %d %s\r\n", version == 10 ? "1.0" : "1.1", r.status,
                         r.reason.empty() ? std::string(status_reason(r.status)) : r.reason);
  for (const auto& h : r.headers) {
    s += h.name;
    s += ": ";
    s += h.value;
    s += "\r\n";
  }
  return s;
}

asio::awaitable<Error> write_all(StreamPtr c, std::string_view data) {
  if (data.empty()) co_return Error{};
  auto r = co_await c->write(asio::buffer(data.data(), data.size()));
  co_return r.err;
}

// Writes the response; false when the connection cannot carry another one.
// `req` is the serving loop's own, which awaits this at once.
asio::awaitable<bool> write_response(StreamPtr conn, HttpResponse resp, const HttpRequest& req, bool keep_alive) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  bool head_only = equal_fold(req.method, "HEAD") || is_bodyless(resp.status);
  resp.remove("Content-Length");
  resp.remove("Transfer-Encoding");
  resp.remove("Connection");
  bool chunked = false;
  std::optional<std::uint64_t> length = resp.content_length;
  if (!resp.source) length = resp.body.size();
  if (!is_bodyless(resp.status)) {
    if (length) {
      resp.headers.push_back({"Content-Length", std::to_string(*length)});
    } else if (req.version >= 11) {
      chunked = true;
      resp.headers.push_back({"Transfer-Encoding", "chunked"});
    } else {
      keep_alive = false;  // the end of the body is the end of the connection
    }
  }
  if (resp.close) keep_alive = false;
  if (!keep_alive) resp.headers.push_back({"Connection", "close"});
  else if (req.version == 10) resp.headers.push_back({"Connection", "keep-alive"});
  std::string out = head_text(resp, req.version == 10 ? 10 : 11);
  out += "\r\n";
  if (head_only) {
    Error e = co_await write_all(conn, out);
    co_return !e && keep_alive;
  }
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (chunked) out += format("%x\r\n", piece.size());
    out.append(piece);
    if (chunked) out += "\r\n";
  };
  add(resp.body);
  std::uint64_t sent = resp.body.size();
  if (resp.source) {
    for (;;) {
      if (out.size() >= kWriteChunk) {
        Error e = co_await write_all(conn, out);
        if (e) co_return false;
        out.clear();
      }
      auto piece = co_await resp.source();
      if (!piece) {
        // The body broke off: the peer must not take what it got for the
        // whole answer.
        if (!out.empty()) co_await write_all(conn, out);
        co_return false;
      }
      if (piece->empty()) break;
      sent += piece->size();
      add(*piece);
    }
  }
  if (chunked) out += "0\r\n\r\n";
  Error e = co_await write_all(conn, out);
  if (e) co_return false;
  if (length && sent != *length) co_return false;
  co_return keep_alive;
}

}  // namespace

// ---- request and response records

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_fold(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> HttpRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (equal_fold(h.name, name)) out.push_back(h.value);
  return out;
}

std::string HttpRequest::path() const {
  std::string_view t = target;
  if (auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return std::string(t);
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body = std::move(body);
  return r;
}

void HttpResponse::set(std::string name, std::string value) {
  remove(name);
  headers.push_back({std::move(name), std::move(value)});
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equal_fold(h.name, name)) return h.value;
  return std::nullopt;
}

void HttpResponse::remove(std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return equal_fold(h.name, name); });
}

StreamPtr WithPrefix(StreamPtr inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixStream>(std::move(inner), std::move(prefix));
}

// ---- HTTP/1.1

asio::awaitable<Result<RawRequestHead>> read_request_head(StreamPtr conn, std::size_t max_header) {
  bhttp::request_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(max_header));
  RawRequestHead out;
  if (auto e = co_await feed(conn, out.rest, p, [&] { return p.is_header_done(); })) co_return e;
  const auto& m = p.get();
  out.req.method = std::string(m.method_string());
  out.req.target = std::string(m.target());
  out.req.version = static_cast<int>(m.version());
  copy_headers(m, out.req.headers);
  out.req.remote = conn->remote_addr();
  co_return out;
}

namespace {

// A request body being read on an HTTP/1.1 connection: the serving loop
// and the handler's body source share it, one after the other (the source
// is detached once the handler has returned).
struct H1Body {
  StreamPtr conn;
  std::string buf;  // read from conn, not yet parsed (the loop's own between requests)
  bhttp::request_parser<bhttp::buffer_body> p;
  bool continue_owed = false;  // the peer waits for "100 Continue" before sending
  bool started = false;        // the handler pulled at least once
  bool detached = false;
  bool failed = false;
};

asio::awaitable<Result<std::string>> pull_request_body(std::shared_ptr<H1Body> b) {
  if (b->detached) co_return errorf("request body read after the response");
  if (b->failed) co_return errorf("request body already failed");
  b->started = true;
  if (b->continue_owed) {
    b->continue_owed = false;
    if (Error e = co_await write_all(b->conn, "HTTP/1.1 100 Continue\r\n\r\n")) {
      b->failed = true;
      co_return e;
    }
  }
  auto r = co_await pull_body<true>(b->conn, &b->buf, &b->p);
  if (!r) b->failed = true;
  co_return r;
}

constexpr std::uint64_t kMaxDrain = 256 * 1024;

// Reads and drops what the handler left of the body, so the connection can
// carry the next request; false when it cannot.
asio::awaitable<bool> drain(std::shared_ptr<H1Body> b) {
  if (b->p.is_done()) co_return true;
  if (b->failed || b->continue_owed) co_return false;
  std::uint64_t dropped = 0;
  while (dropped <= kMaxDrain) {
    auto r = co_await pull_body<true>(b->conn, &b->buf, &b->p);
    if (!r) co_return false;
    if (r->empty()) co_return true;
    dropped += r->size();
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> serve_http1(StreamPtr conn, HttpHandler handler, ServeOptions opts, bool tls, std::string sni) {
  Watchdog dog(co_await asio::this_coro::executor);
  std::string buf;
  for (;;) {
    auto b = std::make_shared<H1Body>();
    b->conn = conn;
    b->buf = std::move(buf);
    auto& p = b->p;
    p.header_limit(static_cast<std::uint32_t>(opts.max_header));
    if (opts.max_body > 0) p.body_limit(opts.max_body);
    else p.body_limit(boost::none);
    dog.arm(opts.header_timeout, conn);
    auto e = co_await feed(conn, b->buf, p, [&] { return p.is_header_done(); });
    dog.disarm();
    if (e) {
      // A peer that sent nothing more simply leaves; garbage gets a 400.
      if (!b->buf.empty() || p.got_some()) {
        auto bad = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request";
        if (!is(e, errs::eof()) && !is(e, errs::closed())) co_await write_all(conn, bad);
      }
      conn->close();
      co_return;
    }
    const auto& msg = p.get();
    bool is_connect = equal_fold(std::string(msg.method_string()), "CONNECT");
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    copy_headers(msg, req.headers);
    req.remote = conn->remote_addr();
    req.tls = tls;
    req.sni = sni;
    bool keep_alive = msg.keep_alive() && !is_connect;
    if (!is_connect && !p.is_done()) {
      auto length = p.content_length();
      if (length && opts.max_body > 0 && *length > opts.max_body) {
        co_await write_all(conn, "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        conn->close();
        co_return;
      }
      if (length) req.body_length = *length;
      b->continue_owed = equal_fold(std::string(msg[bhttp::field::expect]), "100-continue");
      req.body = [b]() { return pull_request_body(b); };
    }
    auto resp = co_await handler(req);
    req.body = nullptr;
    if (resp.hijack) {
      b->detached = true;
      // Named, not temporaries of the co_await expression: the handler and
      // the stream must outlive the whole takeover.
      auto takeover = std::move(resp.hijack);
      StreamPtr taken = WithPrefix(conn, std::move(b->buf));
      auto op = takeover(taken);
      co_await std::move(op);
      co_return;
    }
    if (!is_connect) {
      bool drained = co_await drain(b);
      if (!drained) keep_alive = false;
    }
    b->detached = true;
    buf = std::move(b->buf);
    if (!co_await write_response(conn, std::move(resp), req, keep_alive)) break;
  }
  conn->close();
}

asio::awaitable<Result<std::string>> read_whole(BodySource body, std::uint64_t limit) {
  std::string out;
  if (!body) co_return out;
  for (;;) {
    auto piece = co_await body();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return out;
    if (out.size() + piece->size() > limit) co_return errorf("body larger than %d bytes", limit);
    out += *piece;
  }
}

// ---- the server

HttpServer::HttpServer(ListenerPtr l, HttpHandler handler, ServeOptions opts, PrepareFn prepare)
    : l_(std::move(l)), handler_(std::move(handler)), opts_(opts), prepare_(std::move(prepare)) {}

void HttpServer::start(asio::any_io_executor ex) {
  // Each connection gets a strand of its own; nesting strands would make
  // every connection share the first one's.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) ex = s->get_inner_executor();
  {
    std::lock_guard lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
    ex_ = ex;
  }
  spawn(ex, ctx_, accept_loop(shared_from_this()));
}

void HttpServer::close() {
  std::set<StreamPtr> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  l_->close();
  ctx_.cancel();
  for (auto& c : conns) c->close();
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<HttpServer> self) {
  for (;;) {
    auto c = co_await self->l_->accept();
    if (!c) co_return;
    StreamPtr conn = *c;
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) {
        conn->close();
        continue;
      }
      self->conns_.insert(conn);
    }
    spawn(self->ex_, self->ctx_, serve_one(self, conn));
  }
}

asio::awaitable<void> HttpServer::serve_one(std::shared_ptr<HttpServer> self, StreamPtr conn) {
  Prepared pc{conn};
  if (self->prepare_) {
    auto r = co_await self->prepare_(conn);
    if (r) pc = std::move(*r);
    else pc.conn = nullptr;
  }
  if (pc.conn) {
    if (pc.h2) co_await serve_h2(pc.conn, self->handler_, self->opts_, pc.sni);
    else co_await serve_http1(pc.conn, self->handler_, self->opts_, pc.tls, pc.sni);
    pc.conn->close();
  }
  conn->close();
  std::lock_guard lk(self->mu_);
  self->conns_.erase(conn);
}

// ---- helpers

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left alone
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string CanonicalHost(std::string_view host) {
  std::string h = to_lower(host);
  bool has_port = std::count(h.begin(), h.end(), ':') == 1 || (h.starts_with("[") && h.find("]:") != std::string::npos);
  if (has_port) {
    auto hp = split_host_port(h);
    if (!hp) {
      // A port that is not a number still splits: only the host matters.
      auto colon = h.rfind(':');
      std::string_view hv(h.data(), colon);
      if (hv.starts_with("[")) {
        if (!hv.ends_with("]")) return "";
        hv = hv.substr(1, hv.size() - 2);
      }
      h = std::string(hv);
    } else {
      h = hp->first;
    }
  }
  if (h.ends_with(".")) h.pop_back();
  return h;
}

std::string_view status_reason(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {r.data(), r.size()};
}

}  // namespace orb::plugin
