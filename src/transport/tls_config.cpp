/*
 * Builds the OpenSSL contexts for TCP TLS. Client configs always verify the peer against a CA file
 * or the system store. Server configs present a file or generated certificate and require client
 * certificates only when a CA file is named. Apply() adds the per-connection name check that
 * client configs rely on. NewRandomKeyPair produces the self-signed PEM pair used when no
 * certificate files are given, and the QUIC credentials use it too.
 */
#include "transport/tls_config.hpp"

#include "transport/tls_stream.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/file.hpp"
#include "core/format.hpp"

namespace orb::transport {
namespace {

namespace ssl = boost::asio::ssl;

// Reports the earliest queued OpenSSL error and clears the rest of the queue, so no stale error
// leaks into a later report.
Error ssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errorf("%s failed", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return errorf("%s: %s", what, buf);
}

Error from_ec(std::string_view what, const boost::system::error_code& ec) {
  return errorf("%s: %s", what, ec.message());
}


// A trust store holding every parsable CERTIFICATE block of `pem`; other
// blocks and broken certificates are skipped.
X509_STORE* store_from_pem(const std::string& pem) {
  // Returns null only when the store cannot be allocated. A text without certificates gives an
  // empty store.
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each successful read allocates name, header and data, which are freed at the end of the same
    // pass.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      // d2i_X509 advances p. A certificate that fails to parse is skipped.
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        // The store keeps its own reference, so the local certificate is freed right after.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);
  return store;
}

Error load_pair(ssl::context& ctx, const std::string& cert_pem, const std::string& key_pem) {
  boost::system::error_code ec;
  // The certificate PEM may hold a chain. Its first block becomes the certificate.
  ctx.use_certificate_chain(boost::asio::buffer(cert_pem), ec);
  if (ec) return from_ec("load certificate", ec);
  ctx.use_private_key(boost::asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return from_ec("load private key", ec);
  // Fails when the private key does not belong to the loaded certificate.
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return ssl_error("certificate and key do not match");
  return {};
}

Error load_pair_files(ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
  auto cert = read_file(cert_file);
  if (!cert) return cert.error();
  auto key = read_file(key_file);
  if (!key) return key.error();
  return load_pair(ctx, *cert, *key);
}

Error trust_ca_file(ssl::context& ctx, const std::string& ca_file) {
  auto pem = read_file(ca_file);
  if (!pem) return pem.error();
  X509_STORE* store = store_from_pem(*pem);
  if (!store) return ssl_error("trust store");
  // The store is handed over to the context and replaces its default store.
  SSL_CTX_set_cert_store(ctx.native_handle(), store);  // takes ownership
  return {};
}

}  // namespace

// An empty name is refused. An IP literal is checked against the certificate's IP entries and is
// not sent as SNI. A host name is sent as SNI and also checked against the certificate's names.
Error TLSConfig::Apply(SSL* ssl) const {
  if (server_name.empty()) return make_error("tls: no server name to verify the server certificate against");
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(server_name, ec);
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // ip.to_string() gives the address in canonical form for the check.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1) return ssl_error("tls: set server address");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) return ssl_error("tls: set server name");
  if (SSL_set1_host(ssl, server_name.c_str()) != 1) return ssl_error("tls: set server name");
  return {};
}

Result<TLSConfig> NewClientTLSConfig(const std::string& cert_file, const std::string& key_file,
                                     const std::string& ca_file, const std::string& server_name) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // A client certificate is loaded only when both files are named.
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto e = load_pair_files(*ctx, cert_file, key_file)) return e;
  }
  boost::system::error_code ec;
  // The server is always verified, whether against the CA file or the system paths.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return from_ec("tls: verify mode", ec);
  if (!ca_file.empty()) {
    if (auto e = trust_ca_file(*ctx, ca_file)) return e;
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return from_ec("tls: system trust store", ec);
  }
  // Every context gets detail::keep_traffic_secret as its key-log callback.
  SSL_CTX_set_keylog_callback(ctx->native_handle(), detail::keep_traffic_secret);
  TLSConfig cfg{std::move(ctx), server_name};
  cfg.cert_file = cert_file;
  cfg.key_file = key_file;
  cfg.ca_file = ca_file;
  return cfg;
}

Result<TLSConfig> NewServerTLSConfig(const std::string& cert_file, const std::string& key_file,
                                     const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto e = load_pair_files(*ctx, cert_file, key_file)) return e;
  } else {
    auto pair = NewRandomKeyPair();
    if (!pair) return pair.error();
    if (auto e = load_pair(*ctx, pair->cert_pem, pair->key_pem)) return e;
  }
  // Client certificates are requested and required only when a CA file is named. Otherwise the
  // server does not ask for one.
  if (!ca_file.empty()) {
    if (auto e = trust_ca_file(*ctx, ca_file)) return e;
    boost::system::error_code ec;
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) return from_ec("tls: verify mode", ec);
  }
  SSL_CTX_set_keylog_callback(ctx->native_handle(), detail::keep_traffic_secret);
  TLSConfig cfg{std::move(ctx), ""};
  cfg.cert_file = cert_file;
  cfg.key_file = key_file;
  cfg.ca_file = ca_file;
  return cfg;
}

Result<PemKeyPair> NewRandomKeyPair() {
  // Frees whatever was allocated on every return path. The free functions accept null, so partial
  // setup is fine.
  struct Cleanup {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    BIGNUM* serial = nullptr;
    BIO* kbio = nullptr;
    BIO* cbio = nullptr;
    ~Cleanup() {
      EVP_PKEY_free(key);
      X509_free(cert);
      BN_free(serial);
      BIO_free(kbio);
      BIO_free(cbio);
    }
  } c;
  c.key = EVP_RSA_gen(2048);
  if (!c.key) return ssl_error("generate RSA key");
  c.cert = X509_new();
  c.serial = BN_new();
  if (!c.cert || !c.serial) return ssl_error("allocate certificate");
  // Uniform in [0, 2^128); zero is not a valid serial and becomes 1.
  if (BN_rand(c.serial, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return ssl_error("random serial");
  // BN_rand draws the serial, and a zero result is replaced by 1.
  if (BN_is_zero(c.serial)) BN_one(c.serial);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(c.serial, nullptr);
  if (!serial) return ssl_error("encode serial");
  int ok = X509_set_serialNumber(c.cert, serial);
  ASN1_INTEGER_free(serial);
  // The subject and issuer are the same empty name, which makes the certificate self-signed. The
  // local name is freed because the setters copy it.
  X509_NAME* name = X509_NAME_new();  // empty subject, also the issuer
  // The certificate is valid from one hour before now until 3650 days after now. It is signed with
  // its own key using SHA-256.
  ok = ok && name && X509_set_version(c.cert, X509_VERSION_3) && X509_set_subject_name(c.cert, name) &&
       X509_set_issuer_name(c.cert, name) && X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600) &&
       X509_time_adj_ex(X509_getm_notAfter(c.cert), 3650, 0, nullptr) && X509_set_pubkey(c.cert, c.key) &&
       X509_sign(c.cert, c.key, EVP_sha256()) > 0;
  X509_NAME_free(name);
  if (!ok) return ssl_error("build certificate");
  c.kbio = BIO_new(BIO_s_mem());
  c.cbio = BIO_new(BIO_s_mem());
  if (!c.kbio || !c.cbio) return ssl_error("allocate buffers");
  // "Traditional" output of an RSA key is the PKCS #1 "RSA PRIVATE KEY" block.
  if (PEM_write_bio_PrivateKey_traditional(c.kbio, c.key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ssl_error("encode key");
  }
  if (PEM_write_bio_X509(c.cbio, c.cert) != 1) return ssl_error("encode certificate");
  // Copies the memory BIO's contents into a string. The BIO is freed by Cleanup.
  auto drain = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<std::size_t>(n));
  };
  return PemKeyPair{drain(c.kbio), drain(c.cbio)};
}

}  // namespace orb::transport
