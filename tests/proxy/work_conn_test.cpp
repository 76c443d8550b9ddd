// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "proxy/proxy.hpp"
#include "proxy_fixtures.hpp"
#include "support/run.hpp"

namespace orb::proxy {
namespace {

using test::eventually;
using test::LogCapture;
using test::make_plugin_opts;
using test::make_proxy;

// A local TCP service that echoes and records everything it received.
class LocalEcho {
 public:
  // Binds port 0 so the system picks a free port, which port() reads back; the accept loop runs
  // under ctx_ and is tracked in group_ so the destructor can wait for it.
  explicit LocalEcho(Runtime& rt) : rt_(rt) {
    auto l = TcpListener::listen(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    group_.add(spawn(rt.executor(), ctx_, accept_loop(listener_, this)));
  }
  // Order matters: closing the listener ends accept_loop, cancelling ctx_ and closing every
  // recorded connection ends the echo loops, and only then does wait_blocking return. Those
  // coroutines hold a raw pointer to this object, so none may still run once the members are
  // destroyed.
  ~LocalEcho() {
    listener_->close();
    ctx_.cancel();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->close();
    }
    group_.wait_blocking();
  }
  std::uint16_t port() const { return listener_->port(); }
  int accepts() const { return accepts_.load(); }
  // Returns a copy taken under the lock, since echo tasks append from runtime threads.
  std::string received() {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  // Each accepted connection is recorded in conns_ before its echo task starts, so the destructor
  // can close it; a failed accept ends the loop.
  static asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> l, LocalEcho* e) {
    for (;;) {
      auto c = co_await l->accept();
      if (!c) co_return;
      ++e->accepts_;
      {
        std::lock_guard lk(e->mu_);
        e->conns_.push_back(*c);
      }
      e->group_.add(spawn(e->rt_.executor(), e->ctx_, echo(*c, e)));
    }
  }
  // Bytes are recorded before they are written back, so received() shows them even if the write
  // fails; the first read or write error ends the loop and closes the connection.
  static asio::awaitable<void> echo(StreamPtr c, LocalEcho* e) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto r = co_await c->read_some(asio::buffer(buf));
      if (r.err) break;
      {
        std::lock_guard lk(e->mu_);
        e->received_.append(buf.data(), r.n);
      }
      if ((co_await c->write(asio::buffer(buf.data(), r.n))).err) break;
    }
    c->close();
  }

  Runtime& rt_;
  Context ctx_ = Context::background().with_cancel();
  std::shared_ptr<TcpListener> listener_;
  TaskGroup group_;
  std::mutex mu_;
  std::vector<StreamPtr> conns_;
  std::string received_;
  std::atomic<int> accepts_{0};
};

// Deterministic linear congruential sequence with a fixed seed, so every run sends the same bytes;
// each byte is the top 8 bits of the 32-bit state, because the low bits of a power-of-two modulus
// generator repeat quickly.
std::string pseudo_random(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

struct WorkConnFixture {
  WorkConnFixture() {
    log::Options o;
    o.level = log::Level::Trace;
    (void)log::init(o);
    // The token must match the one the tests pass to NewCryptoReadWriter, or the encrypted far end
    // cannot decode.
    common.auth.token = "secret-token";
  }
  // NewProxy yields null on failure; this only records the failure, so callers check the pointer
  // before using it.
  ProxyPtr build(const config::TypedProxyConfig& cfg) {
    auto p = NewProxy(Context::background(), log::Logger().with_prefix("proxy", cfg.GetBaseConfig().name), cfg,
                      common, nullptr);
    EXPECT_TRUE(p);
    return p;
  }
  // Serves one work connection and returns the server's end of it.
  StreamPtr serve(ProxyPtr p, msg::StartWorkConn m) {
    // The proxy gets end a and the test keeps end b; the task joins tasks so the destructor waits
    // for InWorkConn to return.
    auto [a, b] = make_pipe(rt.executor());
    tasks.add(spawn(rt.executor(), Context::background(), serve_one(std::move(p), a, std::move(m))));
    return b;
  }
  static asio::awaitable<void> serve_one(ProxyPtr p, StreamPtr conn, msg::StartWorkConn m) {
    co_await p->InWorkConn(std::move(conn), std::move(m));
  }
  // Runs before any member is destroyed, so the runtime and log capture still exist while the
  // served connections finish.
  ~WorkConnFixture() { tasks.wait_blocking(); }

  Runtime rt{2};
  LogCapture log;
  config::ClientCommonConfig common;
  TaskGroup tasks;
};

// Reads until end of stream or error.
asio::awaitable<std::string> read_until_end(StreamPtr s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = co_await s->read_some(asio::buffer(buf));
    // Bytes are appended before the error check, so data that arrives together with end of stream
    // is kept.
    out.append(buf, r.n);
    if (r.err) co_return out;
  }
}

TEST(WorkConnection, LayersCarryDataBothWays) {
  struct Case {
    const char* name;
    bool enc, comp;
    const char* limit;
    const char* mode;
    bool want_limiter;
  };
  // Only a limit with mode "client" gives the proxy a limiter; a limit with mode "server" leaves
  // it without one.
  const Case cases[] = {
      {"plain", false, false, "", "", false},
      {"encryption", true, false, "", "", false},
      {"compression", false, true, "", "", false},
      {"both", true, true, "", "", false},
      {"both, client-side limit", true, true, "10MB", "client", true},
      {"server-side limit only", false, false, "10MB", "server", false},
  };
  WorkConnFixture f;
  LocalEcho echo(f.rt);
  // 200 KiB spans many reads of the echo's 16 KiB buffer and of the layers' chunks.
  auto payload = pseudo_random(200 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = make_proxy("tcp", "t", echo.port());
    auto& tr = cfg.GetBaseConfig().transport;
    tr.useEncryption = c.enc;
    tr.useCompression = c.comp;
    // `*c.limit` is false for an empty string, so Parse runs only when a limit is given.
    if (*c.limit) tr.bandwidthLimit = *config::BandwidthQuantity::Parse(c.limit);
    tr.bandwidthLimitMode = c.mode;
    auto p = f.build(cfg);
    ASSERT_TRUE(p);
    // A "tcp" proxy is expected to be a GeneralTCPProxy; the cast result is used without a null
    // check.
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<GeneralTCPProxy>(p)->base().limiter), c.want_limiter);

    // The server's end, unwrapped in the mirror order: encryption nearest
    // the wire, compression inside it. A client that layered them the other
    // way round would not decode here.
    auto far = f.serve(p, msg::StartWorkConn{.proxy_name = "t"});
    if (c.enc) far = *layer::NewCryptoReadWriter(far, "secret-token");
    if (c.comp) far = layer::CompressStream(far);
    // The writer runs as its own task so reading starts at once and echoed data is drained while
    // the payload is still going out.
    orb::test::run(f.rt, [&]() -> asio::awaitable<void> {
      auto writer = spawn(f.rt.executor(), Context::background(),
                          [](StreamPtr s, std::string data) -> asio::awaitable<void> {
                            EXPECT_FALSE((co_await s->write(asio::buffer(data))).err);
                          }(far, payload));
      std::string back(payload.size(), '\0');
      auto r = co_await read_full(far, asio::buffer(back));
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(back == payload) << "echo differs";
      co_await writer.wait();
      // Closing the far end ends the work connection, which lets the proxy log "join connections
      // closed".
      far->close();
    });
  }
  // The log is shared by all cases; only cases with both layers on produce this exact line.
  EXPECT_TRUE(f.log.contains("[t] handle tcp work connection, useEncryption: true, useCompression: true"));
  EXPECT_TRUE(f.log.contains("joined local service connection for tunnel [t]"));
  // Polled, because the join ends asynchronously after the last close.
  EXPECT_TRUE(eventually([&] { return f.log.contains("join connections closed"); }));
}

TEST(WorkConnection, ProxyProtocolHeaderComesFirst) {
  std::string v2_ipv4 = std::string(layer::kProxyProtocolV2Signature) + std::string("\x21\x11\x00\x0c", 4) +
                        std::string("\x01\x02\x03\x04\x0a\x00\x00\x01\x16\x2e\x00\x50", 12);
  struct Case {
    const char* name;
    const char* version;
    msg::StartWorkConn m;
    std::string want_prefix;  // what the local service reads before the payload
  };
  // A header is expected only when a version is set, the source address is non-empty and the
  // source port is non-zero; v1 without a destination address writes 127.0.0.1.
  const Case cases[] = {
      {"v1, destination defaults to loopback", "v1", {.src_addr = "1.2.3.4", .src_port = 5678, .dst_port = 6000},
       "PROXY TCP4 1.2.3.4 127.0.0.1 5678 6000\r\n"},
      {"v2", "v2", {.src_addr = "1.2.3.4", .dst_addr = "10.0.0.1", .src_port = 5678, .dst_port = 80}, v2_ipv4},
      {"any other value is v2", "v3", {.src_addr = "1.2.3.4", .dst_addr = "10.0.0.1", .src_port = 5678, .dst_port = 80},
       v2_ipv4},
      {"no source address: no header", "v1", {.dst_addr = "10.0.0.1", .dst_port = 80}, ""},
      {"source port 0: no header", "v2", {.src_addr = "1.2.3.4", .dst_port = 80}, ""},
      {"not configured: no header", "", {.src_addr = "1.2.3.4", .src_port = 5678, .dst_port = 80}, ""},
  };
  WorkConnFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh echo per case, so received() holds only this case's bytes.
    LocalEcho echo(f.rt);
    auto cfg = make_proxy("tcp", "pp", echo.port());
    cfg.GetBaseConfig().transport.proxyProtocolVersion = c.version;
    auto far = f.serve(f.build(cfg), c.m);
    orb::test::run(f.rt, [&]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await far->write(asio::buffer("hello", 5))).err);
    });
    auto want = c.want_prefix + "hello";
    // Waits until at least as many bytes as expected have arrived, then compares them exactly, so
    // extra bytes also fail.
    EXPECT_TRUE(eventually([&] { return echo.received().size() >= want.size(); }));
    EXPECT_EQ(echo.received(), want);
    far->close();
    // The work connection must be finished before this case's echo is destroyed at the end of the
    // iteration.
    f.tasks.wait_blocking();
  }
}

TEST(WorkConnection, LocalServiceDownClosesTheWorkConnection) {
  WorkConnFixture f;
  std::uint16_t port = 0;
  {
    auto l = TcpListener::listen(f.rt.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    // Listening and then closing yields a port with nothing behind it, so the proxy's dial fails.
    port = (*l)->port();
    (*l)->close();
  }
  auto far = f.serve(f.build(make_proxy("tcp", "down", port)), msg::StartWorkConn{});
  orb::test::run(f.rt, [&]() -> asio::awaitable<void> {
    auto got = co_await read_until_end(far);
    // The proxy closes the work connection without writing anything to it.
    EXPECT_EQ(got, "");
  });
  // The connection is closed first, the line written right after.
  EXPECT_TRUE(eventually(
      [&] { return f.log.contains("[down] connect to local service [127.0.0.1:" + std::to_string(port) + "] error: "); }));
}

// Records what a plugin was handed.
struct RecordingPlugin final : Plugin {
  // Counted, so the test can check that closing the proxy closes the plugin exactly once.
  Error Close() override {
    ++closes;
    return {};
  }
  asio::awaitable<void> Handle(Context, ConnectionInfo info) override {
    {
      std::lock_guard lk(mu);
      got = info;
    }
    ++handled;
    // Serve it a little: echo one message so the wrapped stream is shown to work.
    char buf[16];
    // One read of at most 16 bytes, enough for the 4-byte "ping".
    auto r = co_await info.Conn->read_some(asio::buffer(buf));
    if (!r.err) (void)co_await info.Conn->write(asio::buffer(buf, r.n));
    // Closing ends the test's read_until_end.
    info.Conn->close();
  }
  std::string Name() const override { return "static_file"; }

  std::mutex mu;
  ConnectionInfo got;
  std::atomic<int> handled{0}, closes{0};
};

TEST(WorkConnection, PluginGetsTheConnectionAndLocalIsNeverDialled) {
  // The registry is process-wide: register once per process.
  static std::shared_ptr<RecordingPlugin> plugin;
  // The creator captures nothing and reads this static, so each run of the test replaces the
  // object the creator hands out.
  plugin = std::make_shared<RecordingPlugin>();
  static std::once_flag registered;
  std::call_once(registered, [] {
    EXPECT_FALSE(RegisterPluginCreator(config::PluginStaticFile,
                                       [](PluginContext pctx, const config::TypedClientPluginOptions& o)
                                           -> Result<PluginPtr> {
                                         EXPECT_EQ(pctx.Name, "files");
                                         EXPECT_EQ(o.type, "static_file");
                                         return PluginPtr(plugin);
                                       }));
  });
  // A second registration is refused whatever creator it carries, here null.
  EXPECT_EQ(RegisterPluginCreator(config::PluginStaticFile, nullptr).message(),
            "plugin [static_file] is already registered");

  WorkConnFixture f;
  LocalEcho echo(f.rt);
  auto cfg = make_proxy("tcp", "files", echo.port());
  cfg.GetBaseConfig().backend.plugin = make_plugin_opts(config::PluginStaticFile);
  // Encryption and a v2 header make the plugin receive a decrypted stream and a parsed header, not
  // the raw wire.
  cfg.GetBaseConfig().transport.useEncryption = true;
  cfg.GetBaseConfig().transport.proxyProtocolVersion = "v2";
  auto p = f.build(cfg);
  // Run returns an Error, where an empty value means success.
  ASSERT_FALSE(p->Run());
  auto wire = f.serve(p, msg::StartWorkConn{.src_addr = "1.2.3.4", .src_port = 5678, .dst_port = 80});
  orb::test::run(f.rt, [&]() -> asio::awaitable<void> {
    auto far = *layer::NewCryptoReadWriter(wire, "secret-token");
    EXPECT_FALSE((co_await far->write(asio::buffer("ping", 4))).err);
    auto back = co_await read_until_end(far);
    EXPECT_EQ(back, "ping");
  });
  f.tasks.wait_blocking();
  EXPECT_EQ(plugin->handled.load(), 1);
  {
    std::lock_guard lk(plugin->mu);
    // The plugin's stream wraps the underlying one, so the two pointers differ.
    EXPECT_TRUE(plugin->got.Conn && plugin->got.UnderlyingConn && plugin->got.Conn != plugin->got.UnderlyingConn);
    EXPECT_EQ(plugin->got.SrcAddr, (Addr{"tcp", "1.2.3.4:5678"}));
    // No destination address was sent, so it defaults to loopback, as in the v1 header case.
    EXPECT_EQ(plugin->got.DstAddr, (Addr{"tcp", "127.0.0.1:80"}));
    ASSERT_TRUE(plugin->got.ProxyProtocolHeader);
    EXPECT_EQ(plugin->got.ProxyProtocolHeader->version, 2);
  }
  // The plugin path never dials the local service.
  EXPECT_EQ(echo.accepts(), 0);
  EXPECT_TRUE(f.log.contains("[files] handle by plugin: static_file"));
  EXPECT_TRUE(f.log.contains("handle by plugin finished"));
  p->Close();
  EXPECT_EQ(plugin->closes.load(), 1);
  // Drops the static reference so this object does not live on into later runs.
  plugin.reset();
}

}  // namespace
}  // namespace orb::proxy
