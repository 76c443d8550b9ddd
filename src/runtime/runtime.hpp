// The desktop runtime: one login becomes a session of tunnel services and a
// stream of status records.
//
// Model
// - `RunDesktop` blocks its calling thread (the controller's run thread) for
//   the whole session. It owns a small network runtime (two threads) on
//   which everything of the session runs: the polling monitor (fetch and
//   apply), the status monitor (a pass every 3 s, every 100 ms for 3 s
//   after an apply), one task per service and
//   the services' own tasks.
// - Apply keeps one service per node: a snapshot that only renews the
//   credential touches nothing else, one whose nodes keep their connection
//   settings updates the services' proxy and visitor lists in place, any
//   other builds a new set and closes the old one, and one without texts
//   empties the set.
// - Status records go to the callback from several tasks at once; the
//   session mutex (which guards the service set) is never held while it is
//   called. No record is delivered after RunDesktop has returned.
// - Ending the caller's context ends the session: the monitors stop, every
//   service closes gracefully (proxies first, then, after 500 ms, the server
//   connection), and RunDesktop returns success once every task of the
//   session has ended. A session that fails returns one of two fixed user
//   texts (or a known service rejection's own text); the underlying error
//   goes only to the user log, sanitised.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "desktop/status.hpp"

namespace orb::runtime {

using StatusCallback = std::function<void(desktop::DesktopStatus)>;

struct RunOptions {
  // The configuration service; empty: the built-in endpoint.
  std::string endpoint;
  // Extra CAs (PEM file) trusted for that endpoint.
  std::string ca_file;
  std::chrono::milliseconds request_timeout{15000};
  // Shortened only by tests.
  Duration status_period = std::chrono::seconds(3);
  Duration close_pause = std::chrono::milliseconds(500);
};

Error RunDesktop(const Context& ctx, std::string account, std::string password, StatusCallback status,
                 RunOptions opts = {});

}  // namespace orb::runtime
