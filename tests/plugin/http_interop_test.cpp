// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The HTTP plugins against curl on loopback, each plugin reached through a
// local TCP entrance that stands in for the tunnel; local web services
// (plain and TLS with a self-signed certificate) echo the request head they
// received, so the test sees exactly what a plugin forwarded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/text.hpp"
#include "http/server.hpp"
#include "plugin_fixture.hpp"
#include "support/ports.hpp"
#include "transport/tls_config.hpp"

namespace orb::plugin {
namespace {

// A web service that answers every request with its method, target and
// headers, one per line.
std::unique_ptr<http::HttpServer> echo_service(const fs::path& tls_dir = {}) {
  // An empty tls_dir leaves cfg untouched, so the service speaks plain HTTP. Given a directory, a
  // fresh key pair is written there as local.crt and local.key and the config names those files,
  // so each TLS service has its own self-signed certificate.
  http::ServerConfig cfg;
  if (!tls_dir.empty()) {
    auto kp = transport::NewRandomKeyPair();
    EXPECT_TRUE(kp.ok());
    // Each ofstream is a temporary that is destroyed at the end of its statement, so both files
    // are flushed and closed before start reads them.
    std::ofstream(tls_dir / "local.crt") << kp->cert_pem;
    std::ofstream(tls_dir / "local.key") << kp->key_pem;
    cfg.cert_file = (tls_dir / "local.crt").string();
    cfg.key_file = (tls_dir / "local.key").string();
  }
  // Each answer body is the request line, one "Name: value" line per header in the order received,
  // then "body=" and the body. A GET with no body to /path?q=1 gives "GET /path?q=1\n", the header
  // lines and "body=\n". The tests match the first line with starts_with and pick header lines
  // with echoed().
  auto s = http::HttpServer::start(cfg, [](const http::ServerRequest& req) {
    std::string body = format("%s %s\n", req.method, req.target);
    for (const auto& h : req.headers) body += h.name + ": " + h.value + "\n";
    body += "body=" + req.body + "\n";
    return http::ServerResponse::text(200, body);
  });
  // The error message is added to the test log. Callers get nullptr on failure and stop at their
  // ASSERT_TRUE.
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
  return s.ok() ? std::move(*s) : nullptr;
}

// Carries what one curl run reports. Everything except rc, body and out comes from parsing the -w
// trailer.
struct CurlResult {
  int rc = 0;
  std::string body;
  std::string code;      // HTTP status, "000" when none
  std::string version;   // "1.1", "2"
  std::string encoding;  // Content-Encoding of the answer
  std::string out;       // curl's own output
};

// Runs curl with `args`; the body goes to a file, the facts to stdout.
CurlResult curl(const fs::path& dir, std::vector<std::string> args) {
  // -o sends the body to dir/body, and -w prints a trailer such as "206 1.1 []" or "200 2 [gzip]".
  // The brackets keep an empty Content-Encoding parsable as a third field. --max-time caps each
  // run at 30 seconds.
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-o", (dir / "body").string(),
                                "-w", "%{http_code} %{http_version} [%header{content-encoding}]"};
  // The caller's arguments follow the fixed ones, so the target URL the caller passes last stays
  // last.
  argv.insert(argv.end(), args.begin(), args.end());
  // The previous body file is removed first, so a run that writes no body cannot hand back the
  // previous case's body.
  fs::remove(dir / "body");
  auto [rc, out] = run_tool(argv, dir / "curl.out");
  CurlResult r;
  r.rc = rc;
  r.out = out;
  r.body = slurp(dir / "body");
  // Takes the text after the last newline, or all of it when there is none. The -w format ends
  // without a newline, so this is the trailer.
  auto line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  // For "200 2 [gzip]", sp1 is 3 and sp2 is 5, so code is "200", version is "2" and the bracketed
  // rest is "[gzip]". When either space is missing, all three fields stay empty.
  auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    r.code = line.substr(0, sp1);
    r.version = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto enc = line.substr(sp2 + 1);
    // Strips the brackets: "[gzip]" becomes "gzip" and "[]" becomes "".
    if (enc.size() >= 2) r.encoding = enc.substr(1, enc.size() - 2);
  }
  return r;
}

std::string url(std::uint16_t port, std::string path, const char* scheme = "http", const char* host = "127.0.0.1") {
  return format("%s://%s:%d%s", scheme, host, port, path);
}

// Sends `raw` on a fresh connection and returns everything read back.
std::string raw_exchange(Runtime& rt, std::uint16_t port, std::string raw) {
  // Filled by the coroutine through its reference capture.
  std::string got;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(std::chrono::seconds(10)), "127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    StreamPtr s = *c;
    // The deadline is set after the write, so it bounds only the reading.
    co_await s->write(asio::buffer(raw));
    (void)s->set_read_deadline(SteadyClock::now() + std::chrono::seconds(20));
    char buf[4096];
    for (;;) {
      auto r = co_await s->read_some(asio::buffer(buf));
      // Bytes that arrive together with the error are kept before the loop ends. The result is
      // therefore everything read until the peer closes or the 20-second deadline passes.
      got.append(buf, r.n);
      if (r.err) break;
    }
    s->close();
  });
  return got;
}

// ---- http_proxy

TEST(HTTPProxyInterop, CurlThroughTheProxy) {
  // One row of the table: the plugin's credentials, what curl presents, tunnel or absolute-form
  // GET, and whether the request should reach the target.
  struct Case {
    const char* name;
    std::string user, password;  // the plugin's
    std::string proxy_user;      // curl's -U, "" for none
    bool tunnel;                 // CONNECT (-p) rather than an absolute-form GET
    bool ok;
  };
  // GET and CONNECT each against four setups: an open proxy, the right pair, no credentials and a
  // wrong password.
  const Case cases[] = {
      {"GET, open proxy", "", "", "", false, true},
      {"CONNECT, open proxy", "", "", "", true, true},
      {"GET, right credentials", "alice", "s3cret", "alice:s3cret", false, true},
      {"CONNECT, right credentials", "alice", "s3cret", "alice:s3cret", true, true},
      {"GET, no credentials", "alice", "s3cret", "", false, false},
      {"CONNECT, no credentials", "alice", "s3cret", "", true, false},
      {"GET, wrong password", "alice", "s3cret", "alice:guess", false, false},
      {"CONNECT, wrong password", "alice", "s3cret", "alice:guess", true, false},
  };
  Runtime rt(2);
  // One echo target serves every case. Only the plugin and its entrance are rebuilt per case.
  auto target = echo_service();
  ASSERT_TRUE(target);
  auto dir = work_dir("http-proxy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh plugin holding that case's credentials. Empty user and password make
    // the open proxy.
    auto o = plugin_opts("http_proxy");
    opts_as<config::HTTPProxyPluginOptions>(o).httpUser = c.user;
    opts_as<config::HTTPProxyPluginOptions>(o).httpPassword = c.password;
    auto p = create("http_proxy", o);
    ASSERT_TRUE(p);
    TcpService entrance(rt, to_plugin(p));
    // -x points curl at the entrance. Because of how url handles an empty path, the proxy URL has
    // no path.
    std::vector<std::string> args{"-x", url(entrance.port(), "")};
    // -p makes curl tunnel through CONNECT instead of sending the absolute URL to the proxy.
    if (c.tunnel) args.push_back("-p");
    // -U makes curl send the pair in a Proxy-Authorization header.
    if (!c.proxy_user.empty()) args.insert(args.end(), {"-U", c.proxy_user});
    args.push_back(url(target->port(), "/path?q=1"));
    auto r = curl(dir, args);
    if (c.ok) {
      EXPECT_EQ(r.rc, 0) << r.out;
      EXPECT_EQ(r.code, "200") << r.out;
      // The echo shows the origin-form target /path?q=1. An absolute-form target passed through
      // unchanged would fail this prefix check.
      EXPECT_TRUE(r.body.starts_with("GET /path?q=1\n")) << r.body;
      // The proxy's credentials stay with the proxy.
      EXPECT_EQ(to_lower(r.body).find("proxy-authorization"), std::string::npos) << r.body;
    } else if (c.tunnel) {
      // A refused CONNECT leaves curl without a tunnel, so it exits non-zero and the target never
      // sees the GET.
      EXPECT_NE(r.rc, 0) << r.out;
      EXPECT_EQ(r.body.find("GET /path"), std::string::npos) << r.body;
    } else {
      // A refused plain GET reaches curl as an ordinary 407 response, so only the status is
      // checked.
      EXPECT_EQ(r.code, "407") << r.out;
    }
    p->Close();
  }
  fs::remove_all(dir);
}

TEST(HTTPProxyInterop, DirectConnectOnTheRawStream) {
  Runtime rt(2);
  TcpService target(rt, http_hello);
  auto o = plugin_opts("http_proxy");
  opts_as<config::HTTPProxyPluginOptions>(o).httpUser = "alice";
  opts_as<config::HTTPProxyPluginOptions>(o).httpPassword = "s3cret";
  auto p = create("http_proxy", o);
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  // Credentials are base64-encoded as for Basic but labelled Bearer. The first case expects them
  // to be accepted all the same.
  auto bearer = "Proxy-Authorization: Bearer " + base64_encode("alice:s3cret") + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string starts_with;
  };
  // In the first case the proxy's bare "200 OK" and blank line must be followed directly by the
  // target's answer to the GET pipelined behind the CONNECT head. The last case dials port 1,
  // expected to refuse, and expects a 400.
  const Case cases[] = {
      // Lower-case CONNECT is still a direct CONNECT; the scheme word of the
      // credentials is not checked. Bytes sent right behind the head reach
      // the target.
      {"lower-case connect, Bearer scheme",
       format("connect 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n%s\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", target.port(),
              bearer),
       format("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d", std::strlen(kBody))},
      {"no credentials",
       format("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n", target.port()),
       "HTTP/1.1 407 Not authorized\r\nProxy-Authenticate: Basic\r\nConnection: close\r\n\r\n"},
      {"target down", format("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n%s\r\n", bearer), "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh connection. raw_exchange reads until close, so only the prefix of
    // everything returned is compared.
    auto got = raw_exchange(rt, entrance.port(), c.request);
    EXPECT_TRUE(got.starts_with(c.starts_with)) << c.name << ": " << got;
  }
  // Through the HTTP server (a CONNECT after a first request on the same
  // connection), a failed dial answers 400 "Failed".
  auto got = raw_exchange(rt, entrance.port(),
                          format("GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                 "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n%s\r\n",
                                 target.port(), bearer, bearer));
  // Both answers arrive on the one connection: the first GET's body from the target, then the
  // failed CONNECT's 400 with body "Failed" as the last bytes before the close.
  EXPECT_NE(got.find(kBody), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nFailed")) << got;
  p->Close();
}

// ---- static_file

struct StaticTree {
  // base holds a file outside the served folder, and root is the folder handed to the plugin.
  fs::path base, root;
  explicit StaticTree(const fs::path& dir) : base(dir), root(dir / "root") {
    fs::create_directories(root / "sub");
    fs::create_directories(root / "site");
    std::ofstream(root / "a.txt") << "alpha beta gamma\n";
    std::ofstream(root / "sub/b.txt") << "in sub\n";
    std::ofstream(root / "site/index.html") << "<p>index page</p>\n";
    // About 200 KB of repeated text gives the gzip case a body that compresses.
    std::ofstream(root / "big.txt") << test_text(200000);
    std::ofstream(base / "secret.txt") << "TOP SECRET\n";
    // A symlink inside root pointing at the file outside it. The traversal list requests it by
    // name.
    fs::create_symlink(base / "secret.txt", root / "link-out");
  }
  // Repeats one phrase and cuts it to exactly n bytes. The gzip case calls it again with the same
  // n and compares the decoded body byte for byte.
  static std::string test_text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "static file body text, compressible; ";
    s.resize(n);
    return s;
  }
};

TEST(StaticFileInterop, ServesTheDirectoryAndNothingElse) {
  auto dir = work_dir("static");
  StaticTree tree(dir);
  Runtime rt(2);
  auto o = plugin_opts("static_file");
  auto& so = opts_as<config::StaticFilePluginOptions>(o);
  so.localPath = tree.root.string();
  // Only paths under /files/ map into root, which is why "/a.txt" answers 404.
  so.stripPrefix = "files";
  auto p = create("static_file", o);
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  auto u = [&](std::string path) { return url(entrance.port(), path); };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
    std::string body;  // exact, or a part when `part`
    bool part = false;
    std::string encoding = "";
  };
  // a.txt is "alpha beta gamma\n", 17 bytes. Range 6-9 gives "beta" and -6 gives the last six,
  // "gamma\n". 100-200 lies wholly past the end, so 416. 0-4,6-9 gives a multipart body with
  // Content-Range 0-4/17 and 6-9/17. Two copies of 0-16 add up to 34 bytes, more than 17, so the
  // whole file comes back as 200. 4-2 runs backwards, so 416.
  const Case cases[] = {
      {"file", {u("/files/a.txt")}, "200", "alpha beta gamma\n"},
      {"nested file", {u("/files/sub/b.txt")}, "200", "in sub\n"},
      {"outside the prefix", {u("/a.txt")}, "404", "404 page not found\n"},
      {"POST", {"-X", "POST", u("/files/a.txt")}, "405", ""},
      {"listing", {u("/files/")}, "200", "<a href=\"a.txt\">a.txt</a>\n<a href=\"big.txt\">big.txt</a>", true},
      {"listing marks folders", {u("/files/")}, "200", "<a href=\"sub/\">sub/</a>", true},
      {"folder without slash", {u("/files/sub")}, "301", ""},
      {"index file", {u("/files/site/")}, "200", "<p>index page</p>\n"},
      {"range", {"-r", "6-9", u("/files/a.txt")}, "206", "beta"},
      {"suffix range", {"-r", "-6", u("/files/a.txt")}, "206", "gamma\n"},
      {"range past the end", {"-r", "100-200", u("/files/a.txt")}, "416", ""},
      {"two ranges, first part", {"-r", "0-4,6-9", u("/files/a.txt")}, "206",
       "Content-Range: bytes 0-4/17\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nalpha\r\n--", true},
      {"two ranges, second part", {"-r", "0-4,6-9", u("/files/a.txt")}, "206",
       "Content-Range: bytes 6-9/17\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbeta\r\n--", true},
      {"one range left after dropping those past the end", {"-r", "100-200,-6", u("/files/a.txt")}, "206", "gamma\n"},
      {"ranges adding up to more than the file", {"-r", "0-16,0-16", u("/files/a.txt")}, "200",
       "alpha beta gamma\n"},
      {"malformed ranges", {"-r", "4-2", u("/files/a.txt")}, "416", ""},
      {"gzip when accepted", {"--compressed", u("/files/big.txt")}, "200", StaticTree::test_text(200000), false,
       "gzip"},
      {"missing", {u("/files/nope.txt")}, "404", "404 page not found\n"},
  };
  // The status is always compared. The body is compared exactly, searched for when part is set,
  // and left unchecked when expected empty (POST, 301, 416). Encoding is always compared, so ""
  // asserts that no Content-Encoding came back.
  for (const auto& c : cases) {
    auto r = curl(dir, c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
    if (c.part) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(r.encoding, c.encoding) << c.name;
  }
  // Every way out of the folder fails, however it is spelled.
  const char* traversal[] = {
      "/files/../secret.txt",         "/files/%2e%2e/secret.txt",  "/files/%2E%2E/secret.txt",
      "/files/sub/../../secret.txt",  "/files/..%2fsecret.txt",    "/files/..%5csecret.txt",
      "/files/..\\secret.txt",        "/files//etc/passwd",        "/files/%2fetc/passwd",
      "/files/link-out",              "/files/sub/%2e%2e/%2e%2e/secret.txt",
  };
  for (const char* path : traversal) {
    // --path-as-is stops curl from collapsing the dot segments, so the plugin receives each
    // spelling raw.
    auto r = curl(dir, {"--path-as-is", u(path)});
    EXPECT_NE(r.code, "200") << path;
    EXPECT_EQ(r.body.find("TOP SECRET"), std::string::npos) << path;
    // "root:" is how a Unix passwd file's first line starts, so its absence shows /etc/passwd was
    // not served.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
  }
  p->Close();
  fs::remove_all(dir);
}

TEST(StaticFileInterop, Credentials) {
  auto dir = work_dir("static-auth");
  StaticTree tree(dir);
  Runtime rt(2);
  auto o = plugin_opts("static_file");
  auto& so = opts_as<config::StaticFilePluginOptions>(o);
  // No stripPrefix is set here, so /a.txt maps straight to the file.
  so.localPath = tree.root.string();
  so.httpUser = "alice";
  so.httpPassword = "s3cret";
  auto p = create("static_file", o);
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  struct Case {
    const char* user;  // curl -u, "" for none
    const char* code;
  };
  // A wrong password and a wrong user with the right password both get 401. Only the exact pair
  // gets 200.
  for (const auto& c : {Case{"", "401"}, Case{"alice:guess", "401"}, Case{"mallory:s3cret", "401"},
                        Case{"alice:s3cret", "200"}}) {
    std::vector<std::string> args;
    // An empty user string means curl sends no credentials at all.
    if (*c.user) args.insert(args.end(), {"-u", c.user});
    args.push_back(url(entrance.port(), "/a.txt"));
    auto r = curl(dir, args);
    EXPECT_EQ(r.code, c.code) << c.user;
    if (std::string(c.code) == "200") {
      EXPECT_EQ(r.body, "alpha beta gamma\n");
    } else {
      // A refused request must not carry any of the file's content.
      EXPECT_EQ(r.body.find("alpha"), std::string::npos);
    }
  }
  p->Close();
  fs::remove_all(dir);
}

// ---- reverse proxies

proxy::PluginPtr reverse_plugin(const std::string& type, std::string local_addr, std::string host_rewrite = "",
                                std::map<std::string, std::string> set = {}, std::optional<bool> h2 = std::nullopt) {
  auto o = plugin_opts(type);
  // Generic lambda: the four option types share these field names, so one body fills whichever
  // type matches.
  auto fill = [&](auto& r) {
    r.localAddr = local_addr;
    r.hostHeaderRewrite = host_rewrite;
    r.requestHeaders.set = set;
    // Only option types that have enableHTTP2 receive h2. nullopt leaves that option unset.
    if constexpr (requires { r.enableHTTP2; }) r.enableHTTP2 = h2;
  };
  // Exactly one branch matches a known type. An unknown type fills nothing and goes straight to
  // create.
  if (type == "http2http") fill(opts_as<config::HTTP2HTTPPluginOptions>(o));
  if (type == "http2https") fill(opts_as<config::HTTP2HTTPSPluginOptions>(o));
  if (type == "https2http") fill(opts_as<config::HTTPS2HTTPPluginOptions>(o));
  if (type == "https2https") fill(opts_as<config::HTTPS2HTTPSPluginOptions>(o));
  o.record->Complete();
  return create(type, o);
}

// Lines of the echoed head that start with `name: `.
std::vector<std::string> echoed(const std::string& body, const std::string& name) {
  std::vector<std::string> out;
  // Matches "Name: " case-insensitively at the start of each line, so "Host" never matches
  // "X-Forwarded-Host". Values come back in order, one per matching line: a line "x-forwarded-for:
  // a, b" gives {"a, b"}.
  for (auto line : split(body, '\n'))
    if (equal_fold(line.substr(0, std::min(line.size(), name.size() + 2)), name + ": "))
      out.emplace_back(line.substr(name.size() + 2));
  return out;
}

TEST(ReverseProxyInterop, ForwardingHeadersHostAndSetHeaders) {
  auto dir = work_dir("reverse");
  Runtime rt(2);
  auto plain = echo_service();
  auto secure = echo_service(dir);
  ASSERT_TRUE(plain && secure);
  struct Case {
    const char* type;
    std::vector<std::string> xff, xfh, xfp;  // what the local service must see
  };
  const std::string host = "app.example";
  // Expected forwarding headers per type. http2http drops the ones curl sent. http2https passes
  // curl's values through unchanged. The https2 kinds append the address given to to_plugin after
  // curl's X-Forwarded-For and set host and proto from the TLS entrance. PORT stands for the
  // entrance port.
  const Case cases[] = {
      {"http2http", {}, {}, {}},
      {"http2https", {"10.0.0.1"}, {"orig.example"}, {"http"}},
      {"https2http", {"10.0.0.1, 203.0.113.7"}, {"app.example:PORT"}, {"https"}},
      {"https2https", {"10.0.0.1, 203.0.113.7"}, {"app.example:PORT"}, {"https"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string type = c.type;
    // The prefix decides TLS at the entrance and the suffix TLS toward the local service.
    // "https2http", for example, gives tls_front true and tls_local false.
    bool tls_front = type.starts_with("https");
    bool tls_local = type.ends_with("https");
    auto local = format("127.0.0.1:%d", tls_local ? secure->port() : plain->port());
    // x-set-by-plugin is added, and x-replaced must override the "X-Replaced: old" that curl
    // sends.
    auto p = reverse_plugin(type, local, "", {{"x-set-by-plugin", "yes"}, {"x-replaced", "new"}});
    ASSERT_TRUE(p);
    // The address given here is the one the https2 cases expect at the end of X-Forwarded-For.
    TcpService entrance(rt, to_plugin(p, Addr{"tcp", "203.0.113.7:40000"}));
    auto port = entrance.port();
    // --resolve maps the name and port to loopback, so curl sends that Host and TLS server name
    // without DNS. -k accepts the self-signed certificates.
    auto r = curl(dir, {"-k", "--resolve", format("%s:%d:127.0.0.1", host, port), "-H", "X-Forwarded-For: 10.0.0.1",
                        "-H", "X-Forwarded-Host: orig.example", "-H", "X-Forwarded-Proto: http", "-H",
                        "X-Replaced: old", "-H", "Forwarded: for=10.0.0.9",
                        url(port, "/p?x=1", tls_front ? "https" : "http", host.c_str())});
    ASSERT_EQ(r.code, "200") << r.out;
    EXPECT_TRUE(r.body.starts_with("GET /p?x=1\n")) << r.body;
    // Substitutes the entrance port for the first PORT in each expected value.
    auto expand = [&](std::vector<std::string> v) {
      for (auto& s : v)
        if (auto at = s.find("PORT"); at != std::string::npos) s.replace(at, 4, std::to_string(port));
      return v;
    };
    EXPECT_EQ(echoed(r.body, "X-Forwarded-For"), c.xff) << r.body;
    EXPECT_EQ(echoed(r.body, "X-Forwarded-Host"), expand(c.xfh)) << r.body;
    EXPECT_EQ(echoed(r.body, "X-Forwarded-Proto"), c.xfp) << r.body;
    // In every case the Forwarded header curl sent must not reach the local service.
    EXPECT_TRUE(echoed(r.body, "Forwarded").empty()) << r.body;
    EXPECT_EQ(echoed(r.body, "Host"), std::vector<std::string>{format("%s:%d", host, port)}) << r.body;
    EXPECT_EQ(echoed(r.body, "X-Set-By-Plugin"), std::vector<std::string>{"yes"}) << r.body;
    EXPECT_EQ(echoed(r.body, "X-Replaced"), std::vector<std::string>{"new"}) << r.body;
    p->Close();
  }
  // hostHeaderRewrite replaces the Host the local service sees.
  auto p = reverse_plugin("http2http", format("127.0.0.1:%d", plain->port()), "internal.local");
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  auto r = curl(dir, {"-d", "payload", url(entrance.port(), "/post")});
  EXPECT_EQ(r.code, "200") << r.out;
  EXPECT_EQ(echoed(r.body, "Host"), std::vector<std::string>{"internal.local"}) << r.body;
  EXPECT_NE(r.body.find("body=payload\n"), std::string::npos) << r.body;
  p->Close();
  fs::remove_all(dir);
}

TEST(ReverseProxyInterop, MisdirectedRequestsHTTP2AndLocalServiceDown) {
  auto dir = work_dir("reverse-tls");
  Runtime rt(2);
  auto plain = echo_service();
  ASSERT_TRUE(plain);
  auto local = format("127.0.0.1:%d", plain->port());
  // h2 leaves enableHTTP2 unset and h1only sets it false. Both forward to the same plain service.
  auto h2 = reverse_plugin("https2http", local);
  auto h1only = reverse_plugin("https2http", local, "", {}, false);
  ASSERT_TRUE(h2 && h1only);
  TcpService e2(rt, to_plugin(h2)), e1(rt, to_plugin(h1only));
  auto resolve = [](std::uint16_t port) { return format("app.example:%d:127.0.0.1", port); };
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::string> extra;
    std::string code, version;
  };
  // A Host differing only in letter case and carrying :443 still counts as the right host. Another
  // name gets 421 over both protocols. h1only answers with 1.1 even when curl offers HTTP/2.
  const Case cases[] = {
      {"h2 offered", e2.port(), {"--http2"}, "200", "2"},
      {"h2 with a Host in other case and port", e2.port(), {"--http2", "-H", "Host: APP.EXAMPLE:443"}, "200", "2"},
      {"h2 misdirected", e2.port(), {"--http2", "-H", "Host: other.example"}, "421", "2"},
      {"HTTP/1.1 misdirected", e2.port(), {"--http1.1", "-H", "Host: other.example"}, "421", "1.1"},
      {"h2 disabled", e1.port(), {"--http2"}, "200", "1.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-k", "--resolve", resolve(c.port)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url(c.port, "/h", "https", "app.example"));
    auto r = curl(dir, args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
    EXPECT_EQ(r.version, c.version) << c.name;
    // A 421 carries no body.
    if (c.code == "421") {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  // Several requests on one HTTP/2 connection, answered in full.
  {
    std::vector<std::string> args{"-k", "--http2", "--resolve", resolve(e2.port())};
    // Five URLs in one curl run, which curl sends over one HTTP/2 connection. Only curl's exit
    // status is checked.
    for (int i = 0; i < 5; ++i) args.push_back(url(e2.port(), format("/multi%d", i), "https", "app.example"));
    auto r = curl(dir, args);
    EXPECT_EQ(r.rc, 0) << r.out;
  }
  // A request body over HTTP/2 reaches the local service whole.
  {
    // 100000 bytes posted over HTTP/2 must come back whole in the echo's "body=" line.
    auto r = curl(dir, {"-k", "--http2", "--resolve", resolve(e2.port()), "-d", std::string(100000, 'b'),
                        url(e2.port(), "/post", "https", "app.example")});
    EXPECT_EQ(r.version, "2") << r.out;
    EXPECT_NE(r.body.find("body=" + std::string(100000, 'b') + "\n"), std::string::npos) << r.body.substr(0, 300);
  }
  h2->Close();
  h1only->Close();
  // The local service down: 502 from every kind.
  // A port below the kernel's range for bind(0): no service of a test running
  // alongside is given it.
  auto dead = format("127.0.0.1:%d", test::port_below_ephemeral(20000, 1000));
  for (const char* type : {"http2http", "http2https", "https2http", "https2https"}) {
    auto p = reverse_plugin(type, dead);
    ASSERT_TRUE(p);
    TcpService e(rt, to_plugin(p));
    std::string t = type;
    // -k on every type: plain entrances ignore it, and TLS entrances need it for the self-signed
    // certificate.
    auto r = curl(dir, {"-k", url(e.port(), "/", t.starts_with("https") ? "https" : "http")});
    EXPECT_EQ(r.code, "502") << type << ": " << r.out;
    p->Close();
  }
  fs::remove_all(dir);
}

// A local service that switches protocols on request and then echoes.
asio::awaitable<void> upgrade_echo(StreamPtr c) {
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head, or stops reading at 64 KiB. A read error ends the
  // coroutine without any reply.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto r = co_await c->read_some(asio::buffer(buf));
    head.append(buf, r.n);
    if (r.err) co_return;
  }
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  // Needs a header line exactly "upgrade: echo-proto" once lower-cased. The leading CRLF keeps it
  // from matching the request line.
  bool asked = to_lower(head).find("\r\nupgrade: echo-proto\r\n") != std::string::npos;
  std::string resp = asked ? "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo-proto\r\n\r\n"
                           : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Bytes that came right behind the head are echoed after the 101, which returns the client's
  // "first;".
  if (asked) resp += rest;
  co_await c->write(asio::buffer(resp));
  // Echoes the stream back to itself until it ends.
  if (asked) co_await orb::copy(c, c);
  c->close();
}

TEST(ReverseProxyInterop, ProtocolUpgradeIsRelayed) {
  Runtime rt(2);
  TcpService local(rt, upgrade_echo);
  auto p = reverse_plugin("http2http", format("127.0.0.1:%d", local.port()));
  ASSERT_TRUE(p);
  TcpService entrance(rt, to_plugin(p));
  std::string got;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(std::chrono::seconds(10)), "127.0.0.1",
                               entrance.port());
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    StreamPtr s = *c;
    // "first;" rides behind the head, so it reaches the local service only if the plugin relays
    // bytes that follow an upgrade request.
    std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo-proto\r\n\r\nfirst;";
    co_await s->write(asio::buffer(req));
    (void)s->set_read_deadline(SteadyClock::now() + std::chrono::seconds(20));
    char buf[4096];
    // Each read that shows "first;" without "second" sends "second" again. The loop ends once
    // "first;second" has come back, or on a read error.
    while (got.find("first;second") == std::string::npos) {
      auto r = co_await s->read_some(asio::buffer(buf));
      got.append(buf, r.n);
      if (r.err) break;
      if (got.find("first;") != std::string::npos && got.find("second") == std::string::npos) {
        co_await s->write(asio::buffer(std::string_view("second")));
      }
    }
    s->close();
  });
  // The 101 must reach the client, followed by both echoed pieces in order.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_NE(got.find("first;second"), std::string::npos) << got;
  p->Close();
}

}  // namespace
}  // namespace orb::plugin
