// orbelund-tool fetch: asks a configuration service for an account's
// snapshot exactly as the desktop client does, and prints the verified
// snapshot or the client's error text. An operator's check of a service.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bootstrap/client.hpp"
#include "bootstrap/errors.hpp"
#include "command.hpp"
#include "core/json.hpp"

namespace {

// Statuses 3 and 4 come from the client's own error classes in run_fetch, so a script can tell a
// rejected password from a service that only asks to be tried again later.
constexpr const char* kUsage =
    "usage: orbelund-tool fetch [--ca FILE] [--timeout SECONDS] ENDPOINT ACCOUNT\n"
    "  The password is read from standard input (or asked for on a terminal).\n"
    "  Prints the verified snapshot as JSON; on failure prints the error text and\n"
    "  exits with 3 (credentials rejected), 4 (try again later) or 1 (other).\n";

std::string read_password() {
  std::string pw;
  // On a terminal, echo is switched off just for the one line read and the saved settings are put
  // back before returning; from a pipe, the first line of input is taken as it stands.
  if (isatty(STDIN_FILENO)) {
    std::fputs("password: ", stderr);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, pw);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fputs("\n", stderr);
  } else {
    std::getline(std::cin, pw);
  }
  // A trailing carriage return is dropped, so a password piped from a file with CRLF line endings
  // still matches.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

// The first bare argument is the endpoint and the second the account. Options may come before,
// between or after them. A third bare argument, or any unknown dash option, is a usage error with
// status 2.
int run_fetch(int argc, char** argv) {
  std::string ca, endpoint, account;
  int timeout_s = 15;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      try {
        timeout_s = std::stoi(argv[++i]);
      } catch (...) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else if (endpoint.empty()) {
      endpoint = a;
    } else if (account.empty()) {
      account = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (endpoint.empty() || account.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  orb::http::Options opts;
  opts.extra_ca_file = ca;
  auto client = orb::bootstrap::NewClient(endpoint, opts, std::chrono::seconds(timeout_s), "");
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  // The password is read only after the client has been built, so a bad endpoint fails before any
  // prompt appears.
  orb::bootstrap::Credentials creds{account, read_password()};
  auto snap = (*client)->FetchBlocking(orb::Context::background(), creds);
  if (!snap) {
    std::fprintf(stderr, "%s\n", snap.error().message().c_str());
    // Authentication is tested before retryability, so an error that is both exits with 3.
    if (orb::bootstrap::IsAuthentication(snap.error())) return 3;
    if (orb::bootstrap::IsRetryable(snap.error())) return 4;
    return 1;
  }
  std::printf("%s\n", orb::json::encode(*snap).c_str());
  return 0;
}

}  // namespace

ORB_TOOL_COMMAND("fetch", "fetch and verify an account's snapshot from a configuration service", run_fetch);
