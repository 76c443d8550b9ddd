// orbelund-configd: a local configuration service for the desktop client.
//
//   orbelund-configd --accounts FILE [--nodes DIR] [--listen HOST:PORT]...
//                    [--state-dir DIR] [--cert FILE --key FILE]
//                    [--capability-key FILE] [--path PATH] [limits...]
//   orbelund-configd hash-password [--iterations N]   (password on stdin)
//
// Without --cert/--key it keeps its own CA in the state directory (created
// on first start) and issues itself a server certificate for the listen
// hosts at every start; clients are told to trust <state>/ca.pem.
//
// It listens on the network, so every resource an outsider can make it
// spend has a limit with a default (see kUsage): connections, time per
// handshake and request, password checks per address, and the hashing queue.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/stream.hpp"
#include "transport/pki.hpp"
#include "http/server.hpp"
#include "server/capability.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using namespace orb;

namespace {

// Printed to stdout on -h/--help, and to stderr with exit status 2 on a bad argument; the defaults
// it names are the initial values set in serve().
constexpr const char* kUsage =
    "usage: orbelund-configd --accounts FILE [--nodes DIR] [--listen HOST:PORT]... [--state-dir DIR]\n"
    "                        [--cert FILE --key FILE] [--capability-key FILE] [--capability-signing-key FILE]\n"
    "                        [--path PATH] [LIMITS]\n"
    "       orbelund-configd hash-password [--iterations N]   (reads the password from standard input)\n"
    "runtime credential keys:\n"
    "  --capability-key FILE   shared HMAC key (hex) of the runtime credentials; tunnel servers need a\n"
    "                          copy (default <state>/capability.key, made on first start)\n"
    "  --capability-signing-key FILE\n"
    "                          sign the credentials with this Ed25519 key (PEM) instead; made on first\n"
    "                          start with its public key in FILE.pub for the tunnel servers\n"
    "  The key file is read again whenever it changes, so a key is rotated by renaming a new file\n"
    "  into place, without a restart. While the file is missing or holds no usable key, logins\n"
    "  are answered RIZU_CONFIG_CAPABILITY_UNAVAILABLE and the log says why.\n"
    "limits:\n"
    "  --max-connections N     connections open at once, per listener; when full, the one waiting\n"
    "                          longest for its client is closed (default 512, lowered to fit the\n"
    "                          open-file limit)\n"
    "  --max-connections-per-address N\n"
    "                          connections open at once from one client address, per listener;\n"
    "                          beyond, only that address's own waiting ones make room (default 32)\n"
    "  --handshake-timeout S   seconds for a TLS handshake (default 5)\n"
    "  --request-timeout S     seconds to wait for and read a request (default 10)\n"
    "  --login-rate R          password checks per second per client address; IPv6 per /64 (default 2)\n"
    "  --login-burst N         password checks an address may make at once (default 10)\n"
    "  --hash-workers N        threads checking passwords, per listener (default: the number of CPUs)\n"
    "  --hash-queue N          password checks that may wait for a thread, per listener; beyond it\n"
    "                          requests get HTTP 503 (default 32)\n";

// Numbers for the limit options: whole or decimal, positive, at most `max`.
std::optional<double> parse_limit(const char* v, double max, bool whole) {
  // stod must consume the whole string, so "5s" or "10 " is refused. No number or out-of-range
  // text throws into the catch. The !(d > 0) form also refuses NaN, and "inf" fails the max test.
  try {
    std::size_t used = 0;
    double d = std::stod(v, &used);
    if (used != std::strlen(v) || !(d > 0) || d > max) return std::nullopt;
    // The round trip through long long catches fractions: with whole set, 2.5 comes back as 2 and
    // is refused. d is already at most max (1e6 at most), so the cast cannot overflow.
    if (whole && d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns exit status 1, so callers can write return fail(...).
int fail(const std::string& msg) {
  std::fprintf(stderr, "orbelund-configd: %s\n", msg.c_str());
  return 1;
}

// True only for an IPv4 or IPv6 literal; prepare_tls uses it to sort each listen host into the
// certificate's IP or DNS list.
bool is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// XDG_STATE_HOME is used when set and non-empty, then HOME/.local/state; with neither, a directory
// relative to the working directory.
fs::path default_state_dir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return fs::path(x) / "orbelund-configd";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/state/orbelund-configd";
  return fs::path("orbelund-configd-state");
}

// main shifts argv, so argv[0] here is "hash-password". HashPassword checks the count's range and
// its error goes through fail; an unknown argument, or --iterations given last, prints the usage
// and returns 2.
int hash_password(int argc, char** argv) {
  int iterations = configd::kDefaultIterations;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--iterations" && i + 1 < argc) {
      try {
        iterations = std::stoi(argv[++i]);
      } catch (...) {
        return fail("--iterations needs a number");
      }
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The prompt goes to stderr and only for a terminal, so stdout carries just the hash. Only one
  // line is read, a trailing CR from CRLF input is dropped, and an empty line makes HashPassword
  // fail.
  if (isatty(STDIN_FILENO)) std::fputs("password: ", stderr);
  std::string pw;
  std::getline(std::cin, pw);
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  auto h = configd::HashPassword(pw, iterations);
  if (!h) return fail(h.error().message());
  std::printf("%s\n", h->c_str());
  return 0;
}

struct Tls {
  std::string cert_file, key_file, ca_file;
};

Result<Tls> prepare_tls(const fs::path& state, const std::vector<std::string>& hosts) {
  Tls tls{(state / "server.pem").string(), (state / "server-key.pem").string(), (state / "ca.pem").string()};
  auto ca_key = state / "ca-key.pem";
  transport::pki::Credential ca;
  std::error_code ec;
  // A failed existence check returns false, so it is handled as a missing CA and a new one is
  // generated.
  if (fs::exists(tls.ca_file, ec)) {
    auto loaded = transport::pki::load_pem(tls.ca_file, ca_key);
    if (!loaded) return errorf("CA in %s: %v", state.string(), loaded.error());
    ca = std::move(*loaded);
  } else {
    auto made = transport::pki::generate_ca();
    if (!made) return made.error();
    if (auto e = transport::pki::write_pem(*made, tls.ca_file, ca_key)) return e;
    ca = std::move(*made);
  }
  transport::pki::ServerOptions so;
  so.dns_names = {"localhost"};
  so.ip_addresses = {"127.0.0.1", "::1"};
  for (const auto& h : hosts) {
    auto& list = is_ip(h) ? so.ip_addresses : so.dns_names;
    if (std::find(list.begin(), list.end(), h) == list.end() && !h.empty() && h != "0.0.0.0" && h != "::")
      list.push_back(h);
  }
  auto server = transport::pki::issue_server(ca, so);
  if (!server) return server.error();
  if (auto e = transport::pki::write_pem(*server, tls.cert_file, tls.key_file)) return e;
  return tls;
}

// Parses the options, fills defaults, sizes the connection limit, loads or creates the credential
// key and builds the Service and TLS files. It then starts one HttpServer per listen address and
// blocks until SIGINT or SIGTERM.
int serve(int argc, char** argv) {
  configd::ServiceOptions opts;
  std::vector<std::string> listens;
  fs::path state;
  std::string cert, key;
  std::optional<std::size_t> max_connections;
  std::size_t max_per_address = 32;
  double handshake_timeout = 5, request_timeout = 10;
  unsigned hash_workers = std::max(1u, std::thread::hardware_concurrency());
  std::size_t hash_queue = 32;
  // Each numeric option names its upper bound, whether it must be whole, and a setter writing into
  // the locals or opts captured by reference.
  struct Limit {
    const char* name;
    double max;
    bool whole;
    std::function<void(double)> set;
  } limits[] = {
      {"--max-connections", 1e6, true, [&](double d) { max_connections = static_cast<std::size_t>(d); }},
      {"--max-connections-per-address", 1e6, true,
       [&](double d) { max_per_address = static_cast<std::size_t>(d); }},
      {"--handshake-timeout", 3600, false, [&](double d) { handshake_timeout = d; }},
      {"--request-timeout", 3600, false, [&](double d) { request_timeout = d; }},
      {"--login-rate", 1e6, false, [&](double d) { opts.login_rate = d; }},
      {"--login-burst", 1e6, true, [&](double d) { opts.login_burst = static_cast<int>(d); }},
      {"--hash-workers", 256, true, [&](double d) { hash_workers = static_cast<unsigned>(d); }},
      {"--hash-queue", 1e6, true, [&](double d) { hash_queue = static_cast<std::size_t>(d); }},
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i so the value is not read again as an option; null when the option comes last.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const Limit* limit = nullptr;
    for (const auto& l : limits) limit = a == l.name ? &l : limit;
    // Every recognised option takes a value; anything else, a stray positional included, prints
    // the usage and returns 2.
    if (a != "--accounts" && a != "--nodes" && a != "--listen" && a != "--state-dir" && a != "--cert" &&
        a != "--key" && a != "--capability-key" && a != "--capability-signing-key" && a != "--path" && !limit) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (!(v = next())) return fail(a + " needs a value");
    if (limit) {
      auto d = parse_limit(v, limit->max, limit->whole);
      if (!d)
        return fail(format("%s needs a %snumber above 0 and at most %d", a, limit->whole ? "whole " : "",
                           static_cast<long long>(limit->max)));
      limit->set(*d);
    } else if (a == "--accounts") opts.accounts_file = v;
    else if (a == "--nodes") opts.nodes_dir = v;
    else if (a == "--listen") listens.emplace_back(v);
    else if (a == "--state-dir") state = v;
    else if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
    else if (a == "--capability-key") opts.capability_key = v;
    else if (a == "--capability-signing-key") opts.capability_signing_key = v;
    else if (a == "--path") opts.path = v;
  }
  if (opts.accounts_file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (cert.empty() != key.empty()) return fail("--cert and --key go together");
  if (listens.empty()) listens.emplace_back("127.0.0.1:8443");
  if (state.empty()) state = default_state_dir();
  // The state directory is resolved just above, so the default key lands inside it.
  if (opts.capability_key.empty()) opts.capability_key = state / "capability.key";
  // opts.path keeps its ServiceOptions value unless --path is given; an empty path is refused too.
  if (opts.path.empty() || opts.path.front() != '/') return fail("--path must start with /");

  std::vector<std::pair<std::string, std::uint16_t>> addrs;
  std::vector<std::string> hosts;
  for (const auto& l : listens) {
    auto hp = split_host_port(l);
    if (!hp) return fail(format("--listen %s: %v", l, hp.error()));
    addrs.push_back(*hp);
    hosts.push_back(hp->first);
  }
  // Created, or checked as not writable by group and others, before any key or CA file is written
  // into it.
  if (auto e = configd::PreparePrivateDir(state)) return fail(format("state directory: %v", e));

  // Each connection holds a descriptor, and the service needs a few more
  // for its own files; unless told otherwise, stay below the limit.
  std::size_t conn_cap = 512;
  if (max_connections) {
    conn_cap = *max_connections;
  } else if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // 64 descriptors are kept back and the rest is split between listeners. A soft limit of 1024
    // with two listeners gives (1024-64)/2 = 480 each; at or below 64 + 16 per listener, each gets
    // 16. An explicit --max-connections skips this.
    std::size_t room = rl.rlim_cur > 64 + 16 * addrs.size() ? (rl.rlim_cur - 64) / addrs.size() : 16;
    conn_cap = std::min(conn_cap, room);
  }

  if (!opts.capability_signing_key.empty()) {
    // create is set so a missing key is made now. The loaded value is dropped, since the Service
    // reads the file again through credential_key.
    if (auto k = server::LoadSigningKey(opts.capability_signing_key, true); !k) return fail(k.error().message());
    std::printf("orbelund-configd: tunnel servers check credentials with %s.pub\n",
                opts.capability_signing_key.c_str());
  } else if (auto k = configd::LoadCapabilityKey(opts.capability_key, true); !k) {
    return fail(k.error().message());
  }
  // Reads and parses the accounts file, so a bad file stops the start.
  auto svc = configd::Service::create(opts);
  if (!svc) return fail(svc.error().message());

  std::string ca_note;
  if (cert.empty()) {
    auto tls = prepare_tls(state, hosts);
    if (!tls) return fail(format("TLS setup: %v", tls.error()));
    cert = tls->cert_file;
    key = tls->key_file;
    ca_note = tls->ca_file;
  }

  // A vanished reader of our output must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::unique_ptr<http::HttpServer>> servers;
  // Every listener shares one Service, so delays, token buckets and in-flight counts per address
  // hold across all listeners.
  auto service = *svc;
  for (const auto& [host, port] : addrs) {
    http::ServerConfig sc;
    sc.host = host;
    sc.port = port;
    sc.cert_file = cert;
    sc.key_file = key;
    sc.max_request_body = 64 * 1024;
    sc.max_connections = conn_cap;
    sc.max_connections_per_address = max_per_address;
    // Fractional seconds are kept: 2.5 becomes 2500 ms.
    sc.handshake_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(handshake_timeout * 1000));
    sc.idle_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(request_timeout * 1000));
    // The hashing pool and its queue are sized per listener; beyond the queue, clients get
    // busy_response.
    sc.worker_threads = hash_workers;
    sc.max_queued_work = hash_queue;
    sc.busy_response = service->busy_response();
    auto s = http::HttpServer::start(sc, [service](const http::ServerRequest& r) { return service->handle(r); });
    if (!s) return fail(format("listen on %s: %v", join_host_port(host, port), s.error()));
    std::printf("orbelund-configd: serving %s\n", (*s)->url(opts.path).c_str());
    servers.push_back(std::move(*s));
  }
  // Printed once every listener is up, so clients know which CA to trust.
  if (!ca_note.empty()) std::printf("orbelund-configd: CA certificate %s\n", ca_note.c_str());
  std::fflush(stdout);

  int sig = 0;
  // Only SIGINT and SIGTERM are waited for; each server is then stopped in turn and the exit
  // status is 0.
  sigwait(&set, &sig);
  for (auto& s : servers) s->stop();
  return 0;
}

}  // namespace

// "hash-password" and an explicit "serve" are shifted off, so the callee's argv[0] is the
// subcommand. Any other first argument is parsed as a serve option, and the program name is
// skipped.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "hash-password") return hash_password(argc - 1, argv + 1);
  if (argc >= 2 && std::string(argv[1]) == "serve") return serve(argc - 1, argv + 1);
  return serve(argc, argv);
}
