// wrk, the HTTP load generator, run as a command and its summary read back:
// requests per second, the 99th percentile latency and the errors (socket
// errors plus non-2xx/3xx answers). The whole output goes to standard error
// when it gave no figures or counted errors, so a failed round shows why.
#pragma once

#include <stdio.h>

#include <array>
#include <regex>
#include <string>

namespace orb::bench {

struct Load {
  double rps = 0, p99_ms = -1, errors = 0;
  bool ok = false;
};

// The standard output (and error, when the command says 2>&1) of a shell
// command.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (auto n = ::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline double latency_ms(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk on `url` with two threads, `connections` connections for `seconds`;
// `host` sets the Host header when not empty. The url and the host come
// from the benchmark itself, never from outside.
inline Load wrk(const std::string& url, int seconds, int connections, const std::string& host = "") {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s --latency";
  if (!host.empty()) cmd += " -H 'Host: " + host + "'";
  auto out = run_command(cmd + " '" + url + "' 2>&1");
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    l.rps = std::stod(m[1]);
    l.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))")))
    l.p99_ms = latency_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) l.errors += std::stod(m[1]);
  if (std::regex_search(out, m,
                        std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
    for (int i = 1; i <= 4; ++i) l.errors += std::stod(m[i]);
  if (!l.ok || l.errors > 0) ::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
  return l;
}

}  // namespace orb::bench
