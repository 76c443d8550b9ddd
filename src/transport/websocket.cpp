#include "transport/websocket.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>
#include <vector>

#include "core/format.hpp"
#include "transport/http_head.hpp"
#include "transport/websocket_frame.hpp"

namespace orb::transport {
namespace {

constexpr std::size_t kMaxFramePayload = 64 * 1024;
// The most payload one write of the inner stream carries (four frames).
constexpr std::size_t kWriteBatch = 4 * kMaxFramePayload;
// Large enough that one read usually takes a whole 64 KiB frame and the
// next header, so a frame costs one system call rather than two or three.
constexpr std::size_t kReadBuffer = 128 * 1024;
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

class WebSocketStream final : public Stream, public std::enable_shared_from_this<WebSocketStream> {
 public:
  WebSocketStream(StreamPtr inner, bool client, std::string initial, WebSocketOptions opts)
      : inner_(std::move(inner)),
        client_(client),
        opts_(opts),
        rbuf_(std::max(kReadBuffer, initial.size())),
        wbuf_(kMaxFramePayload + ws::kMaxHeader),
        wlock_(inner_->get_executor(), 1) {
    std::memcpy(rbuf_.data(), initial.data(), initial.size());
    rend_ = initial.size();
  }
  ~WebSocketStream() override { inner_->close(); }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  Addr local_addr() const override { return inner_->local_addr(); }
  Addr remote_addr() const override { return inner_->remote_addr(); }
  Error set_read_deadline(std::optional<TimePoint> t) override { return inner_->set_read_deadline(t); }
  Error set_write_deadline(std::optional<TimePoint> t) override { return inner_->set_write_deadline(t); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    if (closed_) co_return IoResult{0, errs::closed()};
    if (reader_busy_.exchange(true)) co_return IoResult{0, errs::closed()};  // the closer owns reading
    auto r = co_await read_data(buf);
    reader_busy_ = false;
    co_return r;
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (closed_ || close_sent_) co_return IoResult{0, errs::closed()};
    if (auto e = co_await lock()) co_return IoResult{0, e};
    auto p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t done = 0;
    Error err;
    while (done < buf.size()) {
      // Several frames leave in one write of the inner stream, so a large
      // write (a multiplexer's batch, TLS records) costs one system call
      // per kWriteBatch, not one per frame.
      const auto batch = std::min(kWriteBatch, buf.size() - done);
      if (auto e = co_await write_frames_locked(ws::kBinary, p + done, batch)) {
        err = e;
        break;
      }
      done += batch;
    }
    unlock();
    co_return IoResult{done, err};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if ((close_sent_ && close_received_.is_set()) || broken_) {
      inner_->close();
      return;
    }
    auto ctx = Context::background().with_timeout(opts_.close_timeout);
    spawn(inner_->get_executor(), ctx, close_handshake(shared_from_this(), ctx));
  }

  Error close_write() override { return errs::deadline_not_supported(); }

 private:
  // ---- reading

  // Makes at least `n` bytes available in rbuf_ from rpos_.
  asio::awaitable<Error> fill(std::size_t n) {
    if (rend_ - rpos_ >= n) co_return Error{};
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    while (rend_ < n) {
      auto r = co_await inner_->read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
      rend_ += r.n;
      if (rend_ >= n) break;
      if (r.err) co_return (is(r.err, errs::eof()) && rend_ > 0) ? unexpected_eof() : r.err;
    }
    co_return Error{};
  }

  asio::awaitable<Result<ws::FrameHeader>> next_header() {
    for (std::size_t want = 2;;) {
      if (auto e = co_await fill(want)) co_return e;
      auto h = ws::parse_header({rbuf_.data() + rpos_, rend_ - rpos_}, !client_);
      if (!h) co_return h.error();
      if (*h) {
        rpos_ += (*h)->size;
        co_return **h;
      }
      want = rend_ - rpos_ + 1;
    }
  }

  asio::awaitable<IoResult> read_data(asio::mutable_buffer buf) {
    if (read_err_) co_return IoResult{0, read_err_};
    for (;;) {
      if (remaining_ > 0) {
        auto dst = static_cast<std::uint8_t*>(buf.data());
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
        std::size_t n = 0;
        if (rpos_ < rend_) {
          n = std::min(want, rend_ - rpos_);
          std::memcpy(dst, rbuf_.data() + rpos_, n);
          rpos_ += n;
        } else {
          auto r = co_await inner_->read_some(asio::buffer(dst, want));
          n = r.n;
          if (n == 0) {
            read_err_ = is(r.err, errs::eof()) ? unexpected_eof() : r.err;
            broken_ = true;
            co_return IoResult{0, read_err_};
          }
        }
        if (frame_masked_) ws::apply_mask(dst, n, mask_, offset_);
        offset_ += n;
        remaining_ -= n;
        co_return IoResult{n, {}};
      }
      auto h = co_await next_header();
      if (!h) {
        read_err_ = h.error();
        broken_ = true;
        co_return IoResult{0, read_err_};
      }
      if (!h->is_control()) {
        remaining_ = h->length;
        frame_masked_ = h->masked;
        mask_ = h->mask;
        offset_ = 0;
        continue;
      }
      if (auto e = co_await control_frame(*h)) {
        read_err_ = e;
        co_return IoResult{0, e};
      }
    }
  }

  // Handles a ping, pong or close frame whose header was just read. A close
  // ends reading with errs::eof().
  asio::awaitable<Error> control_frame(ws::FrameHeader h) {
    auto n = static_cast<std::size_t>(h.length);
    if (auto e = co_await fill(n)) {
      broken_ = true;
      co_return e;
    }
    std::uint8_t payload[ws::kMaxControlPayload];
    std::memcpy(payload, rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (h.masked) ws::apply_mask(payload, n, h.mask, 0);
    if (h.opcode == ws::kPing) {
      if (close_sent_) co_return Error{};
      if (auto e = co_await lock()) co_return e;
      auto e = co_await write_frame_locked(ws::kPong, payload, n);
      unlock();
      co_return e;  // a failed pong ends reading too: the connection is gone
    }
    if (h.opcode == ws::kPong) co_return Error{};
    // Close: answer with the peer's status code (RFC 6455 5.5.1), once.
    close_received_.set();
    if (!close_sent_) {
      if (!(co_await lock())) {
        if (!close_sent_.exchange(true)) co_await write_frame_locked(ws::kClose, payload, std::min<std::size_t>(n, 2));
        unlock();
      }
    }
    co_return errs::eof();
  }

  // ---- writing

  asio::awaitable<Error> lock() {
    boost::system::error_code ec;
    co_await wlock_.async_send(boost::system::error_code{}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return from_asio(ec);
    co_return Error{};
  }
  void unlock() {
    wlock_.try_receive([](boost::system::error_code) {});
  }

  // REQUIRES: the write lock.
  asio::awaitable<Error> write_frame_locked(std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
    const auto size = put_frame(0, opcode, p, n);
    co_return co_await send_wbuf_locked(size);
  }
  // `n` bytes (at most kWriteBatch) as data frames of at most
  // kMaxFramePayload each, in one write. REQUIRES: the write lock.
  asio::awaitable<Error> write_frames_locked(std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
    const std::size_t frames = (n + kMaxFramePayload - 1) / kMaxFramePayload;
    // The buffer grows past one frame only for a stream that writes more
    // than that at once.
    if (wbuf_.size() < n + frames * ws::kMaxHeader) wbuf_.resize(n + frames * ws::kMaxHeader);
    std::size_t size = 0;
    for (std::size_t off = 0; off < n; off += kMaxFramePayload)
      size = put_frame(size, opcode, p + off, std::min(kMaxFramePayload, n - off));
    co_return co_await send_wbuf_locked(size);
  }
  // The first `size` bytes of wbuf_ in one write; a failed write breaks the
  // stream. REQUIRES: the write lock.
  asio::awaitable<Error> send_wbuf_locked(std::size_t size) {
    auto w = co_await inner_->write(asio::buffer(wbuf_.data(), size));
    if (w.err) broken_ = true;
    co_return w.err;
  }
  // Writes one frame into wbuf_ at `at`; returns where it ends.
  // REQUIRES: the write lock, room for it.
  std::size_t put_frame(std::size_t at, std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
    ws::FrameHeader h;
    h.opcode = opcode;
    h.length = n;
    h.masked = client_;
    if (client_) h.mask = next_mask();
    auto* out = wbuf_.data() + at;
    auto hs = ws::write_header(out, h);
    if (client_) {
      ws::mask_copy(out + hs, p, n, h.mask);
    } else {
      std::memcpy(out + hs, p, n);
    }
    return at + hs + n;
  }

  // A fresh random key per frame, drawn from the generator a batch at a
  // time: one call per frame cost more than masking a small frame.
  // REQUIRES: the write lock.
  std::array<std::uint8_t, 4> next_mask() {
    if (mask_pos_ == mask_pool_.size()) {
      RAND_bytes(mask_pool_.data(), static_cast<int>(mask_pool_.size()));
      mask_pos_ = 0;
    }
    std::array<std::uint8_t, 4> k;
    std::memcpy(k.data(), mask_pool_.data() + mask_pos_, 4);
    mask_pos_ += 4;
    return k;
  }

  // ---- closing

  static asio::awaitable<void> close_handshake(std::shared_ptr<WebSocketStream> self, Context ctx) {
    // The deadline closes the inner stream, which ends whatever is pending.
    auto inner = self->inner_;
    auto reg = ctx.on_done([inner] { inner->close(); });
    if (!self->close_sent_ && !(co_await self->lock())) {
      if (!self->close_sent_.exchange(true)) {
        static const std::uint8_t kNormal[2] = {0x03, 0xe8};  // 1000, normal closure
        co_await self->write_frame_locked(ws::kClose, kNormal, 2);
      }
      self->unlock();
    }
    if (!self->broken_ && !self->close_received_.is_set()) {
      if (!self->reader_busy_.exchange(true)) {
        // Nobody reads: read (and drop) what is left until the peer's close.
        std::uint8_t sink[4096];
        while (!ctx.done()) {
          auto r = co_await self->read_data(asio::buffer(sink));
          if (r.err) break;
        }
      } else {
        co_await self->close_received_.wait(ctx);
      }
    }
    inner->close();
  }

  StreamPtr inner_;
  const bool client_;
  WebSocketOptions opts_;

  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::uint64_t remaining_ = 0, offset_ = 0;
  bool frame_masked_ = false;
  std::array<std::uint8_t, 4> mask_{};
  Error read_err_;

  std::vector<std::uint8_t> wbuf_;
  std::array<std::uint8_t, 1024> mask_pool_{};
  std::size_t mask_pos_ = mask_pool_.size();
  // A one-slot channel as an async mutex for writers and the reader's
  // control replies.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wlock_;

  std::atomic<bool> closed_{false}, close_sent_{false}, reader_busy_{false}, broken_{false};
  Waiter close_received_;
};

std::string random_key() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return base64_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

asio::awaitable<Error> write_text(StreamPtr s, std::string text) {
  auto w = co_await s->write(asio::buffer(text));
  co_return w.err;
}

asio::awaitable<Result<StreamPtr>> client_body(StreamPtr inner, std::string host, WebSocketOptions opts) {
  auto key = random_key();
  std::string req = std::string("GET ") + kWebSocketPath + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" + host + "\r\n\r\n";
  if (auto e = co_await write_text(inner, req)) co_return e;
  auto r = co_await read_response_head(inner);
  if (!r) co_return errorf("websocket: %w", r.error());
  auto& h = r->head;
  if (h.status != 101) co_return errorf("websocket: bad handshake, status %d", h.status);
  if (!h.field_has_token("Upgrade", "websocket") || !h.field_has_token("Connection", "upgrade")) {
    co_return make_error("websocket: bad handshake, not an upgrade to websocket");
  }
  auto accept = h.field("Sec-WebSocket-Accept");
  if (!accept || *accept != websocket_accept_key(key)) {
    co_return make_error("websocket: bad handshake, wrong Sec-WebSocket-Accept");
  }
  co_return std::make_shared<WebSocketStream>(std::move(inner), true, std::move(r->rest), opts);
}

asio::awaitable<Result<StreamPtr>> server_body(StreamPtr inner, WebSocketOptions opts) {
  auto r = co_await read_request_head(inner);
  if (!r) co_return errorf("websocket: %w", r.error());
  auto& h = r->head;
  auto refuse = [&](int status, const char* text) {
    return format("HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, text);
  };
  if (h.target != kWebSocketPath) {
    co_await write_text(inner, refuse(404, "Not Found"));
    co_return errorf("websocket: request for path %q", h.target);
  }
  auto key = h.field("Sec-WebSocket-Key");
  auto version = h.field("Sec-WebSocket-Version");
  if (h.method != "GET" || !h.field_has_token("Upgrade", "websocket") || !h.field_has_token("Connection", "upgrade") ||
      !key || key->empty() || !version || *version != "13") {
    co_await write_text(inner, refuse(400, "Bad Request"));
    co_return make_error("websocket: not a valid upgrade request");
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     websocket_accept_key(std::string(*key)) + "\r\n\r\n";
  if (auto e = co_await write_text(inner, resp)) co_return e;
  co_return std::make_shared<WebSocketStream>(std::move(inner), false, std::move(r->rest), opts);
}

}  // namespace

std::string websocket_accept_key(const std::string& key) {
  auto text = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

asio::awaitable<Result<StreamPtr>> websocket_client(Context ctx, StreamPtr inner, std::string host,
                                                    WebSocketOptions opts) {
  co_return co_await run_step(ctx, client_body(std::move(inner), std::move(host), opts));
}

asio::awaitable<Result<StreamPtr>> websocket_server(Context ctx, StreamPtr inner, WebSocketOptions opts) {
  co_return co_await run_step(ctx, server_body(std::move(inner), opts));
}

}  // namespace orb::transport
