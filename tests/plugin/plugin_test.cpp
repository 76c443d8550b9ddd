// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "layer/proxy_protocol.hpp"
#include "plugin/plugin.hpp"
#include "plugin/socks5.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"

namespace orb::plugin {
namespace {

// The record comes from NewClientPluginOptionsByType for the same type, which is what lets opts_as
// downcast it.
config::TypedClientPluginOptions plugin_opts(std::string type) {
  config::TypedClientPluginOptions p;
  p.type = type;
  p.record = config::ClonePtr<config::ClientPluginOptions>(config::NewClientPluginOptionsByType(type));
  return p;
}

template <class T>
T& opts_as(config::TypedClientPluginOptions& p) {
  // A dynamic_cast to a reference throws std::bad_cast when the record is of another type.
  return dynamic_cast<T&>(*p.record.get());
}

proxy::PluginPtr create(std::string type, config::TypedClientPluginOptions opts) {
  // A falsy return means no error; the registry test shows that repeated calls are allowed.
  EXPECT_FALSE(RegisterPlugins());
  auto p = proxy::CreatePlugin(type, proxy::PluginContext{"test-proxy"}, opts);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? *p : nullptr;
}

// Registering each name again, even with a null creator, must fail with the already-registered
// message. The "ftp" lookup uses socks5 options, so only the name decides the failure.
TEST(PluginRegistry, RegistersTheTenNamesOnce) {
  ASSERT_FALSE(RegisterPlugins());
  ASSERT_FALSE(RegisterPlugins()) << "a second call must not fail on its own names";
  for (const char* name : {"http2http", "http2https", "http_proxy", "https2http", "https2https", "socks5",
                           "static_file", "tls2raw", "unix_domain_socket", "virtual_net"}) {
    auto e = proxy::RegisterPluginCreator(name, nullptr);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e.message(), format("plugin [%s] is already registered", name));
  }
  auto ftp = proxy::CreatePlugin("ftp", proxy::PluginContext{"p"}, plugin_opts("socks5"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(), "plugin [ftp] is not registered");
}

TEST(PluginRegistry, CreatesTheStreamPluginsUnderTheirNames) {
  // Each of the four stream plugins must report the name it was created under, and Close must
  // return no error.
  for (const char* name : {"socks5", "tls2raw", "unix_domain_socket", "virtual_net"}) {
    auto p = create(name, plugin_opts(name));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->Name(), name);
    EXPECT_FALSE(p->Close());
  }
}

// Unreadable certificate and key paths make creation itself fail, before any connection arrives.
TEST(PluginRegistry, Tls2RawWithUnreadableFilesFailsCreation) {
  auto o = plugin_opts("tls2raw");
  opts_as<config::TLS2RawPluginOptions>(o).crtPath = "/nonexistent/cert.pem";
  opts_as<config::TLS2RawPluginOptions>(o).keyPath = "/nonexistent/key.pem";
  ASSERT_FALSE(RegisterPlugins());
  EXPECT_FALSE(proxy::CreatePlugin("tls2raw", proxy::PluginContext{"p"}, o).ok());
}

TEST(ProxyListener, QueuesThenDrainsAfterClose) {
  Runtime rt;
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto l = NewProxyListener();
    auto [a, b] = make_pipe(rt.executor());
    // A falsy result from PutConn means the connection was queued.
    EXPECT_FALSE(co_await l->PutConn(Context::background(), a));
    l->close();
    // What was queued before the close is still handed out, then the end.
    auto got = co_await l->accept();
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, a);
    }
    auto end = co_await l->accept();
    EXPECT_FALSE(end.ok());
    if (!end.ok()) {
      EXPECT_EQ(end.error().message(), "listener closed");
    }

    // A connection put into a closed listener is refused and closed, so its
    // peer is not left waiting.
    auto [c, d] = make_pipe(rt.executor());
    auto e = co_await l->PutConn(Context::background(), c);
    EXPECT_TRUE(e);
    // rfind with position 0 matches only at the start, so this is a starts-with check.
    EXPECT_EQ(e.message().rfind("panic error: ", 0), 0u) << e.message();
    char buf[1];
    // The read on d fails because the refused c was closed.
    EXPECT_TRUE((co_await d->read_some(asio::buffer(buf))).err);
  });
}

TEST(ProxyListener, PutWaitsForRoomWhenFull) {
  Runtime rt(2);
  test::run(rt, [&]() -> asio::awaitable<void> {
    auto l = NewProxyListener();
    std::vector<StreamPtr> keep;
    // keep holds the peer ends so the queued pipes stay open while the listener is full.
    for (std::size_t i = 0; i < ProxyListener::kCapacity; ++i) {
      auto [a, b] = make_pipe(rt.executor());
      keep.push_back(b);
      EXPECT_FALSE(co_await l->PutConn(Context::background(), a));
    }
    // The 65th waits until an accept frees a slot, then goes in.
    auto [a, b] = make_pipe(rt.executor());
    // Spawned, because this put blocks until a slot is free. Awaiting it directly would deadlock
    // the test.
    auto put = spawn_result(rt.executor(), Context::background(), l->PutConn(Context::background(), a));
    auto first = co_await l->accept();
    EXPECT_TRUE(first.ok());
    co_await put.wait();
    EXPECT_FALSE(put.error());
    // After the first accept, kCapacity - 1 queued connections remain, plus the one that waited,
    // which makes kCapacity accepts.
    for (std::size_t i = 0; i < ProxyListener::kCapacity; ++i) EXPECT_TRUE((co_await l->accept()).ok());
    l->close();
  });
}

// A Unix socket service that records what it receives and answers "world".
struct UnixService {
  explicit UnixService(asio::any_io_executor ex)
      : path((std::filesystem::temp_directory_path() / format("orb-plugin-%d.sock", getpid())).string()),
        acceptor(ex) {
    // Binding fails if the socket file already exists, so a leftover file from the same pid is
    // removed first.
    std::filesystem::remove(path);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path));
    acceptor.listen();
  }
  ~UnixService() { std::filesystem::remove(path); }

  // Accepts one connection, reads `want` bytes, writes "world" and closes.
  asio::awaitable<std::string> serve_one(std::size_t want) {
    boost::system::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Errors are returned in place of the data, so the test's comparison shows them.
    if (ec) co_return "accept: " + ec.message();
    std::string got(want, '\0');
    // async_read completes only after exactly want bytes, or an error.
    co_await asio::async_read(s, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "read: " + ec.message();
    co_await asio::async_write(s, asio::buffer(std::string("world")), asio::redirect_error(asio::use_awaitable, ec));
    s.close();
    co_return got;
  }

  std::string path;
  asio::local::stream_protocol::acceptor acceptor;
};

// The plugin gets a v2 PROXY header in ConnectionInfo. The Unix service must receive the header
// bytes first and then the user's "hello" as one stream, and "world" must travel back to the user.
TEST(UnixDomainSocketPlugin, SendsTheProxyHeaderFirstThenJoins) {
  Runtime rt(2);
  test::run(rt, [&]() -> asio::awaitable<void> {
    UnixService svc(rt.executor());
    auto o = plugin_opts("unix_domain_socket");
    opts_as<config::UnixDomainSocketPluginOptions>(o).unixPath = svc.path;
    auto p = create("unix_domain_socket", o);
    if (!p) co_return;

    auto hdr = layer::BuildProxyProtocolHeaderStruct({"tcp", "203.0.113.7:40001"}, {"tcp", "198.51.100.1:6000"}, "v2");
    auto wire = hdr.Format();
    EXPECT_TRUE(wire.ok());
    if (!wire.ok()) co_return;

    auto [user, work] = make_pipe(rt.executor());
    proxy::ConnectionInfo info;
    info.Conn = work;
    info.UnderlyingConn = work;
    info.ProxyProtocolHeader = hdr;
    auto handled = spawn(rt.executor(), Context::background(), p->Handle(Context::background(), info));
    EXPECT_FALSE((co_await user->write(asio::buffer(std::string("hello")))).err);

    // Reads the formatted header plus the 5 bytes of "hello".
    auto got = co_await svc.serve_one(wire->size() + 5);
    // The first 12 bytes must be the v2 signature, before the whole stream is compared.
    EXPECT_EQ(got.substr(0, 12), std::string(layer::kProxyProtocolV2Signature));
    EXPECT_EQ(got, *wire + "hello");
    // Ends once the service closes and the plugin passes that close on to the user.
    auto [back, err] = co_await test::read_all(user);
    EXPECT_EQ(back, "world");
    user->close();
    co_await handled.wait();
  });
}

// Each plugin fails on its own path: the socket path does not exist, the TLS handshake fails on
// plain bytes, and virtual_net uses default options. Each case gets a fresh Runtime.
TEST(StreamPlugins, CloseTheWorkConnectionWhenTheyGiveUp) {
  auto uds = plugin_opts("unix_domain_socket");
  opts_as<config::UnixDomainSocketPluginOptions>(uds).unixPath = "/nonexistent/orb-test.sock";
  auto tls = plugin_opts("tls2raw");  // the peer below speaks no TLS: the handshake fails
  opts_as<config::TLS2RawPluginOptions>(tls).localAddr = "127.0.0.1:1";
  const std::pair<const char*, config::TypedClientPluginOptions> cases[] = {
      {"unix_domain_socket", uds},
      {"tls2raw", tls},
      {"virtual_net", plugin_opts("virtual_net")},
  };
  for (const auto& [name, o] : cases) {
    SCOPED_TRACE(name);
    Runtime rt(2);
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto p = create(name, o);
      if (!p) co_return;
      auto [user, work] = make_pipe(rt.executor());
      auto handled = spawn(rt.executor(), Context::background(),
                           p->Handle(Context::background(), proxy::ConnectionInfo{work, work, {}, {}, {}}));
      // virtual_net may have closed before this write: only the close matters.
      co_await user->write(asio::buffer(std::string("not a TLS hello, just bytes\r\n\r\n")));
      auto [back, err] = co_await test::read_all(user);
      // An empty result with the stream ended means the plugin wrote nothing and closed the work
      // end.
      EXPECT_TRUE(back.empty()) << back;
      co_await handled.wait();
    });
  }
}

// Byte strings with embedded zeros.
#define B(x) std::string(x, sizeof(x) - 1)

// Raw SOCKS5 exchanges the usual clients do not produce: each request is
// written whole, the server's complete answer is read up to its close.
TEST(Socks5Server, RefusesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    Socks5Options opts;
    std::string request;
    std::string answer;
  };
  // Answers are compared byte for byte, up to the server's close. B keeps embedded zeros by taking
  // sizeof minus the terminator. "wrong version" expects an empty answer: the server closes
  // without writing.
  const Case cases[] = {
      {"no acceptable method when credentials are required", {"u", "p"}, B("\x05\x01\x00"), B("\x05\xff")},
      {"no-auth not offered by the client", {}, B("\x05\x01\x02"), B("\x05\xff")},
      {"wrong password", {"u", "p"}, B("\x05\x01\x02\x01\x01u\x01x"), B("\x05\x02\x01\x01")},
      {"password only: empty user name required", {"", "s3"}, B("\x05\x01\x02\x01\x01u\x02s3"), B("\x05\x02\x01\x01")},
      {"BIND is not supported", {}, B("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"),
       B("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")},
      {"UDP ASSOCIATE is not supported", {}, B("\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"),
       B("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")},
      {"unknown address type", {}, B("\x05\x01\x00\x05\x01\x00\x09"), B("\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")},
      {"wrong version", {}, B("\x04\x01\x00\x50"), B("")},
      {"connection refused by the target", {}, B("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01"),
       B("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run(rt, [&]() -> asio::awaitable<void> {
      auto [user, work] = make_pipe(rt.executor());
      // spawn_result keeps the session's error so it can be checked after the session ends.
      auto served = spawn_result(rt.executor(), Context::background(), ServeSocks5(Context::background(), work, c.opts));
      EXPECT_FALSE((co_await user->write(asio::buffer(c.request))).err);
      auto [back, err] = co_await test::read_all(user);
      EXPECT_EQ(back, c.answer);
      co_await served.wait();
      // Every refusal in the table, including the empty-answer case, must end ServeSocks5 with an
      // error.
      EXPECT_TRUE(served.error()) << "a refused session must end with its reason";
    });
  }
}

}  // namespace
}  // namespace orb::plugin
