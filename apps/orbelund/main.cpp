// The desktop program: one window with the embedded page and a tray icon.
#include <cstdio>
#include <cstring>

#include "desktop/adapter.hpp"
#include "desktop/app.hpp"
#include "desktop/instance.hpp"
#include "desktop/linux/gtk_platform.hpp"
#include "desktop/linux/keyring.hpp"

int main(int argc, char** argv) {
  using namespace orb::desktop;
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
  AppOptions opts;
  opts.version = ORB_VERSION;
  opts.downloadUrl = ORB_DESKTOP_DOWNLOAD_URL;
  opts.makeRuntime = [] { return std::make_shared<SharedRuntime>(); };
  opts.makeStore = [] { return std::make_shared<SystemCredentials>(); };
  opts.acquireInstance = [] { return acquireDesktopInstance(); };
  return runDesktopApp(opts, [] { return std::make_unique<GtkPlatform>(); });
}
