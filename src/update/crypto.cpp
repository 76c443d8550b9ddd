// Encodings, SHA-256 and Ed25519 keys (OpenSSL underneath).
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/format.hpp"
#include "core/text.hpp"
#include "update/internal.hpp"

namespace orb::update {
namespace {

// Only the oldest queued OpenSSL error is reported, and the rest of the thread's queue is cleared
// so a later failure does not pick up a stale message. When nothing is queued, the bare `what` is
// returned.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key is parsed from memory with no passphrase callback. Ownership passes to PkeyPtr before
// the type check, so a key of another type is freed on that error return.
Result<PkeyPtr> read_private_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return make_error(openssl_error("read private key"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return make_error(openssl_error("read private key"));
  PkeyPtr p(key, EVP_PKEY_free);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return make_error("private key is not an Ed25519 key");
  return p;
}

}  // namespace

// Each byte becomes two lowercase digits, high nibble first: byte 0xA7 gives "a7". The output is
// always twice the input's length.
std::string hexEncode(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Either case is accepted, and an odd length fails because the digits cannot pair into bytes. The
// empty string passes.
bool isHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The context is created and set up for SHA-256 at construction, so update can be called straight
// away.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
// Finalising yields 32 bytes for SHA-256, so the result is 64 hexadecimal characters.
std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The file is read in 64 KiB chunks (1 << 16), and a read interrupted by a signal is retried.
// errno is saved before close so the reported reason is the read's own. An empty file gives the
// digest of no data.
Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, std::strerror(errno));
  Sha256 h;
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return h.hex_digest();
}

// The new key is written as unencrypted PEM (no cipher, no password). The public half is then
// derived by parsing that same PEM through publicKeyFromPem, so the pair matches what signWithPem
// will later read.
Result<KeyPair> generateKeyPair() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = pctx && EVP_PKEY_keygen_init(pctx) == 1 && EVP_PKEY_keygen(pctx, &raw) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return make_error(openssl_error("generate Ed25519 key"));
  PkeyPtr key(raw, EVP_PKEY_free);
  KeyPair kp;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return make_error(openssl_error("encode private key"));
  }
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  kp.private_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  auto pub = publicKeyFromPem(kp.private_pem);
  if (!pub) return pub.error();
  kp.public_raw = std::move(*pub);
  return kp;
}

// `len` is in and out: an Ed25519 public key is 32 raw bytes, and any other reported length is
// treated as a failure.
Result<std::string> publicKeyFromPem(std::string_view private_pem) {
  auto key = read_private_pem(private_pem);
  if (!key) return key.error();
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return make_error(openssl_error("read public key"));
  return pub;
}

// Ed25519 signs the whole message in one pass. For that reason the init call gets no digest, and
// EVP_DigestSign is used instead of separate update and final steps. The signature must come out
// at exactly 64 bytes.
Result<std::string> signWithPem(std::string_view private_pem, std::string_view msg) {
  auto key = read_private_pem(private_pem);
  if (!key) return key.error();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key->get()) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || len != 64) return make_error(openssl_error("sign manifest"));
  return sig;
}

// Only a key that decodes to exactly 32 bytes is accepted; the base64 text of 32 bytes is 44
// characters.
Result<std::string> DecodePublicKey(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw) return errorf("decode update public key: %w", raw.error());
  if (raw->size() != 32) return make_error("update public key is invalid");
  return std::move(*raw);
}

}  // namespace orb::update
