/*
 * Mints and checks the two run-time credential forms and manages the Ed25519 key the signed form
 * uses. Both forms build their "prefix.account-hex.expiry" body with body_of and split a received
 * text back into fields with parse. The checkers parse first, verify the MAC or signature next,
 * and test expiry last, so a forged credential reports invalid rather than expired. Keys are
 * loaded through read_private or read_public, which reject any key that is not Ed25519, and
 * LoadSigningKey writes new key files through a temporary file that is renamed into place.
 */
#include "server/capability.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <vector>

#include "core/file.hpp"
#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::server {

namespace fs = std::filesystem;

namespace {

// These deleters let each OpenSSL object be freed on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string body_of(std::string_view prefix, std::string_view account, std::int64_t expires_at) {
  return format("%s.%s.%d", std::string(prefix), HexEncode(account), expires_at);
}

struct Parsed {
  std::string body;  // everything before the last dot
  std::string account;
  std::int64_t expires = 0;
  std::string mac;  // raw bytes
};

// A credential needs exactly four dot-separated fields with the given prefix. Account and MAC must
// be even-length hex, and the expiry 1 to 18 decimal digits, which keeps the accumulated value
// within int64_t. Example: "cap1.6162.90.<hex>" yields account "ab" and expiry 90.
Result<Parsed> parse(std::string_view prefix, std::string_view capability) {
  auto malformed = [] { return make_error("runtime credential is malformed"); };
  auto parts = split(capability, '.');
  if (parts.size() != 4 || parts[0] != prefix) return malformed();
  auto account = HexDecode(parts[1]);
  auto mac = HexDecode(parts[3]);
  if (!account || !mac || parts[2].empty() || parts[2].size() > 18) return malformed();
  std::int64_t expires = 0;
  for (char c : parts[2]) {
    if (c < '0' || c > '9') return malformed();
    expires = expires * 10 + (c - '0');
  }
  Parsed p;
  // `body` is cut from the received text rather than rebuilt, so the signature check covers
  // exactly the bytes that were sent.
  p.body = std::string(capability.substr(0, capability.rfind('.')));
  p.account = std::move(*account);
  p.expires = expires;
  p.mac = std::move(*mac);
  return p;
}

Error check_expiry(std::int64_t expires, std::chrono::system_clock::time_point now) {
  // A credential is valid strictly before its expiry: with expires 100, a `now` of 99 s passes and
  // 100 s fails.
  if (std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() >= expires)
    return make_error("runtime credential has expired");
  return {};
}

Result<Pkey> read_private(std::string_view pem) {
  // The memory BIO reads `pem` in place, so `pem` must outlive `bio`, which holds within this
  // call.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return make_error("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return make_error("not an Ed25519 private key");
  return key;
}

Result<Pkey> read_public(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return make_error("out of memory");
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return make_error("not an Ed25519 public key");
  return key;
}

Result<std::string> public_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return make_error("cannot encode the public key");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's buffer; the bytes are copied into the string before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Error write_file_mode(const fs::path& file, const std::string& text, mode_t mode) {
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    ::chmod(tmp.c_str(), mode);
    out << text;
    if (!out) return errorf("cannot write %s", tmp.string());
  }
  std::error_code ec;
  // Renaming the finished temporary over `file` means readers see either the old contents or the
  // complete new ones, never a partial write.
  fs::rename(tmp, file, ec);
  if (ec) return errorf("cannot write %s: %s", file.string(), ec.message());
  return {};
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first: byte 0xA7 gives 'a' then '7'.
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view s) {
  // Both letter cases are accepted, though HexEncode only writes lower case.
  if (s.size() % 2) return make_error("odd number of hexadecimal digits");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return make_error("not a hexadecimal text");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string MintHmacCapability(std::string_view key, std::string_view account, std::int64_t expires_at) {
  auto body = body_of("cap1", account, expires_at);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  return body + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

Result<std::string> CheckHmacCapability(std::string_view key, std::string_view capability,
                                        std::chrono::system_clock::time_point now) {
  auto p = parse("cap1", capability);
  if (!p) return p.error();
  // The credential is re-minted from its parsed fields and compared as a whole text, so only the
  // canonical form passes: lower-case hex and an expiry without leading zeros ("090" re-mints as
  // "90" and fails).
  auto want = MintHmacCapability(key, p->account, p->expires);
  if (!ConstantTimeEqString(want, capability))
    return make_error("runtime credential is not valid");
  if (auto e = check_expiry(p->expires, now)) return e;
  return std::move(p->account);
}

Result<std::string> MintSignedCapability(std::string_view private_key_pem, std::string_view account,
                                         std::int64_t expires_at) {
  auto key = read_private(private_key_pem);
  if (!key) return key.error();
  auto body = body_of("cap2", account, expires_at);
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 signatures are 64 bytes. Ed25519 takes a null digest with the one-shot EVP_DigestSign
  // and EVP_DigestVerify calls.
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
    return make_error("cannot sign the runtime credential");
  return body + "." + HexEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

Result<std::string> CheckSignedCapability(std::string_view public_key_pem, std::string_view capability,
                                          std::chrono::system_clock::time_point now) {
  auto key = read_public(public_key_pem);
  if (!key) return key.error();
  auto p = parse("cap2", capability);
  if (!p) return p.error();
  MdCtx ctx(EVP_MD_CTX_new());
  // parse hex-decodes the signature, so it may be written in either case, unlike the shared-key
  // form.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(p->mac.data()), p->mac.size(),
                       reinterpret_cast<const unsigned char*>(p->body.data()), p->body.size()) != 1)
    return make_error("runtime credential is not valid");
  if (auto e = check_expiry(p->expires, now)) return e;
  return std::move(p->account);
}

Result<SigningKeyPair> GenerateSigningKey() {
  EVP_PKEY* raw = nullptr;
  auto* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // pctx is freed on both paths; from here on, the generated key is owned by `key`.
  if (!pctx || EVP_PKEY_keygen_init(pctx) != 1 || EVP_PKEY_keygen(pctx, &raw) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return make_error("cannot generate an Ed25519 key");
  }
  EVP_PKEY_CTX_free(pctx);
  Pkey key(raw);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return make_error("cannot encode the private key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  SigningKeyPair out;
  out.private_pem.assign(data, static_cast<std::size_t>(n));
  auto pub = public_pem(key.get());
  if (!pub) return pub.error();
  out.public_pem = std::move(*pub);
  return out;
}

Result<std::string> SigningPublicKey(std::string_view private_key_pem) {
  auto key = read_private(private_key_pem);
  if (!key) return key.error();
  return public_pem(key->get());
}

Result<std::string> LoadSigningKey(const fs::path& file, bool create) {
  std::error_code ec;
  // A key is generated only when asked and no file exists. An existing private key is never
  // overwritten, and its public file is not rewritten.
  if (create && !fs::exists(file, ec)) {
    auto pair = GenerateSigningKey();
    if (!pair) return pair.error();
    if (auto e = write_file_mode(file, pair->private_pem, 0600)) return e;
    auto pub = file;
    pub += ".pub";
    if (auto e = write_file_mode(pub, pair->public_pem, 0644)) return e;
  }
  auto text = read_file(file.string());
  if (!text) return text.error();
  // Whether read or just created, the file must parse as an Ed25519 private key. The PEM text is
  // returned, not the parsed key.
  if (auto k = read_private(*text); !k) return errorf("%s: %v", file.string(), k.error());
  return std::move(*text);
}

}  // namespace orb::server
