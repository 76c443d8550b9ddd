#include "transport/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.hpp"

namespace orb::transport {
namespace {

Error ssl_failure(SSL* ssl, std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string reason;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    reason = buf;
  }
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    reason += reason.empty() ? "" : ": ";
    reason += orb::format("certificate verify failed: %s", X509_verify_cert_error_string(vr));
  }
  if (reason.empty()) return errorf("%s failed", what);
  return errorf("%s: %s", what, reason);
}

class TlsStream final : public LayerStream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl) : LayerStream(std::move(inner)), ssl_(ssl), in_(kInBuffer) {
    BIO* bio = BIO_new(bio_method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
  }
  ~TlsStream() override {
    close();
    SSL_free(ssl_);
  }

  TlsSessionInfo info() const {
    std::lock_guard l(mu_);
    TlsSessionInfo out;
    if (const char* sn = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) out.server_name = sn;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    if (p) out.alpn.assign(reinterpret_cast<const char*>(p), n);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) out.cipher = SSL_CIPHER_standard_name(c);
    return out;
  }

  asio::awaitable<Error> handshake() {
    for (;;) {
      int rc, err;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (auto e = co_await flush()) co_return errorf("tls handshake: %w", e);
      if (rc == 1) co_return Error{};
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard l(mu_);
        co_return ssl_failure(ssl_, "tls handshake");
      }
      if (auto e = co_await fill()) {
        std::lock_guard l(mu_);
        // An alert the peer sent before closing says more than "EOF".
        long vr = SSL_get_verify_result(ssl_);
        if (vr != X509_V_OK) co_return ssl_failure(ssl_, "tls handshake");
        co_return errorf("tls handshake: %w", e);
      }
    }
  }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    for (;;) {
      std::size_t n = 0;
      int err = SSL_ERROR_NONE;
      bool pending_out;
      {
        std::lock_guard l(mu_);
        ERR_clear_error();
        // One call returns at most one record: take every record already
        // received, so a large read costs one turn, not one per 16 KiB.
        auto* p = static_cast<std::uint8_t*>(buf.data());
        while (n < buf.size()) {
          std::size_t k = 0;
          if (SSL_read_ex(ssl_, p + n, buf.size() - n, &k) != 1) {
            // Bytes already taken go out first; a failed session fails
            // the next read again, which then reports it.
            if (n == 0) err = SSL_get_error(ssl_, 0);
            break;
          }
          n += k;
        }
        pending_out = !out_pending_.empty();
      }
      if (pending_out) {
        if (auto e = co_await flush(); e && n == 0) co_return IoResult{0, e};
      }
      if (n > 0) co_return IoResult{n, {}};
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{0, errs::eof()};
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard l(mu_);
        co_return IoResult{0, ssl_failure(ssl_, "tls read")};
      }
      if (auto e = co_await fill()) co_return IoResult{0, e};
    }
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return IoResult{};
    {
      std::lock_guard l(mu_);
      ERR_clear_error();
      std::size_t n = 0;
      // Memory output never blocks, so the whole buffer becomes records now.
      if (SSL_write_ex(ssl_, buf.data(), buf.size(), &n) != 1 || n != buf.size())
        co_return IoResult{0, ssl_failure(ssl_, "tls write")};
    }
    if (auto e = co_await flush()) co_return IoResult{0, e};
    co_return IoResult{buf.size(), {}};
  }

 private:
  // Reads once from the inner stream into OpenSSL's input. Only one task
  // fills at a time (the handshake, then the one reader); OpenSSL may take
  // bytes from [in_pos_, in_len_) meanwhile, never from where this writes.
  asio::awaitable<Error> fill() {
    std::size_t start;
    {
      std::lock_guard l(mu_);
      // No read is in flight here, so the buffer may move.
      if (grow_in_) {
        grow_in_ = false;
        in_.resize(kInBufferBulk);
      }
      if (in_pos_ == in_len_) {
        in_pos_ = in_len_ = 0;
      } else if (in_.size() - in_len_ < kMinRead) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
      }
      start = in_len_;
    }
    const std::size_t room = in_.size() - start;
    auto r = co_await inner_->read_some(asio::buffer(in_.data() + start, room));
    if (r.n > 0) {
      std::lock_guard l(mu_);
      in_len_ += r.n;
      if (r.n == room && in_.size() < kInBufferBulk) grow_in_ = true;
      co_return Error{};
    }
    co_return r.err ? r.err : errs::eof();
  }

  // Takes the output turn and sends every pending record, then gives the
  // turn back; records made while another holder sends go out with its.
  asio::awaitable<Error> flush() {
    for (;;) {
      std::unique_lock l(mu_);
      if (write_err_) co_return write_err_;
      if (!writing_) {
        writing_ = true;
        break;
      }
      auto seen = turn_.epoch();
      l.unlock();
      if (auto e = co_await turn_.wait(seen)) co_return e;
    }
    Error result;
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (out_pending_.empty()) {
          writing_ = false;
          break;
        }
        // The two buffers trade places and keep their capacity.
        out_buf_.clear();
        out_buf_.swap(out_pending_);
      }
      auto r = co_await inner_->write(asio::buffer(out_buf_));
      if (r.err) {
        std::lock_guard l(mu_);
        write_err_ = r.err;
        writing_ = false;
        result = r.err;
        break;
      }
    }
    turn_.notify();
    co_return result;
  }

  // OpenSSL's I/O goes through this BIO straight to the buffers below
  // (under mu_): records are read from in_ and appended to out_pending_,
  // with no memory BIO copying in between.
  static BIO_METHOD* bio_method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orb tls stream");
      BIO_meth_set_read_ex(m, [](BIO* b, char* out, std::size_t size, std::size_t* n) -> int {
        auto* self = static_cast<TlsStream*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        const std::size_t k = std::min(size, self->in_len_ - self->in_pos_);
        if (k == 0) {
          BIO_set_retry_read(b);
          *n = 0;
          return 0;
        }
        std::memcpy(out, self->in_.data() + self->in_pos_, k);
        self->in_pos_ += k;
        *n = k;
        return 1;
      });
      BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t size, std::size_t* n) -> int {
        auto* self = static_cast<TlsStream*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        self->out_pending_.insert(self->out_pending_.end(), data, data + size);
        *n = size;
        return 1;
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        auto* self = static_cast<TlsStream*>(BIO_get_data(b));
        switch (cmd) {
          case BIO_CTRL_FLUSH: return 1;
          case BIO_CTRL_PENDING: return static_cast<long>(self->in_len_ - self->in_pos_);
          case BIO_CTRL_WPENDING: return static_cast<long>(self->out_pending_.size());
          default: return 0;
        }
      });
      return m;
    }();
    return m;
  }

  static constexpr std::size_t kInBuffer = 64 * 1024;
  // A read that filled all the room there was finds the inner stream ahead
  // of us (bulk data): the buffer grows once to this, so each inner read,
  // and each read of a reader that asks for more (a yamux session reads
  // 128 KiB at a time), moves more per call. A stream that never carries
  // bulk data keeps the small one.
  static constexpr std::size_t kInBufferBulk = 256 * 1024;
  // Below this much room at its end the input buffer is compacted first.
  static constexpr std::size_t kMinRead = 16 * 1024 + 256;

  mutable std::mutex mu_;
  SSL* ssl_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool grow_in_ = false;
  std::vector<char> out_pending_;  // records made, not yet taken for sending
  std::vector<char> out_buf_;      // only the holder of the output turn uses it
  bool writing_ = false;
  Error write_err_;
  Waiter turn_;
};

asio::awaitable<Result<StreamPtr>> handshake(Context ctx, StreamPtr inner, TLSConfig cfg, bool client) {
  if (!cfg.context) co_return make_error("tls: no configuration");
  SSL* ssl = SSL_new(cfg.context->native_handle());
  if (!ssl) co_return make_error("tls: cannot create a session");
  if (client) {
    SSL_set_connect_state(ssl);
    SSL_set_ciphersuites(ssl, kClientCipherSuites);
    if (auto e = cfg.Apply(ssl)) {
      SSL_free(ssl);
      co_return e;
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  auto s = std::make_shared<TlsStream>(inner, ssl);
  // Ending ctx ends the handshake: the pending inner read or write fails.
  auto reg = ctx.on_done([inner] { inner->close(); });
  auto e = co_await s->handshake();
  reg.reset();
  if (ctx.done()) e = ctx.err();
  if (e) co_return e;
  co_return StreamPtr(std::move(s));
}

}  // namespace

std::optional<TlsSessionInfo> tls_session_info(const StreamPtr& s) {
  if (auto* t = dynamic_cast<const TlsStream*>(s.get())) return t->info();
  return std::nullopt;
}

asio::awaitable<Result<StreamPtr>> tls_client(Context ctx, StreamPtr inner, TLSConfig cfg) {
  co_return co_await handshake(std::move(ctx), std::move(inner), cfg, true);
}

asio::awaitable<Result<StreamPtr>> tls_server(Context ctx, StreamPtr inner, TLSConfig cfg) {
  co_return co_await handshake(std::move(ctx), std::move(inner), cfg, false);
}

}  // namespace orb::transport
