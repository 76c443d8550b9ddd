#include "transport/tls_stream.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// ---- TLS 1.3 records, sealed and opened here
//
// Once a TLS 1.3 handshake has settled, every record either side sends is
//   type u8 (23) | legacy version u16 (0x0303) | length u16 | AEAD(content | inner type u8 | zero padding) | tag (16)
// sealed with the sender's application traffic key, the nonce being the
// traffic IV xor the record's sequence number, the five header bytes the
// associated data. OpenSSL would copy what we send into its own record
// buffer before sealing it and hand us the sealed record to copy again, and
// copy every received record into its buffer and the plaintext out of it;
// sealing straight from the writer's buffer into our output, and opening
// straight from our input into the reader's buffer, saves two copies of
// every byte each way. OpenSSL keeps the handshake.

// HKDF-Expand-Label(secret, label, "", out.size()).
bool expand_label(const char* digest, const std::uint8_t* secret, std::size_t secret_len, std::string_view label,
                  std::uint8_t* out, std::size_t out_len) {
  std::vector<std::uint8_t> info;
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(out_len >> 8));
  info.push_back(static_cast<std::uint8_t>(out_len));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret), secret_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(kctx, out, out_len, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

class TrafficKey {
 public:
  static constexpr std::size_t kHeader = 5, kTag = 16;
  // Largest ciphertext a peer may send (2^14 plaintext + 256).
  static constexpr std::size_t kMaxCiphertext = 16384 + 256;
  static constexpr std::size_t kMaxSecret = 48;

  // Largest plaintext we put in one record.
  static constexpr std::size_t kMaxPlaintext = 16384;

  // For the suites we know (by their protocol ids); null for any other.
  // `seal`: our own key, else the peer's.
  static std::unique_ptr<TrafficKey> make(std::uint16_t suite, const std::uint8_t* secret, std::size_t len, bool seal) {
    auto o = std::unique_ptr<TrafficKey>(new TrafficKey());
    o->seal_ = seal ? 1 : 0;
    switch (suite) {
      case 0x1301: o->cipher_ = EVP_aes_128_gcm(), o->digest_ = "SHA256", o->key_len_ = 16; break;
      case 0x1302: o->cipher_ = EVP_aes_256_gcm(), o->digest_ = "SHA384", o->key_len_ = 32; break;
      case 0x1303: o->cipher_ = EVP_chacha20_poly1305(), o->digest_ = "SHA256", o->key_len_ = 32; break;
      default: return nullptr;
    }
    const std::size_t hash_len = o->digest_ == std::string_view("SHA384") ? 48 : 32;
    if (len != hash_len) return nullptr;
    o->secret_len_ = len;
    std::memcpy(o->secret_.data(), secret, len);
    o->ctx_ = EVP_CIPHER_CTX_new();
    if (!o->ctx_ || !o->install()) return nullptr;
    return o;
  }
  ~TrafficKey() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(iv_.data(), iv_.size());
  }

  // The record's number so far under this key (to continue OpenSSL's).
  void set_sequence(std::uint64_t seq) { seq_ = seq; }

  // Opens the whole record `rec` (header included, `len` bytes of it after
  // the header) into `out` (room for len - 16 bytes): false when it does not
  // authenticate. `out` then holds unauthenticated bytes: the caller must
  // not hand them on.
  bool open(const std::uint8_t* rec, std::size_t len, std::uint8_t* out) {
    std::uint8_t nonce[12];
    make_nonce(nonce);
    const int body = static_cast<int>(len - kTag);
    int n = 0, fin = 0;
    const bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_DecryptUpdate(ctx_, nullptr, &n, rec, kHeader) == 1 &&
                    EVP_DecryptUpdate(ctx_, out, &n, rec + kHeader, body) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag,
                                        const_cast<std::uint8_t*>(rec + kHeader + body)) == 1 &&
                    EVP_DecryptFinal_ex(ctx_, out + n, &fin) == 1;
    if (ok) ++seq_;
    return ok;
  }

  // Seals `n` bytes (at most kMaxPlaintext) of content `type` as one record
  // at `out`, which has room for sealed_size(n).
  static constexpr std::size_t sealed_size(std::size_t n) { return kHeader + n + 1 + kTag; }
  bool seal(const std::uint8_t* data, std::size_t n, std::uint8_t type, std::uint8_t* out) {
    const std::size_t len = n + 1 + kTag;
    out[0] = 23;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(len >> 8);
    out[4] = static_cast<std::uint8_t>(len);
    std::uint8_t nonce[12];
    make_nonce(nonce);
    std::uint8_t* body = out + kHeader;
    int k = 0, t = 0, fin = 0;
    const bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx_, nullptr, &k, out, kHeader) == 1 &&
                    EVP_EncryptUpdate(ctx_, body, &k, data, static_cast<int>(n)) == 1 &&
                    EVP_EncryptUpdate(ctx_, body + k, &t, &type, 1) == 1 &&
                    EVP_EncryptFinal_ex(ctx_, body + k + t, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, body + n + 1) == 1;
    if (ok) ++seq_;
    return ok;
  }

  // A KeyUpdate: the next generation of the traffic secret.
  bool key_update() {
    std::array<std::uint8_t, kMaxSecret> next{};
    if (!expand_label(digest_, secret_.data(), secret_len_, "traffic upd", next.data(), secret_len_)) return false;
    std::memcpy(secret_.data(), next.data(), secret_len_);
    OPENSSL_cleanse(next.data(), next.size());
    return install();
  }

 private:
  TrafficKey() = default;
  void make_nonce(std::uint8_t* nonce) const {
    std::memcpy(nonce, iv_.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
  }
  bool install() {
    std::array<std::uint8_t, 32> key{};
    const bool ok = expand_label(digest_, secret_.data(), secret_len_, "key", key.data(), key_len_) &&
                    expand_label(digest_, secret_.data(), secret_len_, "iv", iv_.data(), iv_.size()) &&
                    EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, seal_) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, seal_) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    seq_ = 0;
    return ok;
  }

  int seal_ = 0;
  const EVP_CIPHER* cipher_ = nullptr;
  const char* digest_ = nullptr;
  std::size_t key_len_ = 0, secret_len_ = 0;
  std::array<std::uint8_t, kMaxSecret> secret_{};
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Bytes to send: appended to without being zeroed first (sealed records
// are written straight into it), kept with their capacity when emptied.
class OutBuffer {
 public:
  // Room for n more bytes at the end, counted as used.
  char* append(std::size_t n) {
    if (size_ + n > cap_) {
      const std::size_t cap = std::max({cap_ * 2, size_ + n, std::size_t{64 * 1024}});
      auto p = std::make_unique_for_overwrite<char[]>(cap);
      if (size_ > 0) std::memcpy(p.get(), p_.get(), size_);
      p_ = std::move(p);
      cap_ = cap;
    }
    char* at = p_.get() + size_;
    size_ += n;
    return at;
  }
  // Gives back the last n bytes of an append that was not used.
  void unappend(std::size_t n) { size_ -= n; }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return p_.get(); }
  void swap(OutBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<char[]> p_;
  std::size_t size_ = 0, cap_ = 0;
};

int stream_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class TlsStream final : public LayerStream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl, bool client)
      : LayerStream(std::move(inner)), ssl_(ssl), client_(client), in_(kInBuffer) {
    BIO* bio = BIO_new(bio_method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, stream_index(), this);
  }
  ~TlsStream() override {
    close();
    SSL_free(ssl_);
    OPENSSL_cleanse(peer_secret_.data(), peer_secret_.size());
    OPENSSL_cleanse(own_secret_.data(), own_secret_.size());
  }

  // Both first application traffic secrets, from the context's key log
  // callback during the handshake (nothing else is kept or shown). Ours is
  // logged as OpenSSL starts sealing with it: records it writes from then
  // on are counted.
  void keep_secret(std::string_view label, std::string_view hex) {
    const bool own = label == (client_ ? "CLIENT_TRAFFIC_SECRET_0" : "SERVER_TRAFFIC_SECRET_0");
    if (!own && label != (client_ ? "SERVER_TRAFFIC_SECRET_0" : "CLIENT_TRAFFIC_SECRET_0")) return;
    auto& secret = own ? own_secret_ : peer_secret_;
    auto& secret_len = own ? own_secret_len_ : peer_secret_len_;
    if (own) {
      counting_sent_ = true;
      sent_records_ = 0;
    }
    secret_len = 0;
    if (hex.size() % 2 != 0 || hex.size() / 2 > secret.size()) return;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return;
      secret[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    secret_len = hex.size() / 2;
  }

  // Counts the records in bytes OpenSSL writes (whole records or not).
  void count_sent(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (sent_body_left_ > 0) {
        const std::size_t k = std::min(n, sent_body_left_);
        sent_body_left_ -= k;
        p += k;
        n -= k;
        continue;
      }
      sent_head_[sent_head_fill_++] = *p++;
      --n;
      if (sent_head_fill_ == TrafficKey::kHeader) {
        sent_head_fill_ = 0;
        sent_body_left_ = std::size_t{sent_head_[3]} << 8 | sent_head_[4];
        ++sent_records_;
      }
    }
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
      if (rc == 1) {
        std::lock_guard l(mu_);
        take_over_records();
        co_return Error{};
      }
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
    if (opener_) co_return co_await read_records(buf);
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
    if (sealer_) {
      std::lock_guard l(mu_);
      if (auto e = seal(static_cast<const std::uint8_t*>(buf.data()), buf.size(), 23)) co_return IoResult{0, e};
    } else {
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
  // After a TLS 1.3 handshake with a suite we know, records are sealed and
  // opened here (see TrafficKey) instead of by OpenSSL, when the key log
  // gave us both secrets, OpenSSL holds none of the peer's bytes and every
  // record it wrote was whole. Both directions or neither: OpenSSL must not
  // write again once we seal (it would answer a key update with its stale
  // sequence). Under mu_.
  void take_over_records() {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    if (SSL_version(ssl_) == TLS1_3_VERSION && c && peer_secret_len_ > 0 && own_secret_len_ > 0 &&
        counting_sent_ && sent_head_fill_ == 0 && sent_body_left_ == 0 && SSL_has_pending(ssl_) == 0) {
      const auto suite = SSL_CIPHER_get_protocol_id(c);
      opener_ = TrafficKey::make(suite, peer_secret_.data(), peer_secret_len_, false);
      sealer_ = TrafficKey::make(suite, own_secret_.data(), own_secret_len_, true);
      if (!opener_ || !sealer_) {
        opener_.reset();
        sealer_.reset();
      } else {
        sealer_->set_sequence(sent_records_);
      }
    }
    counting_sent_ = false;
    OPENSSL_cleanse(peer_secret_.data(), peer_secret_.size());
    OPENSSL_cleanse(own_secret_.data(), own_secret_.size());
    peer_secret_len_ = own_secret_len_ = 0;
    // OpenSSL reads and writes no record from now on: its record buffers
    // can go (an idle connection then holds none).
    if (opener_) SSL_free_buffers(ssl_);
  }

  // Seals `n` bytes of content `type` into the output. Under mu_.
  Error seal(const std::uint8_t* p, std::size_t n, std::uint8_t type) {
    while (n > 0) {
      const std::size_t k = std::min(n, TrafficKey::kMaxPlaintext);
      const std::size_t size = TrafficKey::sealed_size(k);
      auto* out = reinterpret_cast<std::uint8_t*>(out_pending_.append(size));
      if (!sealer_->seal(p, k, type, out)) {
        out_pending_.unappend(size);
        return make_error("tls write: sealing failed");
      }
      p += k;
      n -= k;
    }
    return {};
  }

  // read_some once records are ours to open: every complete record in the
  // input goes straight into `buf` while it has room for the record; one
  // that does not fit is opened into plain_ and handed out from there.
  asio::awaitable<IoResult> read_records(asio::mutable_buffer buf) {
    auto* out = static_cast<std::uint8_t*>(buf.data());
    const std::size_t size = buf.size();
    for (;;) {
      std::size_t n = 0;
      bool answer_key_update = false;
      {
        std::lock_guard l(mu_);
        if (plain_pos_ < plain_len_) {
          const std::size_t k = std::min(size, plain_len_ - plain_pos_);
          std::memcpy(out, plain_.data() + plain_pos_, k);
          plain_pos_ += k;
          n = k;
        }
        while (n < size && !read_err_ && plain_pos_ >= plain_len_) {
          (void)open_next(out + n, size - n, &n, &answer_key_update);
          if (!n_progress_) break;
        }
      }
      if (answer_key_update) {
        if (auto e = co_await flush(); e && n == 0) co_return IoResult{0, e};
      }
      if (n > 0) co_return IoResult{n, {}};
      if (read_err_) co_return IoResult{0, read_err_};
      if (auto e = co_await fill()) co_return IoResult{0, e};
    }
  }

  // Opens the next complete record of the input, if there is one (sets
  // n_progress_): application data lands at `out` (or in plain_ when
  // `room` is too small for the whole record, the part that fits copied
  // to `out`) and is added to *n; handshake messages and alerts are acted
  // on. A failure is kept in read_err_ for this and every later read.
  // Under mu_.
  Error open_next(std::uint8_t* out, std::size_t room, std::size_t* n, bool* answer_key_update) {
    n_progress_ = false;
    const std::size_t avail = in_len_ - in_pos_;
    if (avail < TrafficKey::kHeader) return {};
    const auto* rec = reinterpret_cast<const std::uint8_t*>(in_.data() + in_pos_);
    const std::size_t len = std::size_t{rec[3]} << 8 | rec[4];
    if (rec[0] != 23) return read_err_ = errorf("tls read: unexpected record type %d", int{rec[0]});
    if (len > TrafficKey::kMaxCiphertext) return read_err_ = make_error("tls read: record too long");
    if (len <= TrafficKey::kTag) return read_err_ = make_error("tls read: record too short");
    if (avail < TrafficKey::kHeader + len) return {};
    const std::size_t body = len - TrafficKey::kTag;
    // Content and type together may not exceed 2^14 + 1 bytes.
    if (body > TrafficKey::kMaxPlaintext + 1) return read_err_ = make_error("tls read: record too long");
    const bool direct = room >= body;
    // Made on the first read too short for a record.
    if (!direct && plain_.empty()) plain_.resize(TrafficKey::kMaxCiphertext);
    std::uint8_t* dst = direct ? out : reinterpret_cast<std::uint8_t*>(plain_.data());
    if (!opener_->open(rec, len, dst)) return read_err_ = make_error("tls read: bad record authentication");
    in_pos_ += TrafficKey::kHeader + len;
    n_progress_ = true;
    // The inner type is the last byte that is not padding.
    std::size_t k = body;
    while (k > 0 && dst[k - 1] == 0) --k;
    if (k == 0) return read_err_ = make_error("tls read: record without a content type");
    const std::uint8_t type = dst[--k];
    switch (type) {
      case 23:
        if (direct) {
          *n += k;
        } else {
          const std::size_t c = std::min(room, k);
          std::memcpy(out, dst, c);
          *n += c;
          plain_pos_ = c;
          plain_len_ = k;
        }
        return {};
      case 22:
        return on_handshake_bytes(dst, k, answer_key_update);
      case 21:
        if (k != 2) return read_err_ = make_error("tls read: malformed alert");
        if (dst[1] == 0) return read_err_ = errs::eof();  // close_notify
        if (dst[1] == 90) return {};                      // user_canceled: a close_notify follows
        return read_err_ = errorf("tls read: the peer sent alert %d", int{dst[1]});
      default:
        return read_err_ = errorf("tls read: unexpected content type %d", int{type});
    }
  }

  // Messages a TLS 1.3 peer may send after the handshake: session tickets
  // (we resume no sessions, so they are dropped) and key updates. Anything
  // else ends the stream. Under mu_.
  Error on_handshake_bytes(const std::uint8_t* p, std::size_t k, bool* answer_key_update) {
    // Tickets are small; a message this long is not one we would accept.
    constexpr std::size_t kMaxMessage = 64 * 1024;
    if (handshake_.size() + k > kMaxMessage) return read_err_ = make_error("tls read: handshake message too long");
    handshake_.insert(handshake_.end(), p, p + k);
    while (handshake_.size() >= 4) {
      const std::size_t mlen = std::size_t{handshake_[1]} << 16 | std::size_t{handshake_[2]} << 8 | handshake_[3];
      if (mlen > kMaxMessage) return read_err_ = make_error("tls read: handshake message too long");
      if (handshake_.size() < 4 + mlen) break;
      const std::uint8_t mtype = handshake_[0];
      if (mtype == 24) {
        // The new key starts with the next record, so the update must end
        // its record; when asked, we answer with one of our own.
        if (mlen != 1 || handshake_.size() != 5 || handshake_[4] > 1)
          return read_err_ = make_error("tls read: malformed key update");
        const bool requested = handshake_[4] == 1;
        handshake_.clear();
        if (!opener_->key_update()) return read_err_ = make_error("tls read: key update failed");
        if (requested) {
          // Ours goes out under the key in use; what follows, under the next.
          static constexpr std::uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
          if (seal(kKeyUpdate, sizeof kKeyUpdate, 22) || !sealer_->key_update())
            return read_err_ = make_error("tls write: key update failed");
          *answer_key_update = true;
        }
        return {};
      }
      if (mtype != 4) return read_err_ = errorf("tls read: unexpected handshake message %d", int{mtype});
      handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(4 + mlen));
    }
    return {};
  }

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
      auto r = co_await inner_->write(asio::buffer(out_buf_.data(), out_buf_.size()));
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
        std::memcpy(self->out_pending_.append(size), data, size);
        if (self->counting_sent_) self->count_sent(reinterpret_cast<const std::uint8_t*>(data), size);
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
  // Below this much room at its end the input buffer is compacted first
  // (a whole record fits: records we open must lie in it in one piece).
  static constexpr std::size_t kMinRead = TrafficKey::kHeader + TrafficKey::kMaxCiphertext;

  mutable std::mutex mu_;
  SSL* ssl_;
  const bool client_;
  std::array<std::uint8_t, TrafficKey::kMaxSecret> peer_secret_{};
  std::size_t peer_secret_len_ = 0;
  // Set after the handshake when we open the peer's records ourselves; the
  // rest is the reader's: a record's plaintext a short read left, a
  // post-handshake message split over records, the error that ended reading.
  std::unique_ptr<TrafficKey> opener_, sealer_;
  std::vector<char> plain_;
  std::size_t plain_pos_ = 0, plain_len_ = 0;
  std::vector<std::uint8_t> handshake_;
  bool n_progress_ = false;
  Error read_err_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool grow_in_ = false;
  OutBuffer out_pending_;  // records made, not yet taken for sending
  OutBuffer out_buf_;      // only the holder of the output turn uses it
  // Records OpenSSL sealed with our first application traffic key (from
  // when the key log showed it), so ours continue its sequence.
  bool counting_sent_ = false;
  std::uint64_t sent_records_ = 0;
  std::uint8_t sent_head_[5] = {};
  std::size_t sent_head_fill_ = 0, sent_body_left_ = 0;
  std::array<std::uint8_t, TrafficKey::kMaxSecret> own_secret_{};
  std::size_t own_secret_len_ = 0;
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
  auto s = std::make_shared<TlsStream>(inner, ssl, client);
  // Ending ctx ends the handshake: the pending inner read or write fails.
  auto reg = ctx.on_done([inner] { inner->close(); });
  auto e = co_await s->handshake();
  reg.reset();
  if (ctx.done()) e = ctx.err();
  if (e) co_return e;
  co_return StreamPtr(std::move(s));
}

}  // namespace

namespace detail {
void keep_traffic_secret(const SSL* ssl, const char* line) {
  auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, stream_index()));
  if (!self) return;
  // "<label> <client random> <secret>", all hex but the label.
  std::string_view l(line);
  const auto a = l.find(' ');
  const auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
  if (b == std::string_view::npos) return;
  self->keep_secret(l.substr(0, a), l.substr(b + 1));
}
}  // namespace detail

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
