// GnuTLS credentials and sessions for QUIC, built by the same rules as the
// TCP TLS configuration: the peer is always verified, a CA file replaces
// the system store, a certificate is presented only when both files are
// named, and the client checks the server name it was given.
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/file.hpp"
#include "core/format.hpp"
#include "transport/quic/quic_internal.hpp"
#include "transport/tls_config.hpp"

namespace orb::transport {

// Owns the gnutls credentials, which its destructor frees. It is shared by every session built
// from it. server_credentials sets require_client_cert when a CA file is named, and server_session
// reads it.
struct TlsCred {
  gnutls_certificate_credentials_t c = nullptr;
  bool require_client_cert = false;
  ~TlsCred() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

namespace quic_detail {
namespace {

// QUIC carries TLS 1.3 only; the middlebox compatibility mode makes no
// sense without TCP records.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Joins a context label with gnutls's text for the return code.
Error gtls_error(std::string_view what, int rv) { return errorf("%s: %s", what, gnutls_strerror(rv)); }


Result<std::shared_ptr<TlsCred>> new_cred() {
  auto cred = std::make_shared<TlsCred>();
  if (int rv = gnutls_certificate_allocate_credentials(&cred->c); rv < 0) return gtls_error("tls: credentials", rv);
  return cred;
}

// Only a failure to read the file is reported. The result of loading its certificates is
// deliberately ignored.
Error trust_ca_file(TlsCred& cred, const std::string& ca_file) {
  auto pem = read_file(ca_file);
  if (!pem) return pem.error();
  // The datum points into pem, which stays alive for the duration of the call.
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem->data()), static_cast<unsigned>(pem->size())};
  // A file without certificates leaves a store that trusts nothing, as
  // the TCP configuration does.
  (void)gnutls_certificate_set_x509_trust_mem(cred.c, &d, GNUTLS_X509_FMT_PEM);
  return {};
}

Error load_pair_files(TlsCred& cred, const std::string& cert_file, const std::string& key_file) {
  // gnutls reads and parses both PEM files itself.
  int rv = gnutls_certificate_set_x509_key_file(cred.c, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return errorf("tls: load certificate %s and key %s: %s", cert_file, key_file, gnutls_strerror(rv));
  return {};
}

// An empty list is refused. The datums point into the alpn strings, so those strings must outlive
// the gnutls_alpn_set_protocols call.
Error set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
  if (alpn.empty()) return make_error("quic: no application protocol configured");
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), flags);
  if (rv < 0) return gtls_error("tls: application protocols", rv);
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsCred>> client_credentials(const QuicClientConfig& cfg) {
  auto cred = new_cred();
  if (!cred) return cred.error();
  // A client certificate is loaded only when both files are named. A single named file is ignored.
  if (!cfg.cert_file.empty() && !cfg.key_file.empty()) {
    if (auto e = load_pair_files(**cred, cfg.cert_file, cfg.key_file)) return e;
  }
  // A CA file replaces the system trust store instead of adding to it.
  if (!cfg.ca_file.empty()) {
    if (auto e = trust_ca_file(**cred, cfg.ca_file)) return e;
  } else if (int rv = gnutls_certificate_set_x509_system_trust((*cred)->c); rv < 0) {
    return gtls_error("tls: system trust store", rv);
  }
  return cred;
}

Result<std::shared_ptr<TlsCred>> server_credentials(const QuicServerConfig& cfg) {
  auto cred = new_cred();
  if (!cred) return cred.error();
  if (!cfg.cert_file.empty() && !cfg.key_file.empty()) {
    if (auto e = load_pair_files(**cred, cfg.cert_file, cfg.key_file)) return e;
  } else {
    // Without both files, the server presents a freshly generated self-signed pair. That pair
    // comes from NewRandomKeyPair, which builds it with OpenSSL and returns it as PEM.
    auto pair = NewRandomKeyPair();
    if (!pair) return pair.error();
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(pair->cert_pem.data()),
                     static_cast<unsigned>(pair->cert_pem.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(pair->key_pem.data()),
                     static_cast<unsigned>(pair->key_pem.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem((*cred)->c, &c, &k, GNUTLS_X509_FMT_PEM); rv < 0) {
      return gtls_error("tls: load generated certificate", rv);
    }
  }
  if (!cfg.ca_file.empty()) {
    if (auto e = trust_ca_file(**cred, cfg.ca_file)) return e;
    (*cred)->require_client_cert = true;
  }
  return cred;
}

Result<gnutls_session_t> client_session(const std::shared_ptr<TlsCred>& cred, const QuicClientConfig& cfg,
                                        ngtcp2_crypto_conn_ref* ref) {
  // Same refusal as the TCP configuration: without a name any trusted
  // certificate would pass.
  if (cfg.server_name.empty()) return make_error("tls: no server name to verify the server certificate against");
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return gtls_error("tls: session", rv);
  }
  // Frees the half-built session on every error after gnutls_init succeeds.
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return e;
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0) return fail(gtls_error("tls: priority", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail(make_error("quic: configure tls session"));
  // ref is the pointer the ngtcp2 crypto callbacks use to find their connection from the session.
  gnutls_session_set_ptr(s, ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred->c); rv < 0) {
    return fail(gtls_error("tls: credentials", rv));
  }
  if (auto e = set_alpn(s, cfg.alpn, GNUTLS_ALPN_MANDATORY)) return fail(e);
  boost::system::error_code ec;
  // An IP literal parses without error and so is not sent as SNI. A host name fails to parse and
  // is sent as SNI.
  boost::asio::ip::make_address(cfg.server_name, ec);
  if (ec) {  // a host name: also sent as SNI
    if (int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.server_name.data(), cfg.server_name.size()); rv < 0) {
      return fail(gtls_error("tls: server name", rv));
    }
  }
  // Verifies the chain and the name (IP addresses against IP entries)
  // during the handshake.
  gnutls_session_set_verify_cert(s, cfg.server_name.c_str(), 0);
  return s;
}

Result<gnutls_session_t> server_session(const std::shared_ptr<TlsCred>& cred, const QuicSettings& cfg,
                                        ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return gtls_error("tls: session", rv);
  }
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return e;
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0) return fail(gtls_error("tls: priority", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return fail(make_error("quic: configure tls session"));
  gnutls_session_set_ptr(s, ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred->c); rv < 0) {
    return fail(gtls_error("tls: credentials", rv));
  }
  // SERVER_PRECEDENCE picks the first of the server's own protocols that the client also offers.
  if (auto e = set_alpn(s, cfg.alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) return fail(e);
  if (cred->require_client_cert) {
    // With a CA file, a client certificate is required and its chain is verified. No name is
    // checked against it.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_cert(s, nullptr, 0);
  }
  return s;
}

std::string alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // Yields the number followed by gnutls's name in parentheses, or only the number when gnutls has
  // no name for it.
  return n ? format("%d (%s)", alert, n) : format("%d", alert);
}

// A failed certificate verification is reported before any alert, because its status explains
// more. The buffer that gnutls prints into is freed after it is copied.
std::string tls_failure_text(gnutls_session_t s, std::uint8_t alert) {
  if (s) {
    unsigned status = gnutls_session_get_verify_cert_status(s);
    if (status != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += ": ";
        text.append(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      return text;
    }
  }
  if (alert != 0) return format("tls handshake failed (alert %s)", alert_name(alert));
  return "tls handshake failed";
}

}  // namespace quic_detail
}  // namespace orb::transport
