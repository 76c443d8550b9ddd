/*
 * Creates a local certificate authority and server certificates with OpenSSL, and saves and
 * reloads them as PEM files. generate_ca and issue_server take the same path: new_key makes the
 * key pair, new_cert builds a v3 skeleton with subject and public key, add_ext attaches extensions
 * through an X509V3_CTX that names issuer and subject, sign applies SHA-256, and to_pem turns the
 * result into a Credential. OpenSSL objects are held in unique_ptr aliases whose deleters call the
 * matching free function. Error messages come from OpenSSL's error queue, which ssl_reason reads
 * and then clears.
 */
#include "transport/pki.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "core/file.hpp"
#include "core/format.hpp"

namespace orb::transport::pki {

namespace {

// The free function is bound at compile time, so each alias below is its own type and needs no
// deleter at construction.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
void free_names(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_names>>;

// The text of OpenSSL's most recent error, for messages.
std::string ssl_reason() {
  // Takes the first queued error code and clears the rest, so no stale entry shows up in a later
  // message. An empty queue yields "unknown error".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error ssl_error(std::string_view what) { return errorf("%s: %s", what, ssl_reason()); }

Result<KeyPtr> new_key(KeyType t) {
  // Rsa2048 gives a 2048-bit RSA key, and any other value gives an EC key on P-256.
  EVP_PKEY* k = t == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!k) return ssl_error("generate key");
  return KeyPtr(k);
}

Result<std::string> bio_text(BIO* b) {
  char* data = nullptr;
  // The pointer refers to the BIO's own storage, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  if (n < 0) return make_error("read memory buffer");
  return std::string(data, static_cast<std::size_t>(n));
}

Result<Credential> to_pem(X509* cert, EVP_PKEY* key) {
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb) return ssl_error("allocate buffer");
  if (PEM_write_bio_X509(cb.get(), cert) != 1) return ssl_error("encode certificate");
  // With no cipher and no password, the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return ssl_error("encode key");
  auto c = bio_text(cb.get());
  if (!c) return c.error();
  auto k = bio_text(kb.get());
  if (!k) return k.error();
  return Credential{std::move(*c), std::move(*k)};
}

Result<CertPtr> parse_cert(std::string_view pem) {
  // The BIO reads straight from pem's memory. Only the first certificate in the text is parsed.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return ssl_error("allocate buffer");
  X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  if (!c) return ssl_error("parse certificate");
  return CertPtr(c);
}

Result<KeyPtr> parse_key(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return ssl_error("allocate buffer");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return ssl_error("parse private key");
  return KeyPtr(k);
}

// A certificate skeleton: version 3, random serial, validity from an hour
// ago (tolerates small clock differences) for `validity`.
Result<CertPtr> new_cert(EVP_PKEY* key, const std::string& cn, std::chrono::hours validity) {
  CertPtr x(X509_new());
  if (!x) return ssl_error("allocate certificate");
  // The version field is zero-based, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  BnPtr serial(BN_new());
  // With 127 random bits, the serial is non-negative and encodes in at most 16 bytes.
  // BN_RAND_TOP_ANY allows it to be shorter.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return ssl_error("set serial number");
  }
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // Validity is converted from hours to seconds. For example, the 90-day server default is 2160 h,
  // or 7,776,000 s, counted from now.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(std::chrono::seconds(validity).count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  // The CN is added as UTF-8. A length of -1 makes OpenSSL measure the C string, so an embedded
  // NUL cuts the name there.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1) {
    return ssl_error("set subject name");
  }
  // The public key must be in place before add_ext, because a subject key identifier of "hash" is
  // computed from it.
  if (X509_set_pubkey(x.get(), key) != 1) return ssl_error("set public key");
  return x;
}

Error add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // With no configuration database, value must be a literal extension string. ctx supplies the
  // certificates that "hash" and "keyid" values read.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return ssl_error(format("add extension %s", OBJ_nid2sn(nid)));
  return {};
}

Error sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return ssl_error("sign certificate");
  return {};
}


// Creates missing directories above `file` with mode 0700.
Error make_parents(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  // A bare file name has no parent directory to create.
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  // Climbs to the first existing ancestor and collects missing directories deepest first. For
  // example, for a/b/c/key.pem with only a present, it collects a/b/c and then a/b, and they are
  // created in reverse order. The root is its own parent, so the climb stops there.
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, so a directory created at the same moment by someone else is not an
    // error. Existing directories keep their modes.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errorf("create directory %s: %s", it->string(), std::strerror(errno));
  }
  return {};
}

// Writes through a temporary file in the same directory and renames it, so
// a reader never sees half a key.
Error write_file(const std::filesystem::path& p, std::string_view data, mode_t mode) {
  if (auto e = make_parents(p)) return e;
  // The temporary file sits in the target's directory, so the later rename stays within one
  // filesystem. mkstemp fills in the X's in place.
  std::string tmp = p.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return errorf("create %s: %s", p.string(), std::strerror(errno));
  auto fail = [&](const char* what) {
    // errno is saved first, because close and unlink may overwrite it.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errorf("%s %s: %s", what, p.string(), std::strerror(err));
  };
  // The mode is set before any data is written, so the contents never exist under a looser mode.
  if (::fchmod(fd, mode) != 0) return fail("set mode of");
  std::size_t off = 0;
  while (off < data.size()) {
    // A partial write advances the offset, and EINTR retries the same range.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so it is on disk before the target name refers to it.
  if (::fsync(fd) != 0) return fail("sync");
  // A close failure is handled apart from fail, because the descriptor must not be closed a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errorf("close %s: %s", p.string(), std::strerror(err));
  }
  // rename replaces any existing file at p in one step. If it fails, the temporary file is removed
  // and p is left untouched.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errorf("rename %s: %s", p.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

Result<Credential> generate_ca(const CaOptions& opts) {
  // An empty name is refused before any key is generated.
  if (opts.common_name.empty()) return make_error("CA common name is empty");
  auto key = new_key(opts.key_type);
  if (!key) return key.error();
  auto cert = new_cert(key->get(), opts.common_name, opts.validity);
  if (!cert) return cert.error();
  X509* x = cert->get();
  // Issuer and subject are the same name, so the certificate is self-signed, and the context names
  // x in both roles.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // These extensions make it a CA limited to signing certificates and CRLs. The subject key
  // identifier is later read by issue_server's authority key identifier.
  if (auto e = add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE")) return e;
  if (auto e = add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign")) return e;
  if (auto e = add_ext(x, &ctx, NID_subject_key_identifier, "hash")) return e;
  if (auto e = sign(x, key->get())) return e;
  return to_pem(x, key->get());
}

Result<Credential> issue_server(const Credential& ca, const ServerOptions& opts) {
  // With no name at all, there is nothing for subjectAltName and nothing to default the common
  // name from.
  if (opts.dns_names.empty() && opts.ip_addresses.empty()) return make_error("server certificate needs a DNS name or an IP address");
  auto ca_cert = parse_cert(ca.cert_pem);
  if (!ca_cert) return errorf("CA certificate: %w", ca_cert.error());
  auto ca_key = parse_key(ca.key_pem);
  if (!ca_key) return errorf("CA key: %w", ca_key.error());

  // Names are added as structured entries, never through a configuration
  // string, so a name cannot smuggle in further entries.
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return ssl_error("allocate names");
  // Each DNS name goes in as an IA5String exactly as given, and empty names are refused.
  // set0_value hands s to g, and the push hands g to the stack, which NamesPtr frees.
  for (const auto& d : opts.dns_names) {
    if (d.empty()) return make_error("empty DNS name");
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!g || !s || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
      return ssl_error("encode DNS name");
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : opts.ip_addresses) {
    unsigned char buf[16];
    int len = 0;
    if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      return errorf("invalid IP address %q", ip);
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (!g || !s || ASN1_OCTET_STRING_set(s, buf, len) != 1) {
      GENERAL_NAME_free(g);
      ASN1_OCTET_STRING_free(s);
      return ssl_error("encode IP address");
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }

  // The key is generated only after every name has been checked.
  auto key = new_key(opts.key_type);
  if (!key) return key.error();
  std::string cn = opts.common_name;
  if (cn.empty()) cn = opts.dns_names.empty() ? opts.ip_addresses.front() : opts.dns_names.front();
  auto cert = new_cert(key->get(), cn, opts.validity);
  if (!cert) return cert.error();
  X509* x = cert->get();
  X509_set_issuer_name(x, X509_get_subject_name(ca_cert->get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The CA is named as issuer so that keyid:always can copy its subject key identifier. A CA
  // certificate without one makes that extension fail.
  X509V3_set_ctx(&ctx, ca_cert->get(), x, nullptr, nullptr, 0);
  if (auto e = add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE")) return e;
  if (auto e = add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment")) return e;
  if (auto e = add_ext(x, &ctx, NID_ext_key_usage, opts.client_auth ? "serverAuth,clientAuth" : "serverAuth")) return e;
  if (auto e = add_ext(x, &ctx, NID_subject_key_identifier, "hash")) return e;
  if (auto e = add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always")) return e;
  // The stack is DER-encoded into a non-critical subjectAltName from the stack's contents, and
  // names is still freed on return.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, 0) != 1) return ssl_error("add subjectAltName");
  // The CA key signs the certificate, but to_pem packs the new server key with it.
  if (auto e = sign(x, ca_key->get())) return e;
  return to_pem(x, key->get());
}

Error write_pem(const Credential& cred, const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  // The key is written first, with owner-only mode, and then the certificate. Each file is
  // replaced on its own.
  if (auto e = write_file(key_file, cred.key_pem, 0600)) return e;
  return write_file(cert_file, cred.cert_pem, 0644);
}

Result<Credential> load_pem(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  auto c = read_file(cert_file);
  if (!c) return c.error();
  auto k = read_file(key_file);
  if (!k) return k.error();
  auto cert = parse_cert(*c);
  if (!cert) return errorf("%s: %w", cert_file.string(), cert.error());
  auto key = parse_key(*k);
  if (!key) return errorf("%s: %w", key_file.string(), key.error());
  // A mismatch leaves entries in OpenSSL's error queue. They are cleared because this message is
  // built without them.
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return errorf("key %s does not match certificate %s", key_file.string(), cert_file.string());
  }
  // Returns the text exactly as read, after both parts have parsed and matched.
  return Credential{std::move(*c), std::move(*k)};
}

}  // namespace orb::transport::pki
