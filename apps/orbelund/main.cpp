// The desktop program: one window with the embedded page and a tray icon.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/format.hpp"
#include "desktop/adapter.hpp"
#include "desktop/app.hpp"
#include "desktop/instance.hpp"
#include "desktop/linux/gtk_platform.hpp"
#include "desktop/linux/keyring.hpp"
#include "runtime/runtime.hpp"
#include "runtime/settings.hpp"
#include "update/desktop.hpp"

int main(int argc, char** argv) {
  using namespace orb::desktop;
  namespace upd = orb::update;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Orbelund %s\n", desktopVersionLabel(ORB_VERSION).c_str());
      return 0;
    }
    // Asked for: standard output, status 0; anything else is a usage error.
    const bool asked = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    std::fprintf(asked ? stdout : stderr, "usage: %s [--version] [--help]\n", argv[0]);
    return asked ? 0 : 2;
  }
  // Before any thread starts: it sets the environment GTK reads.
  GtkPlatform::prepareProcess();
  // Every thread that allocates would get a heap of its own (up to eight
  // per core); the tunnels' few threads share two, which is a few MB less
  // for a program that mostly waits.
  ::mallopt(M_ARENA_MAX, 2);

  // Started by an update of the program that is quitting now: that one's
  // guard is waited for. The note is not passed on to later programs.
  pid_t previous = 0;
  if (const char* by = std::getenv(upd::kRelaunchedByEnv)) {
    previous = static_cast<pid_t>(std::atol(by));
    ::unsetenv(upd::kRelaunchedByEnv);
  }

  // The configuration service: built in, or the user's choice from the
  // environment or the settings file. A bad choice is reported now and
  // again at every login, never replaced by the built-in one.
  auto endpoint = orb::runtime::ResolveEndpoint();
  if (!endpoint) std::fprintf(stderr, "orbelund: configuration service: %s\n", endpoint.error().message().c_str());

  AppOptions opts;
  opts.version = ORB_VERSION;
  opts.downloadUrl = ORB_DESKTOP_DOWNLOAD_URL;
  opts.makeRuntime = [endpoint] {
    UpdateActions update;
    update.probe = [](const orb::Context& ctx) -> orb::Result<ReleaseOffer> {
      auto r = upd::ProbeDesktopUpdate(ctx, upd::DesktopUpdateSettings{.version = ORB_VERSION});
      if (r.Err) return r.Err;
      return ReleaseOffer{r.Updated ? r.Version : std::string(), r.Mandatory};
    };
    update.apply = [](const orb::Context& ctx, std::function<void(const std::string&)> progress) {
      return upd::RunDesktopUpdate(ctx, upd::DesktopUpdateSettings{.version = ORB_VERSION}, std::move(progress));
    };
    RunAction run = [endpoint](const orb::Context& ctx, std::string account, std::string password,
                               std::function<void(DesktopStatus)> status) -> orb::Error {
      if (!endpoint) return orb::errorf("配置服务设置无效：%w", endpoint.error());
      orb::runtime::RunOptions ro;
      ro.endpoint = endpoint->url;
      ro.ca_file = endpoint->ca_file;
      return orb::runtime::RunDesktop(ctx, std::move(account), std::move(password), std::move(status), ro);
    };
    return std::make_shared<SharedRuntime>(ORB_VERSION, std::move(update), std::move(run));
  };
  opts.makeStore = [] { return std::make_shared<SystemCredentials>(); };
  opts.acquireInstance = [previous] {
    return previous > 0 ? acquireDesktopInstanceAfter(previous) : acquireDesktopInstance();
  };
  opts.applyZip = [](const std::string& zip) { return upd::applyDesktopUpdate(zip); };
  opts.cleanupStale = [] { upd::cleanupStaleUpdateArtifacts(); };
  return runDesktopApp(opts, [] { return std::make_unique<GtkPlatform>(); });
}
