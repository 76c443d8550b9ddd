/*
 * Encrypts a byte stream with AES-128-CFB, using a key derived by PBKDF2 from a token and a
 * process-wide salt. NewCryptoReadWriter derives the key, builds a CryptoStream and calls init,
 * which draws the write IV. The first write sends that IV ahead of the cipher text, and the first
 * read consumes the peer's IV before decrypting in place. Each direction keeps its first error and
 * fails every later call with it. EncryptBytes and DecryptBytes do the same for a single buffer,
 * with the IV as a prefix.
 */
#include "layer/crypto_stream.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/format.hpp"

namespace orb::layer {
namespace {

// The PBKDF2 iteration count used by DeriveCipherKey; both peers need the same count and salt, or
// their keys differ and reads decode to garbage.
constexpr int kKeyIterations = 64;
// Cipher text is produced into a per-stream buffer allocated once; large
// writes are encrypted and sent in slices of this size.
constexpr std::size_t kWriteSlice = 32 * 1024;

std::mutex g_salt_mu;
std::string& salt_storage() {
  static std::string s = "zqv";
  return s;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Falls back to the built-in cipher when the fetch returned null; the fetched object is held in a
// static and kept for the life of the process.
const EVP_CIPHER* cfb128() {
  // Fetched once: an implicit fetch on every init would cost a lookup.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  return c ? c : EVP_aes_128_cfb128();
}

Error openssl_error(const char* what) { return errorf("%s failed", what); }

Result<CipherCtx> new_cipher(const std::uint8_t* key, const std::uint8_t* iv, bool encrypt) {
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return openssl_error("cipher context allocation");
  if (EVP_CipherInit_ex(c.get(), cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return openssl_error("cipher initialisation");
  }
  return c;
}

Error random_iv(std::uint8_t* iv) {
  if (RAND_bytes(iv, static_cast<int>(kCipherIVLen)) != 1) return make_error("random source failed");
  return {};
}

class CryptoStream final : public LayerStream {
 public:
  CryptoStream(StreamPtr inner, const std::array<std::uint8_t, 16>& key) : LayerStream(std::move(inner)), key_(key) {}

  // Must succeed before the stream is used. It draws the IV that the first write sends and
  // allocates the decrypt context, which stays uninitialised until the peer's IV arrives in
  // read_some.
  Error init() {
    if (auto e = random_iv(wiv_.data())) return e;
    auto enc = new_cipher(key_.data(), wiv_.data(), true);
    if (!enc) return enc.error();
    enc_ = std::move(*enc);
    dec_.reset(EVP_CIPHER_CTX_new());
    if (!dec_) return openssl_error("cipher context allocation");
    wbuf_ = std::make_unique<std::uint8_t[]>(kWriteSlice);
    return {};
  }


  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    if (rerr_) co_return IoResult{0, rerr_};
    // The peer's IV is read lazily on the first read, so creating the stream never waits on the
    // peer.
    if (!have_riv_) {
      // An error before the whole IV arrived is returned but not kept: the
      // next read starts over with a fresh IV.
      std::array<std::uint8_t, kCipherIVLen> iv;
      auto r = co_await read_full(inner_, asio::buffer(iv));
      if (r.err) co_return IoResult{0, r.err};
      if (EVP_CipherInit_ex(dec_.get(), cfb128(), nullptr, key_.data(), iv.data(), 0) != 1) {
        rerr_ = openssl_error("cipher initialisation");
        co_return IoResult{0, rerr_};
      }
      have_riv_ = true;
    }
    // A zero-length read still consumes the IV above but asks nothing of the inner stream.
    if (buf.size() == 0) co_return IoResult{};
    auto r = co_await inner_->read_some(buf);
    if (r.n > 0) {
      auto* p = static_cast<unsigned char*>(buf.data());
      int outl = 0;
      // CFB decrypts in place.
      if (EVP_DecryptUpdate(dec_.get(), p, &outl, p, static_cast<int>(r.n)) != 1) {
        rerr_ = openssl_error("decryption");
        co_return IoResult{0, rerr_};
      }
    }
    // Bytes decrypted before an inner error are still returned with it; the error is kept so that
    // later reads fail at once.
    if (r.err) rerr_ = r.err;
    co_return r;
  }

  asio::awaitable<IoResult> write(asio::const_buffer buf) override {
    if (werr_) co_return IoResult{0, werr_};
    // The IV goes out once, ahead of the first cipher text; if sending it fails, that error fails
    // every later write.
    if (!sent_iv_) {
      auto r = co_await inner_->write(asio::buffer(wiv_));
      if (r.err) {
        werr_ = r.err;
        co_return IoResult{0, werr_};
      }
      sent_iv_ = true;
    }
    auto* p = static_cast<const unsigned char*>(buf.data());
    std::size_t left = buf.size(), done = 0;
    // Slicing keeps each EVP call within wbuf_; for example, a 70 KiB write is encrypted and sent
    // as 32, 32 and 6 KiB. The encrypt context carries the CFB state across slices and across
    // calls.
    while (left > 0) {
      std::size_t n = std::min(left, kWriteSlice);
      int outl = 0;
      if (EVP_EncryptUpdate(enc_.get(), wbuf_.get(), &outl, p + done, static_cast<int>(n)) != 1) {
        werr_ = openssl_error("encryption");
        co_return IoResult{done, werr_};
      }
      auto r = co_await inner_->write(asio::buffer(wbuf_.get(), n));
      if (r.err) {
        werr_ = r.err;
        // Reports the plaintext bytes of earlier slices plus whatever the inner stream accepted of
        // this one.
        co_return IoResult{done + r.n, werr_};
      }
      done += n;
      left -= n;
    }
    co_return IoResult{done, {}};
  }


 private:
  std::array<std::uint8_t, 16> key_;
  std::array<std::uint8_t, kCipherIVLen> wiv_{};
  CipherCtx enc_, dec_;
  std::unique_ptr<std::uint8_t[]> wbuf_;
  bool sent_iv_ = false;
  bool have_riv_ = false;
  Error werr_, rerr_;
};

}  // namespace

// Only keys derived after this call see the new salt; streams already built keep their key.
void SetEncryptionSalt(std::string salt) {
  std::lock_guard lk(g_salt_mu);
  salt_storage() = std::move(salt);
}

std::string EncryptionSalt() {
  std::lock_guard lk(g_salt_mu);
  return salt_storage();
}

std::array<std::uint8_t, 16> DeriveCipherKey(std::string_view key_material) {
  std::array<std::uint8_t, 16> out{};
  auto salt = EncryptionSalt();
  // PBKDF2 with these fixed parameters cannot fail short of memory exhaustion.
  PKCS5_PBKDF2_HMAC_SHA1(key_material.data(), static_cast<int>(key_material.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         kKeyIterations, static_cast<int>(out.size()), out.data());
  return out;
}

Result<StreamPtr> NewCryptoReadWriter(StreamPtr inner, std::string_view key) {
  auto s = std::make_shared<CryptoStream>(std::move(inner), DeriveCipherKey(key));
  if (auto e = s->init()) return e;
  return StreamPtr(std::move(s));
}

Result<std::string> EncryptBytes(std::string_view data, std::string_view key) {
  auto k = DeriveCipherKey(key);
  // The output is laid out as IV then cipher text, both written straight into the result string.
  // CFB needs no padding, so the cipher text is exactly data.size() bytes.
  std::string out(kCipherIVLen + data.size(), '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  if (auto e = random_iv(o)) return e;
  auto c = new_cipher(k.data(), o, true);
  if (!c) return c.error();
  int outl = 0;
  if (!data.empty() && EVP_EncryptUpdate(c->get(), o + kCipherIVLen, &outl,
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size())) != 1) {
    return openssl_error("encryption");
  }
  return out;
}

Result<std::string> DecryptBytes(std::string_view data, std::string_view key) {
  // The first kCipherIVLen bytes are the IV; an input of exactly that size decrypts to an empty
  // string.
  if (data.size() < kCipherIVLen) return make_error("ciphertext too short");
  auto k = DeriveCipherKey(key);
  auto c = new_cipher(k.data(), reinterpret_cast<const std::uint8_t*>(data.data()), false);
  if (!c) return c.error();
  std::string out(data.size() - kCipherIVLen, '\0');
  int outl = 0;
  if (!out.empty() && EVP_DecryptUpdate(c->get(), reinterpret_cast<unsigned char*>(out.data()), &outl,
                                        reinterpret_cast<const unsigned char*>(data.data() + kCipherIVLen),
                                        static_cast<int>(out.size())) != 1) {
    return openssl_error("decryption");
  }
  return out;
}

}  // namespace orb::layer
