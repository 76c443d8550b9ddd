// The process log of the tunnel services.
//
// Line format: "2026-12-15 09:01:28.123 [I] [dir/file.cpp:42] message".
// Levels, lowest first: trace, debug, info, warn, error; lines below the
// configured level are dropped. Output is standard output (coloured by level
// unless disabled) or a file rotated daily and kept `max_days` days. The
// log can be re-initialised at any time (each new service set does).
//
// Objects (services, control sessions, proxies, visitors) log through their
// own `Logger` copy carrying ordered prefixes: each prefix is written as
// "[value] " in order of priority (lower first; default 10).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"

namespace orb::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace" "debug" "info" "warn" "error" (any letter case); error otherwise.
Result<Level> parse_level(std::string_view s);

struct Options {
  std::string output = "console";  // "console" or a file path
  Level level = Level::Info;
  int max_days = 3;
  bool disable_color = false;
};

// (Re)initialises the process log. Safe to call while other threads log.
Error init(const Options& opts);
Level level();
bool enabled(Level l);

// Writes one line (the message is already formatted).
void write(Level l, const std::source_location& loc, std::string_view msg);

// Redirects console output into a string, for tests; pass null to restore.
void capture_for_tests(std::string* sink);
// Replaces the wall clock used for time stamps and daily rotation, for
// tests; pass an empty function to restore.
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);

// A format string together with the position of the call that gave it.
struct Fmt {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& s, std::source_location l = std::source_location::current())  // NOLINT implicit
      : text(s), loc(l) {}
};

class Logger {
 public:
  struct Prefix {
    std::string name;
    std::string value;
    int priority = 10;
  };

  Logger() = default;

  // A copy with the named prefix added, or its value and priority replaced.
  Logger with_prefix(std::string name, std::string value, int priority = 10) const;
  // Adds or replaces a prefix in place.
  void set_prefix(std::string name, std::string value, int priority = 10);
  const std::vector<Prefix>& prefixes() const { return prefixes_; }

  template <class... A>
  void tracef(Fmt f, const A&... a) const {
    emit(Level::Trace, f, a...);
  }
  template <class... A>
  void debugf(Fmt f, const A&... a) const {
    emit(Level::Debug, f, a...);
  }
  template <class... A>
  void infof(Fmt f, const A&... a) const {
    emit(Level::Info, f, a...);
  }
  template <class... A>
  void warnf(Fmt f, const A&... a) const {
    emit(Level::Warn, f, a...);
  }
  template <class... A>
  void errorf(Fmt f, const A&... a) const {
    emit(Level::Error, f, a...);
  }

  // The prefix text as written before each message.
  std::string prefix_text() const;

 private:
  template <class... A>
  void emit(Level l, const Fmt& f, const A&... a) const {
    if (!enabled(l)) return;
    write(l, f.loc, prefix_text() + orb::format(f.text, a...));
  }
  std::vector<Prefix> prefixes_;  // kept sorted by priority, stable
};

// The process-wide logger with no prefixes.
template <class... A>
void tracef(Fmt f, const A&... a) {
  Logger().tracef(f, a...);
}
template <class... A>
void debugf(Fmt f, const A&... a) {
  Logger().debugf(f, a...);
}
template <class... A>
void infof(Fmt f, const A&... a) {
  Logger().infof(f, a...);
}
template <class... A>
void warnf(Fmt f, const A&... a) {
  Logger().warnf(f, a...);
}
template <class... A>
void errorf(Fmt f, const A&... a) {
  Logger().errorf(f, a...);
}

}  // namespace orb::log
