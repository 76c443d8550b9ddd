#include "transport/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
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
  TlsStream(StreamPtr inner, SSL* ssl) : LayerStream(std::move(inner)), ssl_(ssl), in_buf_(64 * 1024) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
  }
  ~TlsStream() override {
    close();
    SSL_free(ssl_);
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
        pending_out = BIO_ctrl_pending(wbio_) > 0;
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
  // Reads once from the inner stream into OpenSSL's input.
  asio::awaitable<Error> fill() {
    auto r = co_await inner_->read_some(asio::buffer(in_buf_));
    if (r.n > 0) {
      std::lock_guard l(mu_);
      BIO_write(rbio_, in_buf_.data(), static_cast<int>(r.n));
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
      std::size_t pending;
      {
        std::lock_guard l(mu_);
        pending = BIO_ctrl_pending(wbio_);
        if (pending == 0) {
          writing_ = false;
          break;
        }
        // Only the holder of the output turn uses out_buf_; it grows to the
        // largest burst once instead of being allocated and cleared per flush.
        if (out_buf_.size() < pending) out_buf_.resize(pending);
        BIO_read(wbio_, out_buf_.data(), static_cast<int>(pending));
      }
      auto r = co_await inner_->write(asio::buffer(out_buf_.data(), pending));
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

  std::mutex mu_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<char> in_buf_;   // only the one reader uses it
  std::vector<char> out_buf_;  // only the holder of the output turn uses it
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

asio::awaitable<Result<StreamPtr>> tls_client(Context ctx, StreamPtr inner, TLSConfig cfg) {
  co_return co_await handshake(std::move(ctx), std::move(inner), cfg, true);
}

asio::awaitable<Result<StreamPtr>> tls_server(Context ctx, StreamPtr inner, TLSConfig cfg) {
  co_return co_await handshake(std::move(ctx), std::move(inner), cfg, false);
}

}  // namespace orb::transport
