/*
 * Builds and reads the three NTLM messages used for proxy authentication and computes the NTLMv2
 * response. negotiate_message and authenticate_message each fill a zeroed fixed part, then call
 * add_buffer for each variable field, which appends the data and writes its length and offset into
 * the header, so offsets follow the order of the appends. parse_challenge pulls out the flags,
 * server challenge and target info, which authenticate_message passes to compute_v2. That function
 * hashes the password with MD4 from a process-wide OpenSSL context and derives the other values
 * with HMAC-MD5.
 */
#include "transport/ntlm.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/utf8.hpp"

namespace orb::transport::ntlm {
namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

// Little-endian: 0x1234 puts 0x34 at `at` and 0x12 at `at + 1`. `b` must already be large enough,
// because nothing is appended.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // Reads from the highest byte down, so the byte at `at` ends up least significant.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}
Bytes le64(std::uint64_t v) {
  Bytes b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

// Appends `data` to the payload and points the buffer at `field` to it.
void add_buffer(Bytes& msg, std::size_t field, const Bytes& data) {
  // Length and maximum length are both the data size. The offset is the message size before
  // appending. For example, with a 32-byte negotiate header and domain "CORP", the buffer gets
  // length 4 and offset 32, and the message grows to 36 bytes.
  put16(msg, field, static_cast<std::uint16_t>(data.size()));
  put16(msg, field + 2, static_cast<std::uint16_t>(data.size()));
  put32(msg, field + 4, static_cast<std::uint32_t>(msg.size()));
  msg += data;
}

// Only ASCII a to z change. Every other byte, including the bytes of UTF-8 sequences, passes
// through as is.
std::string upper_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The MD4 digest lives in the legacy provider; keep it out of the default
// library context.
struct LegacyMd4 {
  OSSL_LIB_CTX* libctx = nullptr;
  EVP_MD* md = nullptr;
  LegacyMd4() {
    // The library context is separate, so the legacy and default providers load only into it. If
    // the context or the MD4 fetch fails, md stays null and md4 reports an error on every call.
    libctx = OSSL_LIB_CTX_new();
    if (!libctx) return;
    OSSL_PROVIDER_load(libctx, "legacy");
    OSSL_PROVIDER_load(libctx, "default");
    md = EVP_MD_fetch(libctx, "MD4", nullptr);
  }
};

const LegacyMd4& legacy() {
  // The language makes concurrent first calls wait for this single initialization.
  static LegacyMd4 l;  // lives for the process
  return l;
}

}  // namespace

std::pair<std::string, std::string> split_user(const std::string& name) {
  auto p = name.find('\\');
  // Only the first backslash splits the name, so "A\B\c" gives domain "A" and user "B\c".
  if (p == std::string::npos) return {"", name};
  return {name.substr(0, p), name.substr(p + 1)};
}

Bytes utf16le(const std::string& s) {
  Bytes out;
  out.reserve(s.size() * 2);
  auto put = [&](char32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>((u >> 8) & 0xff);
  };
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = orb::detail::decode_utf8(s, i);
    // A zero length from the decoder marks an invalid byte. It becomes U+FFFD and consumes one
    // byte, so the loop always advances.
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += static_cast<std::size_t>(len);
    // Code points above U+FFFF become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

Result<Bytes> md4(const Bytes& data) {
  auto& l = legacy();
  if (!l.md) return make_error("ntlm: MD4 is not available (OpenSSL legacy provider)");
  unsigned char out[16];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, l.md, nullptr) != 1) return make_error("ntlm: MD4 failed");
  return Bytes(reinterpret_cast<char*>(out), n);
}

Bytes hmac_md5(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return Bytes(reinterpret_cast<char*>(out), n);
}

Bytes negotiate_message(const std::string& domain) {
  std::uint32_t flags = kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM | kNegotiateAlwaysSign |
                        kNegotiateExtendedSessionSecurity;
  if (!domain.empty()) flags |= kNegotiateDomainSupplied;
  // The 32-byte fixed part holds the signature, type 1, flags at 12, the domain buffer at 16 and
  // the workstation buffer at 24.
  Bytes m(32, '\0');
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 1);
  put32(m, 12, flags);
  add_buffer(m, 16, upper_ascii(domain));
  // The workstation's length fields stay zero from the initial fill, and its offset points just
  // past the domain.
  put32(m, 28, static_cast<std::uint32_t>(m.size()));  // empty workstation, offset at the end
  return m;
}

Result<Challenge> parse_challenge(const Bytes& msg) {
  // A message shorter than the header, with the wrong signature, or with a type other than 2 is
  // rejected before any field is read.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSignature, 8) != 0 || get32(msg, 8) != 2) {
    return make_error("ntlm: not a challenge message");
  }
  Challenge c;
  c.flags = get32(msg, 20);
  std::memcpy(c.server_challenge.data(), msg.data() + 24, 8);
  // Target info is read only when the header reaches its buffer at bytes 40 to 47. A shorter
  // message leaves target_info empty.
  if (msg.size() >= 48) {
    auto len = get16(msg, 40);
    auto off = get32(msg, 44);
    if (len > 0) {
      // Checking off first keeps msg.size() - off from wrapping. For example, size 70 with offset
      // 60 allows a length of at most 10.
      if (off > msg.size() || len > msg.size() - off) return make_error("ntlm: challenge target info out of range");
      c.target_info = msg.substr(off, len);
    }
  }
  return c;
}

Result<V2Response> compute_v2(const std::string& user, const std::string& domain, const std::string& password,
                              const std::array<std::uint8_t, 8>& server_challenge,
                              const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t filetime,
                              const Bytes& target_info) {
  auto nt = md4(utf16le(password));
  if (!nt) return nt.error();
  V2Response r;
  // Only the user name is upper-cased; the domain goes as written.
  Bytes upper_user = user;
  for (auto& ch : upper_user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r.nt_owf = hmac_md5(*nt, utf16le(upper_user) + utf16le(domain));
  Bytes sc(reinterpret_cast<const char*>(server_challenge.data()), 8);
  Bytes cc(reinterpret_cast<const char*>(client_challenge.data()), 8);
  Bytes blob("\x01\x01\0\0\0\0\0\0", 8);
  blob += le64(filetime);
  blob += cc;
  blob += Bytes(4, '\0');
  blob += target_info;
  blob += Bytes(4, '\0');
  // The same blob bytes are hashed here and then sent after the proof, so the server can recompute
  // the proof.
  r.nt_proof = hmac_md5(r.nt_owf, sc + blob);
  r.nt_response = r.nt_proof + blob;
  // A 16-byte HMAC plus the 8-byte client challenge gives the 24-byte LMv2 response.
  r.lm_response = hmac_md5(r.nt_owf, sc + cc) + cc;
  r.session_base_key = hmac_md5(r.nt_owf, r.nt_proof);
  return r;
}

namespace {
// The MsvAvTimestamp pair of a target info list, if any.
std::optional<std::uint64_t> find_timestamp(const Bytes& info) {
  std::size_t i = 0;
  // Walks records of id16, len16 and value. It stops at id 0, at a record that runs past the end,
  // or when fewer than 4 bytes remain.
  while (i + 4 <= info.size()) {
    auto id = get16(info, i);
    auto len = get16(info, i + 2);
    if (id == 0 || i + 4 + len > info.size()) break;
    // Only an id-7 record of exactly 8 bytes counts, and its value is read little-endian.
    if (id == 7 && len == 8) {
      std::uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(info[i + 4 + k]);
      return v;
    }
    i += 4 + len;
  }
  return std::nullopt;
}

std::uint64_t now_filetime() {
  using namespace std::chrono;
  // Counts 100-nanosecond ticks since the Unix epoch. The constant shifts that count to the
  // FILETIME epoch.
  auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<std::uint64_t>(since_unix) + 116444736000000000ull;
}
}  // namespace

Result<Bytes> authenticate_message(const Challenge& ch, const std::string& user, const std::string& domain,
                                   const std::string& password, const std::string& workstation) {
  std::array<std::uint8_t, 8> cc{};
  // Each message gets a fresh client challenge. If the random source fails, no message is
  // produced.
  if (RAND_bytes(cc.data(), 8) != 1) return make_error("ntlm: random source failed");
  auto ts = find_timestamp(ch.target_info);
  auto v2 = compute_v2(user, domain, password, ch.server_challenge, cc, ts.value_or(now_filetime()), ch.target_info);
  if (!v2) return v2.error();
  // With a server time stamp the LMv2 response is left as zeros.
  Bytes lm = ts ? Bytes(24, '\0') : v2->lm_response;

  // The fixed bits are kept, and Unicode, extended session security and target info are taken only
  // if the challenge offered them. Unicode is then forced on, since all names are sent as
  // UTF-16LE.
  std::uint32_t flags = kNegotiateNTLM | kRequestTarget | kNegotiateAlwaysSign |
                        (ch.flags & (kNegotiateUnicode | kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo));
  if (!(flags & kNegotiateUnicode)) flags |= kNegotiateUnicode;
  // The 64-byte fixed part holds six buffers at 12 through 52 and the flags at 60. The appends
  // follow that order, so the LM response starts at offset 64.
  Bytes m(64, '\0');
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 3);
  add_buffer(m, 12, lm);
  add_buffer(m, 20, v2->nt_response);
  add_buffer(m, 28, utf16le(domain));
  add_buffer(m, 36, utf16le(user));
  add_buffer(m, 44, utf16le(workstation));
  // The session-key buffer is empty: its lengths are zero and its offset is the end of the
  // payload.
  add_buffer(m, 52, Bytes());
  put32(m, 60, flags);
  return m;
}

}  // namespace orb::transport::ntlm
