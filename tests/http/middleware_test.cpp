#include <gtest/gtest.h>
#include <zlib.h>

#include "http/server.hpp"
#include "http/middleware.hpp"

namespace orb::http {
namespace {

using http::ServerRequest;
using http::ServerResponse;

ServerRequest request(std::vector<http::Header> headers) {
  ServerRequest r;
  r.method = "GET";
  r.target = "/api/status";
  r.headers = std::move(headers);
  return r;
}

std::optional<std::string> header(const ServerResponse& r, std::string_view name) {
  for (auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(HttpAuth, Credentials) {
  // "admin:secret", "admin:wrong", "admin" (no colon), "adm:secret"
  struct Case {
    const char* name;
    std::string user, pass;
    std::vector<http::Header> headers;
    bool pass_through;
  } cases[] = {
      {"nothing configured lets everything in", "", "", {}, true},
      {"right credentials", "admin", "secret", {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}, true},
      {"scheme is case-insensitive", "admin", "secret", {{"Authorization", "basic YWRtaW46c2VjcmV0"}}, true},
      {"password with a colon", "admin", "se:cret", {{"Authorization", "Basic YWRtaW46c2U6Y3JldA=="}}, true},
      {"no header", "admin", "secret", {}, false},
      {"wrong password", "admin", "secret", {{"Authorization", "Basic YWRtaW46d3Jvbmc="}}, false},
      {"wrong user", "admin", "secret", {{"Authorization", "Basic YWRtOnNlY3JldA=="}}, false},
      {"no colon", "admin", "secret", {{"Authorization", "Basic YWRtaW4="}}, false},
      {"bad base64", "admin", "secret", {{"Authorization", "Basic YWRtaW46c2VjcmV0!"}}, false},
      {"other scheme", "admin", "secret", {{"Authorization", "Bearer YWRtaW46c2VjcmV0"}}, false},
      {"only a password configured", "", "secret", {{"Authorization", "Basic OnNlY3JldA=="}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mw = NewHTTPAuthMiddleware(c.user, c.pass);
    auto h = mw.Middleware([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
    auto resp = h(request(c.headers));
    if (c.pass_through) {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, "ok");
    } else {
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.body, "Unauthorized\n");
      EXPECT_EQ(header(resp, "WWW-Authenticate"), "Basic realm=\"Restricted\"");
    }
  }
}

TEST(HttpAuth, FailureWaitsForTheDelay) {
  auto mw = NewHTTPAuthMiddleware("admin", "secret");
  mw.SetAuthFailDelay(200ms);
  auto h = mw.Middleware([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  auto start = SteadyClock::now();
  EXPECT_EQ(h(request({})).status, 401);
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  start = SteadyClock::now();
  EXPECT_EQ(h(request({{"Authorization", "Basic YWRtaW46c2VjcmV0"}})).status, 200);
  EXPECT_LT(SteadyClock::now() - start, 200ms);
}

TEST(HttpGzip, CompressesOnlyWhenAccepted) {
  const std::string body(5000, 'z');
  auto h = MakeHTTPGzipHandler([&](const ServerRequest&) { return ServerResponse::text(200, body); });
  struct Case {
    std::vector<http::Header> headers;
    bool gzip;
  } cases[] = {
      {{}, false},
      {{{"Accept-Encoding", "identity"}}, false},
      {{{"Accept-Encoding", "gzip"}}, true},
      {{{"Accept-Encoding", "deflate, br;q=0.5, gzip;q=0.8"}}, true},
  };
  for (auto& c : cases) {
    auto resp = h(request(c.headers));
    EXPECT_EQ(resp.status, 200);
    if (c.gzip) {
      EXPECT_EQ(header(resp, "Content-Encoding"), "gzip");
      EXPECT_LT(resp.body.size(), body.size());
      EXPECT_EQ(gunzip(resp.body), body);
    } else {
      EXPECT_FALSE(header(resp, "Content-Encoding"));
      EXPECT_EQ(resp.body, body);
    }
  }
  // An empty body still becomes a valid gzip stream.
  auto gz = GzipBytes("");
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(gunzip(*gz), "");
}

}  // namespace
}  // namespace orb::http
