// `orbelund-tool run FILE`: runs one tunnel service in the foreground from a
// local configuration file (TOML, YAML or JSON), with the same loading
// steps, service and proxy manager the desktop uses.
//
// - Logs through the process log (the file's `log` settings).
// - Prints one line to standard output whenever a proxy's phase changes:
//   "proxy NAME: OLD -> NEW", then ", remote ADDR" in "running" or ": ERROR"
//   when the phase carries an error ("-" stands for a proxy not seen yet).
//   Visitors the same way: "visitor NAME: OLD -> NEW", then ", listen ADDR"
//   in "running" or ": ERROR" in "start error"; a visitor restarted in
//   place (its record changed) prints "running -> running".
// - SIGHUP reloads the file: the proxy and visitor lists go to the running
//   service (only what changed is touched); a file that fails to load or
//   validate is reported and the running lists stay. Server settings are
//   read once, at start.
// - SIGINT and SIGTERM stop the service gracefully; the exit status is 0.
//   A first login that fails with loginFailExit on ends it with status 1.
//
// The signals are blocked in every thread and taken by the main thread with
// sigtimedwait, which also paces the status polling.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "client/service.hpp"
#include "command.hpp"
#include "config/pipeline.hpp"
#include "core/async.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/file.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orbelund-tool run [--threads N] FILE\n"
    "    runs one tunnel service from a configuration file in the foreground;\n"
    "    prints proxy and visitor phase changes, reloads them on SIGHUP and stops\n"
    "    on SIGINT or SIGTERM\n"
    "  --threads N   network threads, 1 to 64 (default 2)\n";

// Two network threads by default, so one busy tunnel cannot hold up the
// others on a loaded machine. One thread costs less CPU per byte (a
// connection's stages hand their data to each other as queued calls instead
// of cross-CPU wake-ups) and suits a small machine with one busy tunnel.
constexpr unsigned kDefaultThreads = 2;
constexpr unsigned kMaxThreads = 64;

// The pause between closing the proxies and closing the connection at stop,
// as the desktop does.
constexpr auto kStopPause = std::chrono::milliseconds(500);
constexpr long kPollMillis = 300;

orb::Result<orb::config::ClientConfig> load(const char* path) {
  auto text = orb::read_file(path);
  if (!text) return text.error();
  auto cfg = orb::config::ParseClientContent(*text);
  if (!cfg) return cfg.error();
  auto [warning, err] = orb::config::ValidateClient(&*cfg);
  if (warning) orb::log::warnf("%v", warning);
  if (err) return err;
  return cfg;
}

orb::Error init_log(const orb::config::LogConfig& lc) {
  orb::log::Options o;
  if (!lc.to.empty()) o.output = lc.to;
  if (!lc.level.empty()) {
    auto l = orb::log::parse_level(lc.level);
    if (!l) return l.error();
    o.level = *l;
  }
  if (lc.maxDays > 0) o.max_days = static_cast<int>(lc.maxDays);
  o.disable_color = lc.disablePrintColor;
  return orb::log::init(o);
}

// Prints the phase changes since the last call.
class PhasePrinter {
 public:
  void update(const std::vector<orb::proxy::WorkingStatus>& now, const std::vector<orb::visitor::VisitorStatus>& vs) {
    update_proxies(now);
    update_visitors(vs);
    std::fflush(stdout);
  }

 private:
  void update_visitors(const std::vector<orb::visitor::VisitorStatus>& now) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> seen;
    for (const auto& st : now) {
      seen[st.Name] = {st.Phase, st.Starts};
      auto it = visitors_.find(st.Name);
      std::string old = it == visitors_.end() ? "-" : it->second.first;
      if (it != visitors_.end() && it->second == seen[st.Name]) continue;
      std::string line = orb::format("visitor %s: %s -> %s", st.Name, old, st.Phase);
      if (!st.BindAddr.empty() && st.Phase == orb::visitor::kVisitorRunning) line += ", listen " + st.BindAddr;
      if (!st.Err.empty() && st.Phase == orb::visitor::kVisitorStartErr) line += ": " + st.Err;
      std::printf("%s\n", line.c_str());
    }
    for (const auto& [name, phase] : visitors_) {
      if (!seen.count(name)) std::printf("visitor %s: %s -> removed\n", name.c_str(), phase.first.c_str());
    }
    visitors_ = std::move(seen);
  }

  void update_proxies(const std::vector<orb::proxy::WorkingStatus>& now) {
    std::map<std::string, std::string> seen;
    for (const auto& st : now) {
      seen[st.Name] = st.Phase;
      auto it = phases_.find(st.Name);
      std::string old = it == phases_.end() ? "-" : it->second;
      if (old == st.Phase) continue;
      std::string line = orb::format("proxy %s: %s -> %s", st.Name, old, st.Phase);
      if (!st.RemoteAddr.empty() && st.Phase == orb::proxy::kPhaseRunning) line += ", remote " + st.RemoteAddr;
      if (!st.Err.empty() && st.Phase != orb::proxy::kPhaseRunning) line += ": " + st.Err;
      std::printf("%s\n", line.c_str());
    }
    for (const auto& [name, phase] : phases_) {
      if (!seen.count(name)) std::printf("proxy %s: %s -> removed\n", name.c_str(), phase.c_str());
    }
    phases_ = std::move(seen);
  }

  std::map<std::string, std::string> phases_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> visitors_;
};

int run_run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  unsigned threads = kDefaultThreads;
  if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
    char* end = nullptr;
    unsigned long n = std::strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || n < 1 || n > kMaxThreads) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    threads = static_cast<unsigned>(n);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = argv[1];

  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigtimedwait below ever takes these signals.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto cfg = load(path);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 1;
  }
  if (auto e = init_log(cfg->common.log)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }

  orb::Runtime rt(threads);
  orb::client::ServiceOptions opts;
  opts.common = cfg->common;
  opts.proxyCfgs = cfg->proxies;
  opts.visitorCfgs = cfg->visitors;
  opts.executor = rt.executor();
  auto svc = orb::client::Service::NewService(std::move(opts));
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  auto service = *svc;
  auto task = orb::spawn_result(rt.executor(), orb::Context::background(), service->Run(orb::Context::background()));

  PhasePrinter printer;
  bool stopping = false;
  while (!task.done()) {
    timespec ts{0, kPollMillis * 1000 * 1000};
    int sig = sigtimedwait(&sigs, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      if (!stopping) orb::log::infof("stopping on signal %d", sig);
      stopping = true;
      service->GracefulClose(kStopPause);
    } else if (sig == SIGHUP && !stopping) {
      auto next = load(path);
      if (!next) {
        orb::log::errorf("reload %s failed, keeping the running proxies: %v", path, next.error());
        std::fprintf(stderr, "reload %s: %s\n", path, next.error().message().c_str());
      } else {
        orb::log::infof("reloaded %s", path);
        service->UpdateAllConfigurer(next->proxies, next->visitors);
      }
    }
    // While stopping, the session is taken down on purpose: no more lines.
    if (!stopping) printer.update(service->GetAllProxyStatus(), service->GetAllVisitorStatus());
  }
  task.wait_blocking();
  rt.stop();
  // Nothing here cancels Run's context: a cancellation is a stop asked for
  // through the service itself (its admin API), a normal end.
  if (auto e = task.error(); e && !stopping && !orb::is(e, orb::errs::canceled())) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

ORB_TOOL_COMMAND("run", "run one tunnel service from a configuration file in the foreground", run_run);
