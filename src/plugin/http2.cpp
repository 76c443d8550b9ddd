// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// HTTP/2 on a connection whose TLS handshake chose "h2", with libnghttp2
// doing the framing. Every coroutine of one connection (the reader, the
// writer, the request handlers) runs on the connection's strand, so the
// nghttp2 session is only ever touched from one thread at a time.
#include <nghttp2/nghttp2.h>

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "core/log.hpp"
#include "core/text.hpp"
#include "plugin/http_core.hpp"

namespace orb::plugin {
namespace {

// Size of the stack buffer that each read_some in run fills.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxStreams = 100;
// What a peer may send on one request before its handler reads it, and on
// the whole connection: the bound on buffered request bodies.
constexpr std::int32_t kStreamWindow = 256 * 1024;
// Set in init through nghttp2_session_set_local_window_size. With 256 KiB per stream, 16 streams
// holding full windows use it all.
constexpr std::int32_t kConnectionWindow = 4 * 1024 * 1024;
// A response source is pulled again once less than this is waiting to be
// framed.
constexpr std::size_t kOutLow = 64 * 1024;

// Per-stream state shared by the nghttp2 callbacks, the handler coroutine and read_body. It is
// held by shared_ptr in streams_, in the handler and in the body closure, so it outlives its
// erasure in on_stream_close.
struct H2Stream {
  std::int32_t id = 0;
  HttpRequest req;
  // The request body, as DATA frames brought it and the handler not yet took.
  std::deque<std::string> in;
  // Every byte accepted toward opts_.max_body, including bytes the handler has already taken.
  std::uint64_t in_total = 0;
  bool in_done = false;
  bool handler_done = false;  // later DATA is dropped (and its window handed back)
  Waiter in_wake;
  // The response body waiting to be framed.
  std::string out;
  // Offset of the first unframed byte in out. read_body advances it and resets both fields once
  // everything has been framed.
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;  // the data provider waits for resume_data
  Waiter out_wake;
  bool closed = false;  // closed or reset: nobody reads or frames any more
  // Set once the body went over max_body. The stream is then reset and dispatch skips it.
  bool too_large = false;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(StreamPtr conn, HttpHandler handler, ServeOptions opts, std::string sni)
      : conn_(std::move(conn)), handler_(std::move(handler)), opts_(opts), sni_(std::move(sni)) {}
  ~H2Session() {
    if (s_) nghttp2_session_del(s_);
  }

  // Must succeed before run. The session gets `this` as user data, so the static callbacks get
  // back to the object through me(). The submitted settings go out with the first pass of
  // write_loop.
  Error init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return errorf("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return errorf("http2: out of memory");
    }
    // Window updates follow the handlers' reading, not the arrival of data.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return errorf("http2: %s", nghttp2_strerror(rv));
    // INITIAL_WINDOW_SIZE covers streams only, so the connection window is raised on its own in
    // the next line but one.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return {};
  }

  // Acts as the reader. Each mem_recv runs the callbacks, which fill streams_ and ready_;
  // afterwards the finished requests are dispatched and the writer is woken for whatever nghttp2
  // queued. On exit it ends every stream, closes the connection and cancels ctx_ so handlers and
  // waiters stop, then waits for the writer.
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
        // ready_ is emptied before dispatching, so handlers are spawned outside the nghttp2
        // callbacks.
        for (auto id : std::exchange(ready_, {})) dispatch(id);
        wake_.notify();
      }
      if (r.err) break;
      // Stops once nghttp2 wants neither to read nor to write.
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
    }
    dead_ = true;
    for (auto& [id, st] : streams_) end_stream(*st);
    wake_.notify();
    conn_->close();
    ctx_.cancel();
    co_await writer.wait();
  }

 private:
  static H2Session* me(void* p) { return static_cast<H2Session*>(p); }

  // Both waiters are woken so that pull_request_body and handle re-check closed and return.
  static void end_stream(H2Stream& st) {
    st.closed = true;
    st.in_wake.notify();
    st.out_wake.notify();
  }

  // Hands the flow-control window of `n` bytes back to the peer.
  void consume(std::int32_t id, std::size_t n) {
    if (n == 0) return;
    // When the stream-level call fails, the bytes are still handed back on the connection alone,
    // so the connection window does not shrink for good.
    if (nghttp2_session_consume(s_, id, n) != 0) nghttp2_session_consume_connection(s_, n);
  }

  // A record is created only at the header block that opens a request; trailers and other HEADERS
  // are ignored here.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = f->hd.stream_id;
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
    // :authority is put first as Host, and a plain host header is kept only when no Host is
    // present yet. :scheme and :protocol are dropped, and every other name is canonicalized.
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
    auto* self = me(ud);
    auto it = self->streams_.find(id);
    // Data nobody will read is dropped, but its window is handed back at once so the peer is not
    // stalled.
    if (it == self->streams_.end() || it->second->handler_done || it->second->too_large) {
      self->consume(id, len);
      return 0;
    }
    auto& st = *it->second;
    // A max_body of 0 means no limit. For example, with max_body 1000, in_total 900 and len 200,
    // 1100 exceeds the limit and the stream is refused.
    if (self->opts_.max_body > 0 && st.in_total + len > self->opts_.max_body) {
      st.too_large = true;
      self->consume(id, len);
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      end_stream(st);
      return 0;
    }
    st.in_total += len;
    // The window is not handed back here but in pull_request_body, so a peer can run at most
    // kStreamWindow ahead of the handler.
    st.in.emplace_back(reinterpret_cast<const char*>(data), len);
    st.in_wake.notify();
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = me(ud);
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    // The request's header block is complete. Its stream is queued for dispatch, with in_done
    // telling whether a body follows.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = self->streams_.find(f->hd.stream_id);
      if (it != self->streams_.end()) {
        it->second->in_done = end;
        self->ready_.push_back(f->hd.stream_id);
      }
      return 0;
    }
    // END_STREAM on DATA or on trailers ends the request body.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && end) {
      auto it = self->streams_.find(f->hd.stream_id);
      if (it != self->streams_.end()) {
        it->second->in_done = true;
        it->second->in_wake.notify();
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto it = me(ud)->streams_.find(id);
    if (it == me(ud)->streams_.end()) return 0;
    // What the handler will never read gives its window back to the
    // connection.
    auto& st = *it->second;
    std::size_t unread = 0;
    for (auto& piece : st.in) unread += piece.size();
    st.in.clear();
    // Only the connection window is handed back, because the stream is gone.
    if (unread > 0) nghttp2_session_consume_connection(me(ud)->s_, unread);
    end_stream(st);
    // Only the map's reference is dropped; the handler and the body closure keep theirs.
    me(ud)->streams_.erase(it);
    return 0;
  }

  // The data provider: what the handler's source gave so far, or a deferral
  // until it gives more.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    std::size_t n = std::min(length, st->out.size() - st->out_off);
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_off, n);
      st->out_off += n;
      if (st->out_off == st->out.size()) {
        st->out.clear();
        st->out_off = 0;
      }
      // Once less than kOutLow is waiting, handle is woken to pull the source again.
      if (st->out.size() - st->out_off < kOutLow) st->out_wake.notify();
    }
    // EOF goes out once everything buffered is framed and the source has ended. n may be 0, which
    // gives an empty final DATA frame.
    if (st->out.empty() && st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    // nghttp2 stops asking until handle calls nghttp2_session_resume_data.
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  void dispatch(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->too_large) return;
    auto st = it->second;
    if (auto cl = st->req.header("Content-Length")) {
      char* endp = nullptr;
      // Only an all-digit value counts: "12a" leaves endp on 'a' and is ignored.
      auto v = std::strtoull(cl->c_str(), &endp, 10);
      if (endp && *endp == '\0' && !cl->empty()) st->req.body_length = v;
    }
    if (!st->in_done) {
      std::weak_ptr<H2Session> w = weak_from_this();
      // The closure holds the session only weakly, so a body source that outlives the session
      // reports an error instead of keeping it alive.
      st->req.body = [w, st]() { return pull_request_body(w.lock(), st); };
    }
    spawn(ex_, ctx_, handle(shared_from_this(), id, st));
  }

  static asio::awaitable<Result<std::string>> pull_request_body(std::shared_ptr<H2Session> self,
                                                                 std::shared_ptr<H2Stream> st) {
    for (;;) {
      // After the handler, or once the session is gone, the body can no longer be read.
      if (!self || st->handler_done) co_return errorf("request body read after the response");
      if (!st->in.empty()) {
        std::string piece = std::move(st->in.front());
        st->in.pop_front();
        self->consume(st->id, piece.size());
        self->wake_.notify();
        co_return piece;
      }
      if (st->in_done) co_return std::string();
      if (st->closed || self->dead_) co_return errorf("http2: stream closed before the request body ended");
      auto seen = st->in_wake.epoch();
      // The wait uses ctx_, so when the session is cancelled it ends with an error instead of
      // hanging.
      if (auto e = co_await st->in_wake.wait(seen, self->ctx_)) co_return e;
    }
  }

  // After the handler: the rest of the body is no longer wanted, and its
  // window goes back to the peer.
  void drop_request_body(H2Stream& st) {
    st.handler_done = true;
    std::size_t n = 0;
    for (auto& piece : st.in) n += piece.size();
    st.in.clear();
    if (!st.closed) consume(st.id, n);
  }

  static asio::awaitable<void> handle(std::shared_ptr<H2Session> self, std::int32_t id, std::shared_ptr<H2Stream> st) {
    auto resp = co_await self->handler_(st->req);
    st->req.body = nullptr;
    self->drop_request_body(*st);
    // Hijacking has no HTTP/2 form here, so it becomes a 501.
    if (resp.hijack) resp = HttpResponse::text(501, "Not Implemented\n");
    if (self->dead_ || st->closed) co_return;
    bool head = equal_fold(st->req.method, "HEAD");
    // 1xx, 204 and 304 responses carry neither a body nor content-length.
    bool bodyless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    std::vector<std::pair<std::string, std::string>> hs;
    hs.emplace_back(":status", std::to_string(resp.status));
    for (const auto& h : resp.headers) {
      auto n = to_lower(h.name);
      // These are connection-specific headers, which HTTP/2 forbids; content-length is recomputed
      // below.
      if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
          n == "upgrade" || n == "content-length")
        continue;
      hs.emplace_back(n, h.value);
    }
    std::optional<std::uint64_t> length = resp.content_length;
    // With no source the whole body is in resp.body. For example, a 5-byte body gives
    // "content-length: 5".
    if (!resp.source) length = resp.body.size();
    if (!bodyless && length) hs.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    // nva borrows the strings in hs, which live until the coroutine returns.
    for (auto& [n, v] : hs)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    // For example, HEAD, a 204 or a declared length of 0 sends headers only, with the stream
    // ended.
    bool with_body = !head && !bodyless && !(length && *length == 0);
    if (!with_body) {
      nghttp2_submit_response(self->s_, id, nva.data(), nva.size(), nullptr);
      self->wake_.notify();
      co_return;
    }
    st->out = std::move(resp.body);
    // Without a source, read_body ends the stream right after resp.body.
    st->out_eof = !resp.source;
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = read_body;
    nghttp2_submit_response(self->s_, id, nva.data(), nva.size(), &prd);
    self->wake_.notify();
    if (!resp.source) co_return;
    // Pull the source only as fast as the peer's window lets the frames go.
    std::uint64_t sent = st->out.size();
    for (;;) {
      while (!st->closed && !self->dead_ && st->out.size() - st->out_off >= kOutLow) {
        auto seen = st->out_wake.epoch();
        // Re-checking after reading the epoch means a notify between the loop test and the wait is
        // not missed.
        if (st->out.size() - st->out_off < kOutLow) break;
        if (co_await st->out_wake.wait(seen, self->ctx_)) co_return;
      }
      if (st->closed || self->dead_) co_return;
      auto piece = co_await resp.source();
      if (st->closed || self->dead_) co_return;
      // A body that broke off, or that disagrees with its announced length,
      // must not look complete to the peer.
      bool broken = !piece || (piece->empty() && length && sent != *length);
      if (broken) {
        nghttp2_submit_rst_stream(self->s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        self->wake_.notify();
        co_return;
      }
      if (piece->empty()) st->out_eof = true;
      else {
        sent += piece->size();
        st->out += *piece;
      }
      // The provider gave up earlier for lack of data, so it has to be resumed now that there is
      // some.
      if (st->deferred) {
        st->deferred = false;
        nghttp2_session_resume_data(self->s_, id);
      }
      self->wake_.notify();
      if (st->out_eof) co_return;
    }
  }

  // Gathers nghttp2's output into batches of about 64 KiB and writes them. The epoch is read
  // before draining, so a notify that arrives during a write causes another pass.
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
          // A failed write ends the session; run's read then fails and run does the cleanup.
          self->dead_ = true;
          self->conn_->close();
          co_return;
        }
        continue;
      }
      if (self->dead_) co_return;
      // Closing the connection here also ends run's pending read.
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
  // Each handler runs under this context; run cancels it at the end.
  Context ctx_ = Context::background().with_cancel();
  Waiter wake_;
  bool dead_ = false;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Stream ids whose request headers completed during the current mem_recv, waiting for dispatch.
  std::vector<std::int32_t> ready_;
};

}  // namespace

asio::awaitable<void> serve_h2(StreamPtr conn, HttpHandler handler, ServeOptions opts, std::string sni) {
  auto s = std::make_shared<H2Session>(conn, std::move(handler), opts, std::move(sni));
  // When init fails, the connection is closed with nothing served.
  if (auto e = s->init()) {
    log::warnf("%v", e);
    conn->close();
    co_return;
  }
  co_await s->run();
}

}  // namespace orb::plugin
