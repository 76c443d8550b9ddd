// orbelund-serverd: the tunnel server Orbelund clients log in to.
//
//   orbelund-serverd --config FILE [--threads N]
//
// Settings are documented in docs/serverd.md (sample:
// examples/serverd/serverd.toml). On first start it makes what the settings
// leave out in the state directory: a random auth token (printed once) and
// a CA with a server certificate (clients trust <state>/ca.crt).
// SIGINT or SIGTERM stops it: listeners close, sessions end, then it exits.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/async.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "server/secrets.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"

using namespace orb;

namespace {

constexpr const char* kUsage =
    "usage: orbelund-serverd --config FILE [--threads N]\n"
    "  --config FILE   the settings file (TOML; see docs/serverd.md)\n"
    "  --threads N     network threads, 1 to 64 (default 2; see docs/serverd.md)\n"
    "  -h, --help      this text\n";

// Two threads by default: a server carries many clients, and under load
// one thread gets at most one CPU. One thread costs less CPU per byte (a
// tunnelled connection's stages hand their data to each other as queued
// calls instead of cross-CPU wake-ups) and suits a small machine.
constexpr unsigned kDefaultThreads = 2;
constexpr unsigned kMaxThreads = 64;

int fail(const std::string& what) {
  std::fprintf(stderr, "orbelund-serverd: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  unsigned threads = kDefaultThreads;
  auto parse_threads = [&](const std::string& v) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1 || n > kMaxThreads) return false;
    threads = static_cast<unsigned>(n);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      config = a.substr(9);
    } else if ((a == "--threads" && i + 1 < argc && parse_threads(argv[++i])) ||
               (a.rfind("--threads=", 0) == 0 && parse_threads(a.substr(10)))) {
      continue;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (config.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto settings = server::LoadSettings(config);
  if (!settings) return fail(settings.error().message());
  log::Options lo;
  lo.level = settings->log.level;
  lo.output = settings->log.to;
  lo.max_days = settings->log.maxDays;
  lo.disable_color = settings->log.disableColor;
  if (auto e = log::init(lo)) return fail(format("log: %v", e));

  auto secrets = server::PrepareSecrets(*settings);
  if (!secrets) return fail(secrets.error().message());
  if (secrets->new_token) {
    // Shown once, here, on the operator's terminal; never in the log.
    std::printf("orbelund-serverd: generated a new auth token (kept in the state directory): %s\n",
                secrets->new_token->c_str());
  }
  if (!secrets->ca_file.empty()) std::printf("orbelund-serverd: clients trust the CA certificate %s\n",
                                             secrets->ca_file.c_str());

  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Runtime rt(threads);
  server::ServerOptions opts;
  opts.settings = *settings;
  opts.token = secrets->token;
  opts.tls = secrets->tls;
  opts.quic = secrets->quic;
  opts.credential = secrets->credential;
  auto srv = server::Server::Start(rt.executor(), std::move(opts));
  if (!srv) return fail(srv.error().message());
  std::printf("orbelund-serverd: listening on port %u\n", static_cast<unsigned>((*srv)->port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  log::infof("stopping on signal %d", sig);
  (*srv)->CloseBlocking();
  rt.stop();
  return 0;
}
