// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Large bodies through the HTTP plugins, with curl on the user's side and a
// local service on loopback that produces or checks a known byte pattern:
// bodies past the size the plugins once collected in memory go through
// every path while this process's peak memory grows by a fraction of them;
// a user that stops reading holds the local service back; an upload that
// breaks off never reaches the service as a whole request.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/text.hpp"
#include "plugin/http_body.hpp"
#include "plugin_fixture.hpp"

namespace orb::plugin {
namespace {

using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

constexpr std::uint64_t kLarge = 80ull * 1024 * 1024;  // past the old 64 MiB cap
constexpr std::uint64_t kEndless = 4ull * 1024 * 1024 * 1024;

char pattern_byte(std::uint64_t i) { return static_cast<char>((i ^ (i >> 9) ^ (i >> 19)) & 0xff); }
void fill(char* out, std::uint64_t off, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = pattern_byte(off + k);
}

// Peak resident memory of this process since the last reset, in bytes.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::uint64_t peak_bytes() { return status_kib("VmHWM:") * 1024; }
std::uint64_t rss_bytes() { return status_kib("VmRSS:") * 1024; }

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What the local service saw.
struct Seen {
  std::atomic<std::uint64_t> received{0}, sent{0};
  std::atomic<int> complete{0}, broken{0}, mismatches{0};
};

// A user who stopped reading: the service stops getting rid of its bytes
// once the buffers on the way are full. Waits for the sent count to settle
// and checks it is far below the body, and that this process's peak memory
// grew by far less than that since `base`.
void expect_held(const Seen& seen, std::uint64_t base, const char* name) {
  std::uint64_t last = ~0ull;
  int steady = 0;
  EXPECT_TRUE(wait_until([&] {
    auto now = seen.sent.load();
    steady = now == last ? steady + 1 : 0;
    last = now;
    return steady >= 20;
  }));
  EXPECT_LT(seen.sent.load(), 256ull * 1024 * 1024);
  auto grown = peak_bytes() > base ? peak_bytes() - base : 0;
  EXPECT_LT(grown, 64ull * 1024 * 1024) << grown / 1024 << " KiB";
  std::printf("%-12s held at %llu KiB sent, peak grew by %llu KiB\n", name,
              static_cast<unsigned long long>(seen.sent.load() / 1024),
              static_cast<unsigned long long>(grown / 1024));
}

// The local service: GET /down/N answers N pattern bytes (chunked for
// /down/chunked/N); any request with a body has it checked against the
// pattern and answered with what arrived. One request per connection.
asio::awaitable<void> pattern_service(StreamPtr c, std::shared_ptr<Seen> seen) {
  std::string buf;
  bhttp::request_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  char tmp[16 * 1024];
  while (!p.is_header_done()) {
    if (!buf.empty()) {
      boost::system::error_code ec;
      auto n = p.put(asio::buffer(buf), ec);
      buf.erase(0, n);
      if (!ec) continue;
      if (ec != bhttp::error::need_more) co_return c->close();
    }
    auto r = co_await c->read_some(asio::buffer(tmp));
    buf.append(tmp, r.n);
    if (r.n == 0 && r.err) co_return c->close();
  }
  std::string target(p.get().target());
  if (target.starts_with("/down/")) {
    bool chunked = target.starts_with("/down/chunked/");
    auto size = std::strtoull(target.c_str() + (chunked ? 14 : 6), nullptr, 10);
    std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               : format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", size);
    auto w = co_await c->write(asio::buffer(head));
    std::string block(64 * 1024, '\0');
    for (std::uint64_t off = 0; !w.err && off < size;) {
      std::size_t n = std::min<std::uint64_t>(block.size(), size - off);
      fill(block.data(), off, n);
      std::string frame = chunked ? format("%x\r\n", n) + block.substr(0, n) + "\r\n" : block.substr(0, n);
      w = co_await c->write(asio::buffer(frame));
      if (!w.err) seen->sent += n;
      off += n;
    }
    if (!w.err && chunked) w = co_await c->write(asio::buffer(std::string_view("0\r\n\r\n")));
    if (w.err) ++seen->broken;
    else ++seen->complete;
    co_return c->close();
  }
  std::uint64_t got = 0;
  int bad = 0;
  for (;;) {
    auto piece = co_await pull_body<true>(c, &buf, &p);
    if (!piece) {
      ++seen->broken;
      co_return c->close();
    }
    if (piece->empty()) break;
    for (std::size_t k = 0; k < piece->size(); ++k)
      if ((*piece)[k] != pattern_byte(got + k)) ++bad;
    got += piece->size();
    seen->received += piece->size();
  }
  seen->mismatches += bad;
  ++seen->complete;
  std::string answer = format("received=%d mismatches=%d", got, bad);
  // /stale: the answer promises to keep the connection, which then closes
  // all the same (as a service's idle timeout would).
  auto resp = format("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s", answer.size(),
                     target == "/stale" ? "" : "Connection: close\r\n", answer);
  co_await c->write(asio::buffer(resp));
  c->close();
}

proxy::PluginPtr make_plugin(const std::string& type, const std::string& local) {
  auto o = plugin_opts(type);
  auto fill_opts = [&](auto& r) { r.localAddr = local; };
  if (type == "http2http") fill_opts(opts_as<config::HTTP2HTTPPluginOptions>(o));
  if (type == "https2http") fill_opts(opts_as<config::HTTPS2HTTPPluginOptions>(o));
  o.record->Complete();
  return create(type, o);
}

// The first `n` bytes of `file` differ from the pattern at this offset; -1
// when they all match and the file has exactly `n` bytes.
std::int64_t first_difference(const fs::path& file, std::uint64_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string got(1 << 20, '\0'), want(1 << 20, '\0');
  std::uint64_t off = 0;
  while (in) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    auto k = static_cast<std::size_t>(in.gcount());
    fill(want.data(), off, k);
    for (std::size_t i = 0; i < k; ++i)
      if (got[i] != want[i]) return static_cast<std::int64_t>(off + i);
    off += k;
  }
  return off == n ? -1 : static_cast<std::int64_t>(off);
}

TEST(HTTPStreaming, LargeBodiesInBoundedMemory) {
  Runtime rt(2);
  auto dir = work_dir("stream");
  auto seen = std::make_shared<Seen>();
  TcpService local(rt, [seen](StreamPtr c) { return pattern_service(c, seen); });
  auto local_addr = format("127.0.0.1:%d", local.port());
  auto plain = make_plugin("http2http", local_addr);
  auto tls = make_plugin("https2http", local_addr);
  auto fwd = create("http_proxy", plugin_opts("http_proxy"));
  ASSERT_TRUE(plain && tls && fwd);
  TcpService e_plain(rt, to_plugin(plain)), e_tls(rt, to_plugin(tls)), e_fwd(rt, to_plugin(fwd));
  {
    std::ofstream up(dir / "upload", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t off = 0; off < kLarge; off += block.size()) {
      fill(block.data(), off, block.size());
      up.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto upload = (dir / "upload").string();
  auto down = [&](const char* path) { return format("http://127.0.0.1:%d/down/%s%d", local.port(), path, kLarge); };
  auto h2 = [&](std::string path) { return format("https://127.0.0.1:%d%s", e_tls.port(), path); };
  auto h1 = [&](std::string path) { return format("http://127.0.0.1:%d%s", e_plain.port(), path); };
  auto proxy = format("http://127.0.0.1:%d", e_fwd.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool upload;
  };
  const Case cases[] = {
      {"http2http download", {h1(format("/down/%d", kLarge))}, false},
      {"http2http chunked download", {h1(format("/down/chunked/%d", kLarge))}, false},
      {"http2http upload", {"-T", upload, h1("/up")}, true},
      {"http2http chunked upload", {"-H", "Transfer-Encoding: chunked", "-T", upload, h1("/up")}, true},
      {"https2http HTTP/2 download", {"-k", "--http2", h2(format("/down/%d", kLarge))}, false},
      {"https2http HTTP/2 chunked download", {"-k", "--http2", h2(format("/down/chunked/%d", kLarge))}, false},
      {"https2http HTTP/2 upload", {"-k", "--http2", "-T", upload, h2("/up")}, true},
      {"http_proxy download", {"-x", proxy, down("")}, false},
      {"http_proxy chunked download", {"-x", proxy, down("chunked/")}, false},
      {"http_proxy upload",
       {"-x", proxy, "-T", upload, format("http://127.0.0.1:%d/up", local.port())}, true},
      {"http_proxy chunked upload",
       {"-x", proxy, "-H", "Transfer-Encoding: chunked", "-T", upload, format("http://127.0.0.1:%d/up", local.port())},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = rss_bytes();
    reset_peak();
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "120", "-o", (dir / "body").string(),
                                  "-w", "%{http_code} %{http_version}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    fs::remove(dir / "body");
    auto [rc, out] = run_tool(argv, dir / "curl.out");
    auto grown = peak_bytes() > base ? peak_bytes() - base : 0;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(out.starts_with("200 ")) << out;
    if (std::string(c.name).find("HTTP/2") != std::string::npos) {
      EXPECT_NE(out.find(" 2"), std::string::npos) << out;
    }
    if (c.upload) {
      EXPECT_EQ(slurp(dir / "body"), format("received=%d mismatches=0", kLarge));
    } else {
      EXPECT_EQ(first_difference(dir / "body", kLarge), -1);
    }
    // Whatever the path, this process holds a small part of the body at a
    // time: the old way held all of it.
    EXPECT_LT(grown, kLarge / 4) << "peak grew by " << grown / 1024 << " KiB";
    std::printf("%-36s peak grew by %6llu KiB\n", c.name, static_cast<unsigned long long>(grown / 1024));
  }
  plain->Close();
  tls->Close();
  fwd->Close();
  fs::remove_all(dir);
}

// A user on a raw connection that reads the response head and then stops.
struct RawUser {
  StreamPtr conn;
  std::string got;
};

TEST(HTTPStreaming, ASlowReaderHoldsTheLocalServiceBack) {
  Runtime rt(2);
  auto seen = std::make_shared<Seen>();
  TcpService local(rt, [seen](StreamPtr c) { return pattern_service(c, seen); });
  auto local_addr = format("127.0.0.1:%d", local.port());
  auto plain = make_plugin("http2http", local_addr);
  auto fwd = create("http_proxy", plugin_opts("http_proxy"));
  ASSERT_TRUE(plain && fwd);
  TcpService e_plain(rt, to_plugin(plain)), e_fwd(rt, to_plugin(fwd));
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string request;
  };
  const Case cases[] = {
      {"http2http", e_plain.port(), format("GET /down/%d HTTP/1.1\r\nHost: x\r\n\r\n", kEndless)},
      {"http_proxy", e_fwd.port(),
       format("GET http://127.0.0.1:%d/down/%d HTTP/1.1\r\nHost: x\r\n\r\n", local.port(), kEndless)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before_broken = seen->broken.load();
    seen->sent = 0;
    auto base = rss_bytes();
    reset_peak();
    auto user = std::make_shared<RawUser>();
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto d = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", c.port);
      EXPECT_TRUE(d.ok());
      if (!d) co_return;
      user->conn = *d;
      co_await user->conn->write(asio::buffer(c.request));
      char buf[4096];
      while (user->got.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await user->conn->read_some(asio::buffer(buf));
        user->got.append(buf, r.n);
        if (r.err) break;
      }
    });
    ASSERT_TRUE(user->conn);
    EXPECT_TRUE(user->got.starts_with("HTTP/1.1 200")) << user->got.substr(0, 200);
    expect_held(*seen, base, c.name);
    // The user leaves: the service's connection ends too.
    user->conn->close();
    EXPECT_TRUE(wait_until([&] { return seen->broken.load() > before_broken; }));
  }
  // HTTP/2: the stream's window closes, the plugin stops pulling the body.
  auto tls = make_plugin("https2http", local_addr);
  ASSERT_TRUE(tls);
  TcpService e_tls(rt, to_plugin(tls));
  auto dir = work_dir("stream-slow");
  auto before_broken = seen->broken.load();
  seen->sent = 0;
  auto base = rss_bytes();
  reset_peak();
  {
    Child user({"curl", "-sS", "-k", "--http2", "-o", "/dev/null",
                format("https://127.0.0.1:%d/down/%d", e_tls.port(), kEndless)},
               (dir / "curl.out").string());
    ASSERT_TRUE(user.started());
    EXPECT_TRUE(wait_until([&] { return seen->sent.load() > 1024 * 1024; })) << slurp(dir / "curl.out");
    user.signal(SIGSTOP);
    expect_held(*seen, base, "HTTP/2");
    user.signal(SIGKILL);
  }
  EXPECT_TRUE(wait_until([&] { return seen->broken.load() > before_broken; }));
  plain->Close();
  fwd->Close();
  tls->Close();
  fs::remove_all(dir);
}

TEST(HTTPStreaming, AnUploadBrokenOffNeverLooksWhole) {
  Runtime rt(2);
  auto dir = work_dir("stream-broken");
  auto seen = std::make_shared<Seen>();
  TcpService local(rt, [seen](StreamPtr c) { return pattern_service(c, seen); });
  auto local_addr = format("127.0.0.1:%d", local.port());
  auto plain = make_plugin("http2http", local_addr);
  auto fwd = create("http_proxy", plugin_opts("http_proxy"));
  ASSERT_TRUE(plain && fwd);
  TcpService e_plain(rt, to_plugin(plain)), e_fwd(rt, to_plugin(fwd));
  std::string part(1 << 20, '\0');
  fill(part.data(), 0, part.size());
  auto abs = format("http://127.0.0.1:%d/up", local.port());
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string head;
    std::string tail;  // after the part, before the connection drops
  };
  const Case cases[] = {
      {"http2http, announced length", e_plain.port(), "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n",
       ""},
      {"http2http, chunked", e_plain.port(),
       format("PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n", part.size()), "\r\n"},
      {"http_proxy, announced length", e_fwd.port(),
       format("PUT %s HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n", abs), ""},
      {"http_proxy, chunked", e_fwd.port(),
       format("PUT %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n", abs, part.size()), "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto complete = seen->complete.load();
    auto broken = seen->broken.load();
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto d = co_await dial_tcp(Context::background().with_timeout(10s), "127.0.0.1", c.port);
      EXPECT_TRUE(d.ok());
      if (!d) co_return;
      StreamPtr s = *d;
      co_await s->write(asio::buffer(c.head));
      co_await s->write(asio::buffer(part));
      co_await s->write(asio::buffer(c.tail));
      s->close();
    });
    // The service sees its request end short, and never a whole one.
    EXPECT_TRUE(wait_until([&] { return seen->broken.load() > broken; }));
    EXPECT_EQ(seen->complete.load(), complete);
    // The plugin goes on serving.
    std::string url = c.port == e_fwd.port() ? abs : format("http://127.0.0.1:%d/up", c.port);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-d", "small"};
    if (c.port == e_fwd.port()) argv.insert(argv.end(), {"-x", format("http://127.0.0.1:%d", e_fwd.port())});
    argv.push_back(url);
    auto [rc, out] = run_tool(argv, dir / "curl.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("received=5"), std::string::npos) << out;
  }
  plain->Close();
  fwd->Close();
  fs::remove_all(dir);
}

// A pooled local connection that the service closed meanwhile: the next
// upload goes again on a new connection, whole.
TEST(HTTPStreaming, AStalePooledConnectionCostsNoUpload) {
  Runtime rt(2);
  auto dir = work_dir("stream-stale");
  auto seen = std::make_shared<Seen>();
  TcpService local(rt, [seen](StreamPtr c) { return pattern_service(c, seen); });
  auto plain = make_plugin("http2http", format("127.0.0.1:%d", local.port()));
  ASSERT_TRUE(plain);
  TcpService entrance(rt, to_plugin(plain));
  std::string body(20000, '\0');
  fill(body.data(), 0, body.size());
  std::ofstream(dir / "small", std::ios::binary) << body;
  for (const char* framing : {"announced length", "chunked", "announced length again"}) {
    SCOPED_TRACE(framing);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "--data-binary", "@" + (dir / "small").string()};
    if (std::string(framing) == "chunked") argv.insert(argv.end(), {"-H", "Transfer-Encoding: chunked"});
    argv.push_back(format("http://127.0.0.1:%d/stale", entrance.port()));
    auto [rc, out] = run_tool(argv, dir / "curl.out");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "received=20000 mismatches=0");
  }
  EXPECT_EQ(seen->broken.load(), 0);
  plain->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orb::plugin
