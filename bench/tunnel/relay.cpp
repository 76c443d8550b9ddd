// The cheapest relay pair of the tunnel's shape, as a ceiling for it:
//
//   outside client --TCP--> relay "in" --TLS--> relay "out" --TCP--> service
//
// Two processes like the server and the client, one TLS connection per
// outside connection (no multiplexing, no framing, no flow control of our
// own), OpenSSL straight on the socket descriptors with blocking calls, the
// same suite the tunnel's client offers first (TLS 1.3 AES-128-GCM). Each
// connection is one thread with one loop: poll both sockets, move what is
// readable. What it still pays is what any design of this shape pays: two
// more loopback hops than a direct copy, encryption and decryption, one
// copy in and out of each process.
//
// Kept cheap on purpose, each worth a note because the defaults cost more:
// - OpenSSL reads ahead into a 256 KiB buffer, so a receive takes many
//   records at once rather than a header and then a body per 16 KiB;
// - records are written through a 256 KiB buffer BIO and flushed once per
//   read of the plain side, one send for up to 16 records;
// - the decrypted records of one receive are gathered before one send.
//
// usage: bench_tunnel_relay out DIR TARGET_PORT   TLS server in front of
//          127.0.0.1:TARGET_PORT, with DIR/peer_srv.crt and .key
//        bench_tunnel_relay in DIR OUT_PORT       plain listener; dials the
//          "out" relay for each connection, verifying it with DIR/ca.crt as
//          "localhost"
// Both announce "relay <port>" on standard output once they listen, and end
// when their standard input closes (their parent is gone).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"

namespace {

constexpr std::size_t kBuffer = 256 * 1024;

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A connection to 127.0.0.1:port with Nagle off (records leave as made).
int dial_loopback(std::uint16_t port) {
  int fd = orb::bench::connect_loopback(port, std::chrono::seconds(300));
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Moves bytes both ways between `plain` and `ssl` (on `tls`) until either
// side ends or fails.
void relay(int plain, int tls, SSL* ssl) {
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  BIO* wbio = SSL_get_wbio(ssl);
  for (;;) {
    pollfd fds[2] = {{plain, POLLIN, 0}, {tls, POLLIN, 0}};
    // Records OpenSSL already holds need no poll.
    if (!SSL_has_pending(ssl) && ::poll(fds, 2, -1) < 0) return;
    if (SSL_has_pending(ssl) || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::size_t got = 0;
      // The first read may wait for the rest of a record; the ones after it
      // only take what OpenSSL holds already.
      do {
        std::size_t k = 0;
        if (SSL_read_ex(ssl, buf.get() + got, kBuffer - got, &k) != 1) {
          if (got > 0) orb::bench::write_all(plain, buf.get(), got);
          return;
        }
        got += k;
      } while (got < kBuffer && SSL_has_pending(ssl));
      if (!orb::bench::write_all(plain, buf.get(), got)) return;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = ::recv(plain, buf.get(), kBuffer, 0);
      if (n <= 0) return;
      std::size_t k = 0;
      if (SSL_write_ex(ssl, buf.get(), static_cast<std::size_t>(n), &k) != 1 || BIO_flush(wbio) != 1) return;
    }
  }
}

// Socket BIO for reading, the same socket behind a 256 KiB buffer for writing.
void attach(SSL* ssl, int fd) {
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = BIO_new(BIO_f_buffer());
  BIO_set_write_buffer_size(out, kBuffer + 4096);
  BIO_push(out, BIO_new_socket(fd, BIO_NOCLOSE));
  SSL_set_bio(ssl, sock, out);
}

void serve_out(SSL_CTX* ctx, int tls, std::uint16_t target) {
  int one = 1;
  ::setsockopt(tls, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  attach(ssl, tls);
  int plain = -1;
  if (SSL_accept(ssl) == 1 && (plain = dial_loopback(target)) >= 0) relay(plain, tls, ssl);
  if (plain >= 0) ::close(plain);
  SSL_free(ssl);
  ::close(tls);
}

void serve_in(SSL_CTX* ctx, int plain, std::uint16_t out_port) {
  int one = 1;
  ::setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int tls = dial_loopback(out_port);
  SSL* ssl = SSL_new(ctx);
  if (tls >= 0) {
    attach(ssl, tls);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1) relay(plain, tls, ssl);
    ::close(tls);
  }
  SSL_free(ssl);
  ::close(plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "in") != 0 && std::strcmp(argv[1], "out") != 0)) {
    std::fprintf(stderr, "usage: bench_tunnel_relay in|out DIR PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool out = std::strcmp(argv[1], "out") == 0;
  const std::string dir = argv[2];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  SSL_CTX* ctx = SSL_CTX_new(out ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kBuffer);
  if (out) {
    // No tickets: nothing but the relayed data after the handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir + "/peer_srv.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/peer_srv.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  } else {
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, (dir + "/ca.crt").c_str(), nullptr) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  std::uint16_t listen_port = 0;
  int lfd = listen_loopback(listen_port);
  if (lfd < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("relay %u\n", listen_port);
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(out ? serve_out : serve_in, ctx, fd, port).detach();
  }
}
