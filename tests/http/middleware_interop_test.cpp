// The middlewares in front of the local web server, spoken to by the curl
// command line client: basic credentials and gzip decoding on its side.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "http/server.hpp"
#include "http/middleware.hpp"

namespace orb::http {
namespace {

// Runs a command and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(HttpMiddlewareInterop, CurlAuthenticatesAndDecodesGzip) {
  const std::string body(20000, 'q');
  auto auth = NewHTTPAuthMiddleware("admin", "s3cret");
  auth.SetAuthFailDelay(std::chrono::milliseconds(200));
  http::Handler handler = auth.Middleware(MakeHTTPGzipHandler([&](const http::ServerRequest&) {
    return http::ServerResponse::text(200, body);
  }));
  auto srv = http::HttpServer::start({}, handler);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  const std::string url = (*srv)->url("/api/status");
  const std::string curl = "curl -s --max-time 10 ";

  struct Case {
    const char* name;
    std::string args;
    std::string want;
  } cases[] = {
      {"right credentials, gzip decoded by curl", "--compressed -u admin:s3cret", "200 " + body},
      {"right credentials, no gzip asked", "-u admin:s3cret", "200 " + body},
      {"wrong password", "-u admin:nope", "401 Unauthorized\n"},
      {"no credentials", "", "401 Unauthorized\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(curl + c.args + " -w '%{http_code} ' -o /dev/null '" + url + "'");
    auto got = run(curl + c.args + " '" + url + "'");
    EXPECT_EQ(out + got, c.want);
  }
  // What went over the wire was really gzip when curl asked for it.
  auto headers = run(curl + "--compressed -u admin:s3cret -D - -o /dev/null '" + url + "'");
  EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
  auto challenge = run(curl + "-D - -o /dev/null '" + url + "'");
  EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"Restricted\""), std::string::npos) << challenge;
}

}  // namespace
}  // namespace orb::http
