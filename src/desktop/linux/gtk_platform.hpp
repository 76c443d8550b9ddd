// The desktop's native layer on Linux: a GTK 3 window holding a WebKitGTK
// view, an Ayatana AppIndicator tray, and the GLib main loop as UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/platform.hpp"

namespace orb::desktop {

class GtkPlatform : public Platform {
 public:
  GtkPlatform();
  ~GtkPlatform() override;

  // Process-wide settings GTK and WebKit read once (see the .cpp): called
  // by createWindow, and best called first thing in main, while the
  // process has no other thread (it changes the environment). Once only.
  static void prepareProcess();

  Error createWindow() override;
  void setTitle(const std::string& title) override;
  void setSize(int width, int height) override;
  Error bind(const std::string& name, BoundFunction fn) override;
  void setHtml(const std::string& html) override;
  void eval(const std::string& script) override;
  void dispatch(std::function<void()> fn) override;
  void run() override;
  void terminate() override;
  void destroy() override;

  void showWindow() override;
  void hideWindow() override;
  void requestWindowClose() override;
  bool windowVisible() override;
  void openExternal(const std::string& url) override;

  void trayInstall(const std::string& pngBytes, std::function<void()> desktopQuit) override;
  void trayOpen() override;
  void trayExit() override;
  void removeTray() override;

  // For tests: evaluates a script and calls `done` on the UI thread with
  // the result converted to a string (or the failure).
  void evaluate(const std::string& script, std::function<void(Result<std::string>)> done);
  // For tests: runs the main loop until `pred` holds or the timeout ends.
  bool runUntil(const std::function<bool()>& pred, int timeoutMs);
  // For tests: writes a PNG snapshot of the page's visible area.
  Error snapshot(const std::string& path);
  // Counts page loads that finished (for tests waiting on the first one).
  int pagesLoaded() const;
  // Where the tray icon image was written (empty before trayInstall).
  std::string trayIconPath() const;
  // The GtkWindow, for tests that drive it directly.
  void* nativeWindow() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> d_;
};

}  // namespace orb::desktop
