#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "transport/tls_config.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;

// A CA, a server certificate for "localhost"/127.0.0.1 and a client
// certificate, all made with the openssl command line tool.
class TlsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("orb-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(dir_ / "junk.pem") << "this file holds no certificate\n";
    const std::string d = dir_.string();
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=client && "
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2";
    ok_ = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }
  static std::string f(const char* name) { return (dir_ / name).string(); }

  static inline fs::path dir_;
  static inline bool ok_ = false;
};

// Runs a full handshake between the two configurations in memory; returns
// true when both sides completed it.
bool handshake(const TLSConfig& client, const TLSConfig& server) {
  SSL* c = SSL_new(client.context->native_handle());
  SSL* s = SSL_new(server.context->native_handle());
  EXPECT_FALSE(client.Apply(c));
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool c_done = false, s_done = false, failed = false;
  for (int i = 0; i < 100 && !(c_done && s_done) && !failed; ++i) {
    if (!c_done) {
      int r = SSL_do_handshake(c);
      c_done = r == 1;
      if (r <= 0 && SSL_get_error(c, r) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!s_done) {
      int r = SSL_do_handshake(s);
      s_done = r == 1;
      if (r <= 0 && SSL_get_error(s, r) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  // TLS 1.3 clients finish before the server has checked a client
  // certificate: let the client read the server's verdict.
  if (c_done && s_done) {
    char b;
    SSL_read(c, &b, 0);
    SSL_read(s, &b, 0);
  }
  SSL_free(c);
  SSL_free(s);
  return c_done && s_done && !failed;
}

TEST_F(TlsFiles, ServerNameAndTrustRules) {
  auto server = NewServerTLSConfig(f("srv.pem"), f("srv.key"), "");
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Case {
    const char* name;
    std::string ca;
    std::string server_name;
    bool ok;
  } cases[] = {
      {"matching host name", f("ca.pem"), "localhost", true},
      {"matching IP address", f("ca.pem"), "127.0.0.1", true},
      {"other host name", f("ca.pem"), "example.org", false},
      {"CA file without certificates trusts nothing", f("junk.pem"), "localhost", false},
      {"system store does not know the test CA", "", "localhost", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientTLSConfig("", "", c.ca, c.server_name);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(handshake(*client, *server), c.ok);
  }
  // Without a server name any trusted certificate would pass: refused.
  auto nameless = NewClientTLSConfig("", "", f("ca.pem"), "");
  ASSERT_TRUE(nameless.ok());
  SSL* ssl = SSL_new(nameless->context->native_handle());
  EXPECT_TRUE(nameless->Apply(ssl));
  SSL_free(ssl);
}

TEST_F(TlsFiles, ClientCertificatesWhenServerRequiresThem) {
  auto server = NewServerTLSConfig(f("srv.pem"), f("srv.key"), f("ca.pem"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"cert and key", f("cli.pem"), f("cli.key"), true},
      {"cert without key presents nothing", f("cli.pem"), "", false},
      {"no cert", "", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientTLSConfig(c.cert, c.key, f("ca.pem"), "localhost");
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(handshake(*client, *server), c.ok);
  }
}

TEST_F(TlsFiles, FileErrors) {
  struct Case {
    const char* name;
    Result<TLSConfig> got;
  } cases[] = {
      {"missing CA file", NewClientTLSConfig("", "", f("nope.pem"), "localhost")},
      {"missing client key", NewClientTLSConfig(f("cli.pem"), f("nope.key"), "", "localhost")},
      {"key of another certificate", NewClientTLSConfig(f("cli.pem"), f("srv.key"), "", "localhost")},
      {"server CA file missing", NewServerTLSConfig("", "", f("nope.pem"))},
      {"server key is not PEM", NewServerTLSConfig(f("srv.pem"), f("junk.pem"), "")},
  };
  for (auto& c : cases) EXPECT_FALSE(c.got.ok()) << c.name;
  EXPECT_TRUE(cases[0].got.error().message().find("nope.pem") != std::string::npos)
      << cases[0].got.error().message();
}

TEST(TlsSelfSigned, GeneratedCertificateShape) {
  auto server = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(server.ok()) << server.error().message();
  X509* cert = SSL_CTX_get0_certificate(server->context->native_handle());
  ASSERT_NE(cert, nullptr);
  int days = 0, secs = 0;
  // notBefore is an hour back.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), nullptr), 1);
  long back = days * 86400L + secs;
  EXPECT_NEAR(back, 3600, 120);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  long ahead = days * 86400L + secs;
  EXPECT_NEAR(ahead, 3650L * 86400L, 120);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);

  auto pair = NewRandomKeyPair();
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(pair->cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
}  // namespace orb::transport
