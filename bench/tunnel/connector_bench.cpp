// The connector's transport stack with the two ends in separate processes:
// this process dials like the connector (TCP, TLS, a yamux client session
// with the connector's settings) and sends; bench_tunnel_peer serves the
// yamux server side and counts (peer.cpp). Baseline: one plain TCP
// connection to the same peer, in the same rounds.
//
// BM_Connector runs rounds of five transfers of 256 MiB each, in rotating
// order: tcp (one connection), yamux_1 and yamux_64 (one stream, or 64
// streams at once over one session, on plain TCP), tls_yamux_1 and
// tls_yamux_64 (the same under TLS, the connector's default). Counters are
// medians over the rounds: MB/s of each, each one's rate over tcp's
// ("*_vs_tcp"), and 64 streams over one ("*64_vs_1", with its lowest round
// as "*64_vs_1_min", which shows how steady it is). "*_cpu_vs_tcp" is the
// same as "*_vs_tcp" for bytes per CPU second of both processes together:
// on a loaded machine the rates measure the share of the CPU the two
// processes got as much as the code, the CPU cost does not. "*_cpus" is how
// many CPUs both processes kept busy on average: a transfer that leaves one
// idle waits somewhere (on a 2-CPU machine a rate ratio above the CPU ratio
// needs more of them busy than tcp keeps). "load1" is the
// 1-minute load average at the end.
//
// tls_raw, only when asked for (--variants), is the ceiling for TLS on this
// machine: one TLS connection with OpenSSL driving both sockets itself
// (blocking I/O, the benchmark's thread on this side and a plain thread on
// the peer's, the same contexts and suites as ours, 64 KiB writes, reads
// ahead into 256 KiB). tls_yamux_1 over tls_raw is what our stack adds.
// tls_yamux_1_ossl, also only when asked for, is tls_yamux_1 with both ends
// leaving every record to OpenSSL to seal and open (their contexts give our
// TLS streams no traffic secrets);
// "tls_yamux_1_vs_ossl" and "tls_yamux_1_cpu_vs_ossl" set the two apart.
// "*_vs_tls_raw" and "*_cpu_vs_tls_raw" set the TLS variants against
// tls_raw when it runs.
//
// Own options, before Google Benchmark's: --variants=tcp,tls_yamux_1 runs
// only those (ratios need tcp among them), --mib=N moves N MiB per transfer
// (default 256), --rounds=N (default 5), --threads=N runs this process's
// runtime and the peer's on N threads (default 2, as the desktop session's;
// 1 keeps every stage of a transfer on one thread of each process). Short
// transfers under TLS take a
// fraction of a second: raise --mib or --rounds for steadier figures. The
// environment variable ORB_BENCH_PEER names another peer program (to set
// two builds against each other).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string_view>

#include "bench_process.hpp"
#include "core/stream.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_stream.hpp"
#include "transport/yamux/yamux.hpp"

namespace {

using namespace orb;
using namespace orb::bench;
namespace yamux = orb::transport::yamux;

struct Options {
  std::uint64_t total = 256ull << 20;
  int rounds = 5;
  int threads = 2;  // of this process's runtime and the peer's
  std::vector<std::string> only;  // empty: every variant
};
Options g_opts;

struct Variant {
  const char* name;
  bool mux, tls;
  int streams;
  bool raw = false;  // OpenSSL on a blocking socket, no runtime
  bool by_default = true;
  const char* listener = nullptr;  // a peer listener announced after the first three
};
constexpr Variant kVariants[] = {{"tcp", false, false, 1},
                                 {"yamux_1", true, false, 1},
                                 {"yamux_64", true, false, 64},
                                 {"tls_yamux_1", true, true, 1},
                                 {"tls_yamux_64", true, true, 64},
                                 {"tls_raw", false, true, 1, true, false, "tls_raw"},
                                 {"tls_yamux_1_ossl", true, true, 1, false, false, "tls_yamux_ossl"}};

// The peer protocol's timed part on one ready stream: header, bytes, count.
asio::awaitable<void> pump(StreamPtr s, std::uint64_t total, const std::string* chunk, std::atomic<int>* failures) {
  unsigned char head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(total >> (8 * i));
  // Each result is named before use: reading a member straight off an
  // awaited temporary is one of the shapes g++ 12 miscompiles.
  auto headed = co_await s->write(asio::buffer(head));
  bool ok = !headed.err;
  for (std::uint64_t done = 0; ok && done < total;) {
    auto n = std::min<std::uint64_t>(chunk->size(), total - done);
    auto w = co_await s->write(asio::buffer(chunk->data(), n));
    ok = !w.err;
    done += n;
  }
  unsigned char back[8];
  if (ok) {
    auto r = co_await read_full(s, asio::buffer(back));
    ok = !r.err && std::memcmp(back, head, 8) == 0;
  }
  if (!ok) ++*failures;
}

// Untimed: the connections, handshakes and streams, each stream past the
// peer's ready byte.
asio::awaitable<Error> open_streams(Variant v, std::uint16_t port, transport::TLSConfig tls,
                                    std::shared_ptr<yamux::Session>* session, std::vector<StreamPtr>* streams) {
  auto ctx = Context::background().with_timeout(std::chrono::seconds(60));
  auto& out = *streams;
  if (!v.mux) {
    for (int i = 0; i < v.streams; ++i) {
      auto c = co_await dial_tcp(ctx, "127.0.0.1", port);
      if (!c) co_return c.error();
      out.push_back(*c);
    }
  } else {
    auto c = co_await dial_tcp(ctx, "127.0.0.1", port);
    if (!c) co_return c.error();
    StreamPtr conn = *c;
    if (v.tls) {
      auto t = co_await transport::tls_client(ctx, conn, tls);
      if (!t) co_return t.error();
      conn = *t;
    }
    *session = yamux::Session::client(conn, yamux::connector_config(std::chrono::seconds(30), nullptr));
    for (int i = 0; i < v.streams; ++i) {
      auto s = co_await (*session)->open_stream(ctx);
      if (!s) co_return s.error();
      out.push_back(*s);
    }
  }
  for (auto& s : out) {
    char r = 0;
    auto got = co_await read_full(s, asio::buffer(&r, 1));
    if (got.err) co_return got.err;
  }
  co_return Error{};
}

struct Rate {
  double bps = 0;      // bytes per second
  double per_cpu = 0;  // bytes per CPU second of both processes
};

// tls_raw's setup: a blocking connection, TLS as our client sets it up
// (context, suites, server name), past the peer's ready byte. Null on failure.
SSL* raw_connect(std::uint16_t port, const transport::TLSConfig& tls, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (*fd < 0 || ::connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(tls.context->native_handle());
  SSL_set_connect_state(ssl);
  SSL_set_ciphersuites(ssl, transport::kClientCipherSuites);
  SSL_set_fd(ssl, *fd);
  SSL_set_read_ahead(ssl, 1);
  char r = 0;
  std::size_t k = 0;
  if (tls.Apply(ssl) || SSL_connect(ssl) != 1 || SSL_read_ex(ssl, &r, 1, &k) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// tls_raw: the same transfer as pump's, on this thread.
Rate transfer_raw(const Peer& peer, std::uint16_t port, const transport::TLSConfig& tls, const std::string& chunk) {
  int fd = -1;
  SSL* ssl = raw_connect(port, tls, &fd);
  if (!ssl) {
    std::fprintf(stderr, "tls_raw: setting up failed\n");
    if (fd >= 0) ::close(fd);
    return {};
  }
  const std::uint64_t total = g_opts.total;
  unsigned char head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(total >> (8 * i));
  const double cpu0 = thread_cpu_seconds_of(0) + thread_cpu_seconds_of(peer.proc->pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t k = 0;
  bool ok = SSL_write_ex(ssl, head, 8, &k) == 1;
  for (std::uint64_t done = 0; ok && done < total;) {
    const auto n = std::min<std::uint64_t>(chunk.size(), total - done);
    ok = SSL_write_ex(ssl, chunk.data(), n, &k) == 1 && k == n;
    done += n;
  }
  unsigned char back[8];
  for (std::size_t got = 0; ok && got < 8; got += k) ok = SSL_read_ex(ssl, back + got, 8 - got, &k) == 1;
  ok = ok && std::memcmp(back, head, 8) == 0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds_of(0) + thread_cpu_seconds_of(peer.proc->pid()) - cpu0;
  SSL_free(ssl);
  ::close(fd);
  if (!ok) return {};
  const auto bytes = static_cast<double>(total);
  return {bytes / secs, bytes / std::max(cpu, 1e-3)};
}

// One transfer; zero rates on failure.
Rate transfer(Runtime& rt, const Peer& peer, const std::map<std::string, std::uint16_t>& listeners,
              const transport::TLSConfig& tls, Variant v, const std::string& chunk) {
  const std::uint16_t port = v.listener ? listeners.at(v.listener)
                             : !v.mux   ? peer.sink
                             : v.tls    ? peer.tls_yamux
                                        : peer.yamux;
  if (v.raw) return transfer_raw(peer, port, tls, chunk);
  std::shared_ptr<yamux::Session> session;
  std::vector<StreamPtr> streams;
  auto setup = spawn_result(rt.executor(), Context::background(), open_streams(v, port, tls, &session, &streams));
  setup.wait_blocking();
  if (setup.error()) {
    std::fprintf(stderr, "%s: setting up failed: %s\n", v.name, setup.error().message().c_str());
    return {};
  }
  std::atomic<int> failures{0};
  const double cpu0 = thread_cpu_seconds_of(0) + thread_cpu_seconds_of(peer.proc->pid());
  const auto t0 = std::chrono::steady_clock::now();
  TaskGroup g;
  for (auto& s : streams)
    g.add(spawn(rt.executor(), Context::background(), pump(s, g_opts.total / streams.size(), &chunk, &failures)));
  g.wait_blocking();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = thread_cpu_seconds_of(0) + thread_cpu_seconds_of(peer.proc->pid()) - cpu0;
  for (auto& s : streams) s->close();
  if (session) session->close();
  if (failures) return {};
  const auto total = static_cast<double>(g_opts.total);
  return {total / secs, total / std::max(cpu, 1e-3)};
}

void BM_Connector(benchmark::State& st) {
  const auto dir = fs::temp_directory_path() / ("connector_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("ORB_PEER_THREADS", std::to_string(g_opts.threads).c_str(), 1);
  auto peer = Peer::start(program("ORB_BENCH_PEER", ORB_BENCH_PEER), dir);
  auto tls = transport::NewClientTLSConfig("", "", (dir / "ca.crt").string(), "localhost");
  auto tls_ossl = transport::NewClientTLSConfig("", "", (dir / "ca.crt").string(), "localhost");
  if (tls_ossl) SSL_CTX_set_keylog_callback(tls_ossl->context->native_handle(), nullptr);
  if (!peer.ok() || !tls || !tls_ossl) {
    st.SkipWithError("peer did not start");
    return;
  }
  Runtime rt(g_opts.threads);
  const auto chunk = random_bytes(64 * 1024);
  std::vector<Variant> variants;
  for (const auto& v : kVariants)
    if (g_opts.only.empty() ? v.by_default
                            : std::find(g_opts.only.begin(), g_opts.only.end(), v.name) != g_opts.only.end())
      variants.push_back(v);
  if (variants.empty()) {
    st.SkipWithError("no variant selected");
    return;
  }
  // A peer built before a listener existed does not announce it (its other
  // lines are all out by now, so a short wait settles it).
  std::map<std::string, std::uint16_t> listeners;
  for (const auto& v : variants) {
    if (!v.listener) continue;
    auto p = peer.proc->wait_line(std::string(v.listener) + " ", std::chrono::seconds(2));
    if (!p) {
      st.SkipWithError((std::string("the peer does not serve ") + v.listener).c_str());
      return;
    }
    listeners[v.listener] = static_cast<std::uint16_t>(std::stoi(*p));
  }
  std::map<std::string, std::vector<double>> rate, vs_tcp, cpu_vs_tcp, cpus;
  std::map<std::string, std::vector<double>> many_vs_1;  // "yamux", "tls_yamux"
  const auto n = variants.size();
  for (auto _ : st) {
    for (int r = 0; r < g_opts.rounds; ++r) {
      std::map<std::string, Rate> got;
      for (std::size_t k = 0; k < n; ++k) {
        const auto& v = variants[(r + k) % n];
        const bool ossl = std::string_view(v.name).ends_with("_ossl");
        got[v.name] = transfer(rt, peer, listeners, ossl ? *tls_ossl : *tls, v, chunk);
        if (got[v.name].bps <= 0) {
          st.SkipWithError((std::string(v.name) + ": transfer failed").c_str());
          return;
        }
      }
      for (auto& [name, r] : got) {
        rate[name].push_back(r.bps / 1e6);
        cpus[name].push_back(r.bps / r.per_cpu);
        if (name == "tls_yamux_1" && got.contains("tls_yamux_1_ossl")) {
          vs_tcp["tls_yamux_1_vs_ossl"].push_back(r.bps / got["tls_yamux_1_ossl"].bps);
          cpu_vs_tcp["tls_yamux_1_cpu_vs_ossl"].push_back(r.per_cpu / got["tls_yamux_1_ossl"].per_cpu);
        }
        if (name.starts_with("tls_yamux") && got.contains("tls_raw")) {
          vs_tcp[name + "_vs_tls_raw"].push_back(r.bps / got["tls_raw"].bps);
          cpu_vs_tcp[name + "_cpu_vs_tls_raw"].push_back(r.per_cpu / got["tls_raw"].per_cpu);
        }
        if (name == "tcp" || !got.contains("tcp")) continue;
        vs_tcp[name + "_vs_tcp"].push_back(r.bps / got["tcp"].bps);
        cpu_vs_tcp[name + "_cpu_vs_tcp"].push_back(r.per_cpu / got["tcp"].per_cpu);
      }
      for (std::string kind : {"yamux", "tls_yamux"})
        if (got.contains(kind + "_64") && got.contains(kind + "_1"))
          many_vs_1[kind].push_back(got[kind + "_64"].bps / got[kind + "_1"].bps);
    }
  }
  for (auto& [name, v] : rate) st.counters[name + "_MBps"] = median(v);
  for (auto& [name, v] : vs_tcp) st.counters[name] = median(v);
  for (auto& [name, v] : cpu_vs_tcp) st.counters[name] = median(v);
  for (auto& [name, v] : cpus) st.counters[name + "_cpus"] = median(v);
  for (auto& [kind, v] : many_vs_1) {
    st.counters[kind + "_64_vs_1"] = median(v);
    st.counters[kind + "_64_vs_1_min"] = *std::min_element(v.begin(), v.end());
  }
  st.counters["load1"] = load_average_1min();
  peer.proc.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Connector)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Takes this program's own options out of argv (see the top).
bool parse_options(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (a.substr(0, flag.size()) != flag) return std::nullopt;
      return a.substr(flag.size());
    };
    if (auto v = value("--variants=")) {
      for (std::size_t p = 0; p <= v->size();) {
        auto e = std::min(v->find(',', p), v->size());
        if (e > p) g_opts.only.emplace_back(v->substr(p, e - p));
        p = e + 1;
      }
    } else if (auto v = value("--mib=")) {
      g_opts.total = std::strtoull(std::string(*v).c_str(), nullptr, 10) << 20;
      if (g_opts.total == 0) return false;
    } else if (auto v = value("--threads=")) {
      g_opts.threads = std::atoi(std::string(*v).c_str());
      if (g_opts.threads <= 0) return false;
    } else if (auto v = value("--rounds=")) {
      g_opts.rounds = std::atoi(std::string(*v).c_str());
      if (g_opts.rounds <= 0) return false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return true;
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!parse_options(&argc, argv)) {
    std::fprintf(stderr, "usage: %s [--variants=a,b] [--mib=N] [--rounds=N] [--threads=N] [benchmark options]\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
