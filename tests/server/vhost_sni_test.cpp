// The ClientHello parser on hellos OpenSSL writes (made here, at test
// time), on the same hellos cut and re-framed, and on broken ones.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/vhost_sni.hpp"

namespace orb::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HelloOptions {
  const char* sni = nullptr;
  int max_version = TLS1_3_VERSION;
  const char* alpn = nullptr;
};

// The first flight of a real OpenSSL client: everything it writes before it
// needs an answer.
Bytes openssl_client_hello(HelloOptions o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, o.max_version);
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  if (o.sni) SSL_set_tlsext_host_name(ssl, o.sni);
  if (o.alpn) {
    std::string wire(1, static_cast<char>(std::strlen(o.alpn)));
    wire += o.alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read: the hello is out
  Bytes out(BIO_ctrl_pending(wbio));
  BIO_read(wbio, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The same handshake bytes re-framed into records of at most `n` bytes.
Bytes reframe(const Bytes& hello, std::size_t n) {
  Bytes hs(hello.begin() + 5, hello.end());
  Bytes out;
  for (std::size_t i = 0; i < hs.size(); i += n) {
    auto len = std::min(n, hs.size() - i);
    out.insert(out.end(), {22, 3, 1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    out.insert(out.end(), hs.begin() + i, hs.begin() + i + len);
  }
  return out;
}

SniResult parse(const Bytes& b) { return parse_client_hello_sni(b); }

TEST(Sni, RealClientHellos) {
  struct Case {
    HelloOptions opts;
    SniStatus status;
    std::string name;
  } cases[] = {
      {{.sni = "www.example.com"}, SniStatus::Found, "www.example.com"},
      {{.sni = "Mixed.Example.COM"}, SniStatus::Found, "mixed.example.com"},
      {{.sni = "tls12.example.com", .max_version = TLS1_2_VERSION}, SniStatus::Found, "tls12.example.com"},
      {{.sni = "alpn.example.com", .alpn = "h2"}, SniStatus::Found, "alpn.example.com"},
      {{}, SniStatus::NoName, ""},
  };
  for (const auto& c : cases) {
    auto hello = openssl_client_hello(c.opts);
    ASSERT_GT(hello.size(), 5u);
    auto r = parse(hello);
    EXPECT_EQ(r.status, c.status) << (c.opts.sni ? c.opts.sni : "(none)");
    EXPECT_EQ(r.name, c.name);

    // Split across records, small and tiny: the same answer.
    for (std::size_t n : {100, 7, 1}) {
      auto r2 = parse(reframe(hello, n));
      EXPECT_EQ(r2.status, c.status) << "records of " << n;
      EXPECT_EQ(r2.name, c.name);
    }
    // Every strict prefix still needs more.
    for (std::size_t i = 0; i < hello.size(); ++i) {
      auto r3 = parse_client_hello_sni(std::span(hello.data(), i));
      ASSERT_EQ(r3.status, SniStatus::NeedMore) << "prefix of " << i;
    }
  }
}

TEST(Sni, MalformedInput) {
  const auto hello = openssl_client_hello({.sni = "www.example.com"});
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = hello;
    b[at] = v;
    return b;
  };
  // Offsets: 0 record type, 1 version major, 3..4 record length, 5 handshake
  // type, 6..8 handshake length, 43 session id length.
  struct Case {
    std::string what;
    Bytes bytes;
  } cases[] = {
      {"plain HTTP", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
      {"alert record", with(0, 21)},
      {"SSLv2-style version", with(1, 2)},
      {"empty record", Bytes{22, 3, 1, 0, 0}},
      {"server hello", with(5, 2)},
      {"hello larger than allowed", with(6, 0x01)},
      {"session id longer than 32", with(43, 33)},
      {"name with a slash",
       [&] {
         Bytes b = hello;
         auto at = std::search(b.begin(), b.end(), std::begin("www"), std::end("www") - 1);
         *at = '/';
         return b;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.bytes).status, SniStatus::Invalid) << c.what;
  }

  // A handshake length that runs past the record the hello sits in, with
  // the rest never coming: more is needed, never a read past the end.
  Bytes longer = hello;
  std::uint32_t hs_len = (std::uint32_t{hello[6]} << 16 | std::uint32_t{hello[7]} << 8 | hello[8]) + 1;
  longer[6] = static_cast<std::uint8_t>(hs_len >> 16);
  longer[7] = static_cast<std::uint8_t>(hs_len >> 8);
  longer[8] = static_cast<std::uint8_t>(hs_len);
  EXPECT_EQ(parse(longer).status, SniStatus::NeedMore);

  // Random corruption never crashes and never yields an invalid name.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = hello;
    for (int k = 0; k < 1 + i % 4; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    auto r = parse(b);
    if (r.status == SniStatus::Found) {
      EXPECT_FALSE(r.name.empty());
      EXPECT_LE(r.name.size(), 255u);
      EXPECT_EQ(r.name.find('/'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orb::server
