// The far end of the tunnel benchmarks, in a process of its own so that the
// client, the server and the service each have their own CPU time, memory
// and descriptor limit. It serves one protocol on every stream it gets:
//
//   peer -> 'R'                    the stream is up end to end
//   8-byte little-endian count N   0: hold the stream open until it ends
//   N bytes                        then the peer answers with N (8 bytes)
// or, with the top bit of the count set, the other way:
//   8-byte count N | 1 << 63       the peer sends N bytes, then waits for
//                                  the stream to end
//
// Listeners, each announced on standard output as "<name> <port>":
//   sink       plain TCP
//   yamux      yamux server sessions on TCP; every stream is served
//   tls_yamux  the same under TLS (certificate for "localhost", its CA
//              written to DIR/ca.crt)
//   tls_yamux_ossl  tls_yamux with a context that gives our TLS stream no
//              traffic secrets, so OpenSSL opens every record it receives
//              (what TLS streams did before they opened records themselves)
//   tls_raw    one TLS connection per stream with OpenSSL driving a
//              blocking socket itself, a plain thread per connection (the
//              same certificate and context): what TLS alone costs
// The process ends when its standard input closes (its parent is gone).
// ORB_PEER_THREADS sets the number of runtime threads (default 2).
//
// usage: bench_tunnel_peer DIR
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "core/stream.hpp"
#include "transport/pki.hpp"
#include "transport/tls_stream.hpp"
#include "transport/yamux/yamux.hpp"

namespace {

using namespace orb;
namespace yamux = orb::transport::yamux;

// Receive buffers, reused from transfer to transfer. A buffer of this size
// is above glibc's mmap threshold: one allocated per stream would be mapped
// and unmapped each time, and its page faults (about 4,000 a transfer with
// 64 streams) would be charged to the tunnel. A buffer is held by one stream
// at a time, as the yamux session copies into a reader's buffer directly.
class BufferPool {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  struct Lease {
    BufferPool* pool;
    std::unique_ptr<char[]> mem;
    ~Lease() {
      std::lock_guard lk(pool->mu_);
      pool->free_.push_back(std::move(mem));
    }
    asio::mutable_buffer buffer() const { return {mem.get(), kSize}; }
  };
  Lease take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return {this, std::make_unique_for_overwrite<char[]>(kSize)};
    auto m = std::move(free_.back());
    free_.pop_back();
    return {this, std::move(m)};
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& buffers() {
  static BufferPool pool;
  return pool;
}

// What the peer sends: the same pseudo-random block over and over.
const std::string& send_block() {
  static const std::string block = bench::random_bytes(256 * 1024);
  return block;
}

asio::awaitable<void> serve_stream(StreamPtr s) {
  char ready = 'R';
  auto greeted = co_await s->write(asio::buffer(&ready, 1));
  if (greeted.err) co_return s->close();
  unsigned char head[8];
  auto headed = co_await read_full(s, asio::buffer(head));
  if (headed.err) co_return s->close();
  std::uint64_t want = 0;
  for (int i = 7; i >= 0; --i) want = want << 8 | head[i];
  auto lease = buffers().take();
  const asio::mutable_buffer buf = lease.buffer();
  constexpr std::uint64_t kSend = 1ull << 63;
  if (want & kSend) {
    want &= ~kSend;
    const auto& block = send_block();
    for (std::uint64_t sent = 0; sent < want;) {
      const auto n = std::min<std::uint64_t>(block.size(), want - sent);
      auto w = co_await s->write(asio::buffer(block.data(), n));
      if (w.err) co_return s->close();
      sent += n;
    }
  } else {
    std::uint64_t got = 0;
    while (want == 0 || got < want) {
      auto r = co_await s->read_some(
          asio::buffer(buf.data(), want == 0 ? buf.size() : std::min<std::uint64_t>(buf.size(), want - got)));
      got += r.n;
      if (r.err) co_return s->close();
    }
    auto answered = co_await s->write(asio::buffer(head));
    (void)answered;
  }
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (r.err) break;
  }
  s->close();
}

asio::awaitable<void> serve_session(StreamPtr conn, const transport::TLSConfig* tls) {
  auto ex = co_await asio::this_coro::executor;
  if (tls) {
    auto t = co_await transport::tls_server(Context::background(), conn, *tls);
    if (!t) co_return conn->close();
    conn = *t;
  }
  auto session = yamux::Session::server(conn, yamux::connector_config(std::chrono::seconds(30), nullptr));
  for (;;) {
    auto s = co_await session->accept(Context::background());
    if (!s) co_return;
    spawn(ex, Context::background(), serve_stream(*s));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, bool mux, const transport::TLSConfig* tls) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept();
    if (!c) co_return;
    if (mux)
      spawn(ex, Context::background(), serve_session(*c, tls));
    else
      spawn(ex, Context::background(), serve_stream(*c));
  }
}

// ---- tls_raw: no runtime, no coroutines; OpenSSL reads and writes the
// socket through its own socket BIO.

bool raw_read_full(SSL* ssl, void* p, std::size_t n) {
  auto* q = static_cast<char*>(p);
  for (std::size_t done = 0; done < n;) {
    std::size_t k = 0;
    if (SSL_read_ex(ssl, q + done, n - done, &k) != 1) return false;
    done += k;
  }
  return true;
}

bool raw_write_full(SSL* ssl, const void* p, std::size_t n) {
  std::size_t k = 0;
  // Blocking socket and no partial writes: all or an error.
  return SSL_write_ex(ssl, p, n, &k) == 1 && k == n;
}

void serve_raw(int fd, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The best OpenSSL does on its own: read ahead into a large buffer, so
  // one read takes what the kernel holds rather than one call per record
  // header and body.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, BufferPool::kSize);
  auto lease = buffers().take();
  char* buf = static_cast<char*>(lease.buffer().data());
  unsigned char head[8];
  const char ready = 'R';
  if (SSL_accept(ssl) == 1 && raw_write_full(ssl, &ready, 1) && raw_read_full(ssl, head, 8)) {
    std::uint64_t want = 0;
    for (int i = 7; i >= 0; --i) want = want << 8 | head[i];
    constexpr std::uint64_t kSend = 1ull << 63;
    bool ok = true;
    if (want & kSend) {
      want &= ~kSend;
      const auto& block = send_block();
      for (std::uint64_t sent = 0; ok && sent < want;) {
        const auto n = std::min<std::uint64_t>(block.size(), want - sent);
        ok = raw_write_full(ssl, block.data(), n);
        sent += n;
      }
    } else {
      for (std::uint64_t got = 0; ok && (want == 0 || got < want);) {
        std::size_t k = 0;
        const auto ask = want == 0 ? BufferPool::kSize : std::min<std::uint64_t>(BufferPool::kSize, want - got);
        ok = SSL_read_ex(ssl, buf, ask, &k) == 1;
        got += k;
      }
      ok = ok && raw_write_full(ssl, head, 8);
    }
    // Held until the other end closes: its CPU time is read before that.
    for (std::size_t k = 0; ok && SSL_read_ex(ssl, buf, BufferPool::kSize, &k) == 1;) {
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// Listens on loopback and serves each connection on a thread of its own;
// returns the port (0 on failure).
std::uint16_t start_raw_listener(SSL_CTX* ctx) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  std::thread([l, ctx] {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as our TCP streams do
      std::thread(serve_raw, c, ctx).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  namespace pki = transport::pki;
  const fs::path dir = argv[1];
  auto ca = pki::generate_ca();
  auto srv = ca ? pki::issue_server(*ca, {.dns_names = {"localhost"}}) : Result<pki::Credential>(ca.error());
  if (!srv || pki::write_pem(*srv, dir / "peer_srv.crt", dir / "peer_srv.key")) {
    std::fprintf(stderr, "certificates failed\n");
    return 1;
  }
  std::ofstream(dir / "ca.crt") << ca->cert_pem;
  static auto tls = transport::NewServerTLSConfig((dir / "peer_srv.crt").string(), (dir / "peer_srv.key").string(), "");
  if (!tls) {
    std::fprintf(stderr, "TLS configuration failed\n");
    return 1;
  }
  // Two runtime threads unless the connector benchmark asks for another
  // count (tunnel_bench leaves it alone).
  const char* threads_env = std::getenv("ORB_PEER_THREADS");
  const int threads = threads_env ? std::max(1, std::atoi(threads_env)) : 2;
  Runtime rt(static_cast<unsigned>(threads));
  struct Kind {
    const char* name;
    bool mux;
    const transport::TLSConfig* tls;
  };
  std::vector<std::shared_ptr<TcpListener>> listeners;
  for (Kind k : {Kind{"sink", false, nullptr}, Kind{"yamux", true, nullptr}, Kind{"tls_yamux", true, &*tls}}) {
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    if (!l) {
      std::fprintf(stderr, "listen failed\n");
      return 1;
    }
    listeners.push_back(*l);
    spawn(rt.executor(), Context::background(), accept_loop(*l, k.mux, k.tls));
    std::printf("%s %u\n", k.name, static_cast<unsigned>((*l)->port()));
  }
  if (auto port = start_raw_listener(tls->context->native_handle())) std::printf("tls_raw %u\n", port);
  static auto tls_ossl =
      transport::NewServerTLSConfig((dir / "peer_srv.crt").string(), (dir / "peer_srv.key").string(), "");
  if (tls_ossl) {
    SSL_CTX_set_keylog_callback(tls_ossl->context->native_handle(), nullptr);
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    if (l) {
      listeners.push_back(*l);
      spawn(rt.executor(), Context::background(), accept_loop(*l, true, &*tls_ossl));
      std::printf("tls_yamux_ossl %u\n", static_cast<unsigned>((*l)->port()));
    }
  }
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
