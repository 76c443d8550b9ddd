// The native layer the desktop entry needs: one web-view window, its bound
// functions, the UI thread's queue and event loop, and the tray. Everything
// except dispatch() runs on the UI thread.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace orb::desktop {

class Platform {
 public:
  virtual ~Platform() = default;

  // Creates the web view (developer tools off, no parent window). Fails
  // when no native window can be had.
  virtual Error createWindow() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setSize(int width, int height) = 0;
  // `fn` gets the call's arguments as a JSON array and returns the result
  // as JSON text; an error rejects the page's promise with its text.
  using BoundFunction = std::function<Result<std::string>(const std::string& argsJson)>;
  virtual Error bind(const std::string& name, BoundFunction fn) = 0;
  virtual void setHtml(const std::string& html) = 0;
  virtual void eval(const std::string& script) = 0;
  // Queues work onto the UI thread; callable from any thread, never blocks.
  virtual void dispatch(std::function<void()> fn) = 0;
  virtual void run() = 0;
  virtual void terminate() = 0;
  virtual void destroy() = 0;

  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  // Acts exactly as the window's close button.
  virtual void requestWindowClose() = 0;
  virtual bool windowVisible() = 0;
  virtual void openExternal(const std::string& url) = 0;

  // Installs the tray, the application menu and the window's close
  // handling. `desktopQuit` is what every quit request calls.
  virtual void trayInstall(const std::string& pngBytes, std::function<void()> desktopQuit) = 0;
  virtual void trayOpen() = 0;
  virtual void trayExit() = 0;
  virtual void removeTray() = 0;
};

}  // namespace orb::desktop
