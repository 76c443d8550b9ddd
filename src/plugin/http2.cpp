// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// HTTP/2 on a connection whose TLS handshake chose "h2", with libnghttp2
// doing the framing. Every coroutine of one connection (the reader, the
// writer, the request handlers) runs on the connection's strand, so the
// nghttp2 session is only ever touched from one thread at a time.
#include <nghttp2/nghttp2.h>

#include <boost/asio/this_coro.hpp>
#include <map>

#include "core/log.hpp"
#include "core/text.hpp"
#include "plugin/http_core.hpp"

namespace orb::plugin {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxStreams = 100;

struct H2Stream {
  HttpRequest req;
  std::string body;  // of the response
  std::size_t off = 0;
  bool too_large = false;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(StreamPtr conn, HttpHandler handler, ServeOptions opts, std::string sni)
      : conn_(std::move(conn)), handler_(std::move(handler)), opts_(opts), sni_(std::move(sni)) {}
  ~H2Session() {
    if (s_) nghttp2_session_del(s_);
  }

  Error init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return errorf("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    int rv = nghttp2_session_server_new(&s_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return errorf("http2: %s", nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    return {};
  }

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto writer = spawn(ex_, ctx_, write_loop(self));
    char buf[kReadChunk];
    while (!dead_) {
      auto r = co_await conn_->read_some(asio::buffer(buf));
      if (r.n > 0) {
        auto rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const std::uint8_t*>(buf), r.n);
        if (rv < 0) break;
        for (auto id : std::exchange(ready_, {})) dispatch(id);
        wake_.notify();
      }
      if (r.err) break;
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
    }
    dead_ = true;
    wake_.notify();
    conn_->close();
    ctx_.cancel();
    co_await writer.wait();
  }

 private:
  static H2Session* me(void* p) { return static_cast<H2Session*>(p); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->req.version = 20;
    st->req.tls = true;
    st->req.sni = me(ud)->sni_;
    st->req.remote = me(ud)->conn_->remote_addr();
    me(ud)->streams_[f->hd.stream_id] = st;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = me(ud)->streams_.find(f->hd.stream_id);
    if (it == me(ud)->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second->req;
    if (n == ":method") req.method = v;
    else if (n == ":path") req.target = v;
    else if (n == ":authority") req.headers.insert(req.headers.begin(), {"Host", v});
    else if (n == ":scheme" || n == ":protocol") {
    } else if (n == "host") {
      if (!req.header("Host")) req.headers.push_back({"Host", v});
    } else {
      req.headers.push_back({canonical_header_key(n), v});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* ud) {
    auto it = me(ud)->streams_.find(id);
    if (it == me(ud)->streams_.end()) return 0;
    auto& st = *it->second;
    if (st.req.body.size() + len > me(ud)->opts_.max_body) {
      st.too_large = true;
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    st.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      me(ud)->ready_.push_back(f->hd.stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    me(ud)->streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    std::size_t n = std::min(length, st->body.size() - st->off);
    std::memcpy(buf, st->body.data() + st->off, n);
    st->off += n;
    if (st->off == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->too_large) return;
    spawn(ex_, ctx_, handle(shared_from_this(), id, it->second));
  }

  static asio::awaitable<void> handle(std::shared_ptr<H2Session> self, std::int32_t id, std::shared_ptr<H2Stream> st) {
    auto resp = co_await self->handler_(st->req);
    if (resp.hijack) resp = HttpResponse::text(501, "Not Implemented\n");
    std::string body = std::move(resp.body);
    bool failed = false;
    if (resp.source) {
      for (;;) {
        auto piece = co_await resp.source();
        if (!piece) {
          failed = true;
          break;
        }
        if (piece->empty()) break;
        body += *piece;
      }
    }
    if (self->dead_ || !self->streams_.count(id)) co_return;
    if (failed) {
      nghttp2_submit_rst_stream(self->s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      self->wake_.notify();
      co_return;
    }
    bool head = equal_fold(st->req.method, "HEAD");
    bool bodyless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    std::vector<std::pair<std::string, std::string>> hs;
    hs.emplace_back(":status", std::to_string(resp.status));
    for (const auto& h : resp.headers) {
      auto n = to_lower(h.name);
      if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
          n == "upgrade" || n == "content-length")
        continue;
      hs.emplace_back(n, h.value);
    }
    if (!bodyless) {
      auto len = head && resp.content_length ? *resp.content_length : body.size();
      hs.emplace_back("content-length", std::to_string(len));
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : hs)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    st->body = std::move(body);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = read_body;
    bool with_body = !head && !bodyless && !st->body.empty();
    nghttp2_submit_response(self->s_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
    self->wake_.notify();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Session> self) {
    std::string out;
    for (;;) {
      auto seen = self->wake_.epoch();
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->s_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        auto r = co_await self->conn_->write(asio::buffer(out));
        out.clear();
        if (r.err) {
          self->dead_ = true;
          self->conn_->close();
          co_return;
        }
        continue;
      }
      if (self->dead_) co_return;
      if (!nghttp2_session_want_read(self->s_) && !nghttp2_session_want_write(self->s_)) {
        self->conn_->close();
        co_return;
      }
      Error e = co_await self->wake_.wait(seen, self->ctx_);
      if (e) co_return;
    }
  }

  StreamPtr conn_;
  HttpHandler handler_;
  ServeOptions opts_;
  std::string sni_;
  nghttp2_session* s_ = nullptr;
  asio::any_io_executor ex_;
  Context ctx_ = Context::background().with_cancel();
  Waiter wake_;
  bool dead_ = false;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::int32_t> ready_;
};

}  // namespace

asio::awaitable<void> serve_h2(StreamPtr conn, HttpHandler handler, ServeOptions opts, std::string sni) {
  auto s = std::make_shared<H2Session>(conn, std::move(handler), opts, std::move(sni));
  if (auto e = s->init()) {
    log::warnf("%v", e);
    conn->close();
    co_return;
  }
  co_await s->run();
}

}  // namespace orb::plugin
