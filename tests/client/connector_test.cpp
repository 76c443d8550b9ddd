// The connector against our own server-side listener, over every transport,
// TLS and multiplexing combination; TLS failures and the marker byte seen
// on the wire; the outbound proxy through real proxies: tinyproxy (HTTP
// CONNECT), dante (SOCKS5), microsocks (SOCKS5 with user name and
// password) and an NTLM proxy that checks NTLMv2 with impacket.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/connector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/pki.hpp"
#include "transport/server_listener.hpp"

namespace orb::client {
namespace {

namespace fs = std::filesystem;
namespace tr = orb::transport;

asio::awaitable<void> echo(StreamPtr s) {
  co_await copy(s, s);
  s->close();
}

asio::awaitable<void> serve_echo(std::shared_ptr<tr::ServerListener> l) {
  for (;;) {
    auto s = co_await l->accept();
    if (!s) co_return;
    spawn(co_await asio::this_coro::executor, Context::background(), echo(*s));
  }
}

// Opens `n` streams at once, each echoing its own payload.
asio::awaitable<void> echo_streams(ConnectorPtr c, int n, std::string* err) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Task> tasks;
  auto errors = std::make_shared<std::vector<std::string>>(n);
  for (int i = 0; i < n; ++i) {
    tasks.push_back(spawn(ex, Context::background(),
                          [](ConnectorPtr c, int i, std::shared_ptr<std::vector<std::string>> errors) -> asio::awaitable<void> {
                            auto s = co_await c->Connect();
                            if (!s) {
                              (*errors)[i] = s.error().message();
                              co_return;
                            }
                            auto payload = test::pseudo_random_bytes(48 * 1024 + i, i + 1);
                            auto w = co_await (*s)->write(asio::buffer(payload));
                            std::string back(payload.size(), '\0');
                            auto r = co_await read_full(*s, asio::buffer(back));
                            if (w.err || r.err || back != payload) (*errors)[i] = "echo mismatch";
                            (*s)->close();
                          }(c, i, errors)));
  }
  for (auto& t : tasks) co_await t.wait();
  for (auto& e : *errors)
    if (!e.empty()) *err = e;
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("connector_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto ca = tr::pki::generate_ca();
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    std::ofstream(ca_file()) << ca_.cert_pem;
    auto server = tr::pki::issue_server(ca_, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1", "::1"}});
    ASSERT_TRUE(server.ok());
    ASSERT_FALSE(tr::pki::write_pem(*server, dir_ / "server.crt", dir_ / "server.key"));
    auto client = tr::pki::issue_server(ca_, {.dns_names = {"client"}, .client_auth = true});
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE(tr::pki::write_pem(*client, dir_ / "client.crt", dir_ / "client.key"));
  }
  void TearDown() override {
    if (listener_) listener_->close();
    if (server_task_.valid()) server_task_.wait_blocking_for(20s);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string ca_file() const { return (dir_ / "ca.crt").string(); }

  // Starts an echoing server for `protocol`; with `client_ca` it requires a
  // client certificate from that CA.
  void start_server(const std::string& protocol, bool mux, const std::string& host = "127.0.0.1",
                    const std::string& client_ca = "") {
    tr::ServerListenerOptions o;
    o.protocol = protocol;
    auto crt = (dir_ / "server.crt").string(), key = (dir_ / "server.key").string();
    auto tls = tr::NewServerTLSConfig(crt, key, client_ca);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    o.tls = *tls;
    o.quic.cert_file = crt;
    o.quic.key_file = key;
    o.quic.ca_file = client_ca;
    o.tcp_mux = mux;
    auto l = tr::ServerListener::listen(rt_.executor(), host, 0, o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = *l;
    server_task_ = spawn(rt_.executor(), Context::background(), serve_echo(listener_));
  }

  config::ClientCommonConfig make_cfg(const std::string& protocol, bool tls, bool mux) {
    config::ClientCommonConfig c;
    c.serverAddr = "127.0.0.1";
    EXPECT_FALSE(c.Complete());
    c.serverPort = listener_ ? listener_->port() : 7000;
    c.transport.protocol = protocol;
    c.transport.proxyURL = "";
    c.transport.tls.enable = tls;
    c.transport.tcpMux = mux;
    c.transport.tls.tls.trustedCaFile = ca_file();
    return c;
  }

  // Opens a connector and echoes over `n` streams; "" or the first error.
  std::string run_echo(const config::ClientCommonConfig& cfg, int n = 4) {
    std::string err;
    auto t = spawn(rt_.executor(), Context::background(),
                   [](config::ClientCommonConfig cfg, int n, std::string* err) -> asio::awaitable<void> {
                     auto c = NewConnector(Context::background(), cfg);
                     if (auto e = co_await c->Open()) {
                       *err = e.message();
                       co_return;
                     }
                     co_await echo_streams(c, n, err);
                     EXPECT_FALSE(c->Close());
                     EXPECT_FALSE(c->Close());
                     auto after = co_await c->Connect();
                     EXPECT_FALSE(after.ok()) << "Connect after Close";
                   }(cfg, n, &err));
    EXPECT_TRUE(t.wait_blocking_for(90s));
    return err;
  }

  Runtime rt_{2};
  fs::path dir_;
  tr::pki::Credential ca_;
  std::shared_ptr<tr::ServerListener> listener_;
  Task server_task_;
};

TEST_F(ConnectorTest, EveryTransportTlsAndMultiplexing) {
  struct Case {
    std::string protocol;
    bool tls, mux;
  };
  std::vector<Case> cases;
  for (std::string p : {"tcp", "kcp", "websocket"})
    for (bool tls : {false, true})
      for (bool mux : {false, true}) cases.push_back({p, tls, mux});
  for (bool mux : {false, true}) cases.push_back({"wss", true, mux});
  cases.push_back({"quic", true, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.tls ? " tls" : " plain") + (c.mux ? " mux" : " direct"));
    start_server(c.protocol, c.mux);
    auto cfg = make_cfg(c.protocol, c.tls, c.mux);
    EXPECT_EQ(run_echo(cfg), "");
    // With the marker byte in front of TLS too.
    if (c.tls && c.protocol != "quic" && c.protocol != "wss") {
      cfg.transport.tls.disableCustomTLSFirstByte = false;
      EXPECT_EQ(run_echo(cfg, 2), "");
    }
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

TEST_F(ConnectorTest, TlsPeerChecks) {
  auto other_ca = tr::pki::generate_ca({.common_name = "Other CA"});
  ASSERT_TRUE(other_ca.ok());
  auto other_ca_file = (dir_ / "other-ca.crt").string();
  std::ofstream(other_ca_file) << other_ca->cert_pem;
  struct Case {
    std::string name;
    std::string protocol = "tcp";
    bool tls_enable = true;
    std::string ca, server_name, cert, key;
    bool require_client_cert = false;
    std::string want;  // substring of the error, "" for success
  };
  auto crt = (dir_ / "client.crt").string(), key = (dir_ / "client.key").string();
  std::vector<Case> cases = {
      {.name = "wrong CA", .ca = other_ca_file, .want = "certificate verify failed"},
      {.name = "wrong host name", .server_name = "other.example", .want = "certificate verify failed"},
      {.name = "host name matches", .server_name = "localhost"},
      // TLS 1.3: the client's handshake ends before the server checks its
      // certificate, so the refusal shows on the stream's first read.
      {.name = "client certificate required, none given", .require_client_cert = true, .want = "echo mismatch"},
      {.name = "client certificate given", .cert = crt, .key = key, .require_client_cert = true},
      // wss always runs TLS; with tls.enable off no CA file is passed, so
      // the system store cannot vouch for our test CA.
      {.name = "wss without tls.enable", .protocol = "wss", .tls_enable = false, .want = "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.protocol, false, "127.0.0.1", c.require_client_cert ? ca_file() : "");
    auto cfg = make_cfg(c.protocol, c.tls_enable, false);
    if (!c.ca.empty()) cfg.transport.tls.tls.trustedCaFile = c.ca;
    cfg.transport.tls.tls.serverName = c.server_name;
    cfg.transport.tls.tls.certFile = c.cert;
    cfg.transport.tls.tls.keyFile = c.key;
    auto err = run_echo(cfg, 1);
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

// What the connector writes first, seen by a raw TCP accept.
TEST_F(ConnectorTest, MarkerByteOnTheWire) {
  struct Case {
    std::string name;
    bool tls, marker;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"marker then client hello", true, true, std::string("\x17\x16", 2)},
      {"default: client hello only", true, false, std::string("\x16", 1)},
      {"no TLS: no marker whatever the flag", false, true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    auto captured = std::make_shared<std::string>();
    auto server = spawn(rt_.executor(), Context::background(),
                        [](std::shared_ptr<TcpListener> l, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
                          auto s = co_await l->accept();
                          if (!s) co_return;
                          char buf[2];
                          auto r = co_await read_full(*s, asio::buffer(buf));
                          out->assign(buf, r.n);
                          (*s)->close();
                        }(*l, captured));
    config::ClientCommonConfig cfg = make_cfg("tcp", c.tls, false);
    cfg.serverPort = (*l)->port();
    cfg.transport.tls.disableCustomTLSFirstByte = !c.marker;
    auto t = spawn(rt_.executor(), Context::background(),
                   [](config::ClientCommonConfig cfg) -> asio::awaitable<void> {
                     auto conn = NewConnector(Context::background(), cfg);
                     EXPECT_FALSE(co_await conn->Open());
                     auto s = co_await conn->Connect();
                     if (s) {
                       co_await (*s)->write(asio::buffer("xy", 2));
                       (*s)->close();
                     }
                   }(cfg));
    ASSERT_TRUE(t.wait_blocking_for(60s));
    ASSERT_TRUE(server.wait_blocking_for(60s));
    EXPECT_TRUE(captured->starts_with(c.want_prefix))
        << "first bytes: " << std::hex << (captured->empty() ? -1 : int(static_cast<unsigned char>((*captured)[0])));
    (*l)->close();
  }
}

// connectServerLocalIP binds the TCP dial; a name that does not resolve
// leaves it unbound rather than failing.
TEST_F(ConnectorTest, LocalAddressBinding) {
  struct Case {
    std::string local_ip, want_host;
  };
  std::vector<Case> cases = {{"127.0.0.2", "127.0.0.2"}, {"no-such-host.invalid", "127.0.0.1"}, {"", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_ip);
    auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    auto seen = std::make_shared<std::string>();
    auto server = spawn(rt_.executor(), Context::background(),
                        [](std::shared_ptr<TcpListener> l, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
                          auto s = co_await l->accept();
                          if (!s) co_return;
                          *out = (*s)->remote_addr().address;
                          (*s)->close();
                        }(*l, seen));
    auto cfg = make_cfg("tcp", false, false);
    cfg.serverPort = (*l)->port();
    cfg.transport.connectServerLocalIP = c.local_ip;
    auto t = spawn(rt_.executor(), Context::background(), [](config::ClientCommonConfig cfg) -> asio::awaitable<void> {
      auto conn = NewConnector(Context::background(), cfg);
      EXPECT_FALSE(co_await conn->Open());
      auto s = co_await conn->Connect();
      EXPECT_TRUE(s.ok()) << s.error().message();
      if (s) (*s)->close();
    }(cfg));
    ASSERT_TRUE(t.wait_blocking_for(60s));
    ASSERT_TRUE(server.wait_blocking_for(60s));
    auto hp = split_host_port(*seen);
    ASSERT_TRUE(hp.ok()) << *seen;
    EXPECT_EQ(hp->first, c.want_host);
    (*l)->close();
  }
}

TEST_F(ConnectorTest, AddressesAndLifecycle) {
  config::ClientCommonConfig cfg;
  cfg.serverAddr = "::1";
  cfg.serverPort = 7000;
  EXPECT_EQ(server_address(cfg), "[::1]:7000");

  // Close before Open, and twice: success, nothing happens.
  auto c = NewConnector(Context::background(), make_cfg("tcp", false, true));
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(c->Close());

  // An IPv6 server, when the machine has ::1.
  auto probe = TcpListener::listen(rt_.executor(), "::1", 0);
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback";
  (*probe)->close();
  start_server("tcp", true, "::1");
  auto v6 = make_cfg("tcp", true, true);
  v6.serverAddr = "::1";
  EXPECT_EQ(run_echo(v6, 2), "");
}

TEST_F(ConnectorTest, ProxyFailures) {
  struct Case {
    std::string name, protocol, proxy, want;
  };
  std::vector<Case> cases = {
      {"https proxy", "tcp", "https://127.0.0.1:3128", "ProxyType must be http or socks5 or ntlm, not [https]"},
      {"unsupported protocol", "sctp", "", "unsupport protocol: sctp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = make_cfg(c.protocol, false, false);
    cfg.transport.proxyURL = c.proxy;
    EXPECT_EQ(run_echo(cfg, 1), c.want);
  }
}

// KCP and QUIC cannot go through a TCP proxy: with a proxy URL (here one
// where nothing listens, so a dial through it would fail) they dial the
// server directly and say so in one warning line, without the password.
TEST_F(ConnectorTest, UdpProtocolsIgnoreTheProxy) {
  std::uint16_t dead_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  struct Case {
    std::string protocol;
    bool mux;
  };
  const Case cases[] = {{"kcp", false}, {"kcp", true}, {"quic", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.mux ? " mux" : " direct"));
    start_server(c.protocol, c.mux);
    auto cfg = make_cfg(c.protocol, true, c.mux);
    cfg.transport.proxyURL = "http://alice:pa55word@127.0.0.1:" + std::to_string(dead_port);
    std::string log;
    log::capture_for_tests(&log);
    EXPECT_EQ(run_echo(cfg, 3), "");
    log::capture_for_tests(nullptr);
    const std::string want = "proxy [http://alice:***@127.0.0.1:" + std::to_string(dead_port) +
                             "] is ignored for protocol [" + c.protocol + "]";
    auto first = log.find(want);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(want, first + 1), std::string::npos) << "warned more than once:\n" << log;
    EXPECT_EQ(log.find("pa55word"), std::string::npos) << log;
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

class ConnectorProxyTest : public ConnectorTest {
 protected:
  static std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  void start_tinyproxy(std::uint16_t port, std::uint16_t target_port, bool basic_auth) {
    auto conf = dir_ / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << target_port
                        << "\nMaxClients 20\nLogLevel Info\n"
                        << (basic_auth ? "BasicAuth alice s3cret\n" : "");
    child_ = std::make_unique<test::Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()},
                                           (dir_ / "tinyproxy.log").string());
    ASSERT_TRUE(child_->started());
    wait_listening(port);
  }
  static void wait_listening(std::uint16_t port) {
    auto until = SteadyClock::now() + 60s;
    while (SteadyClock::now() < until) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "proxy never listened on port " << port;
  }
  std::unique_ptr<test::Child> child_;
};

TEST_F(ConnectorProxyTest, ThroughTinyproxy) {
  struct Case {
    std::string name, protocol;
    bool mux;
    bool basic_auth;
    std::string userinfo, want;
  };
  std::vector<Case> cases = {
      {"tcp with mux, credentials", "tcp", true, true, "alice:s3cret@", ""},
      {"tcp direct, open proxy", "tcp", false, false, "", ""},
      {"websocket over the proxy", "websocket", true, false, "", ""},
      {"missing credentials", "tcp", false, true, "", "DialTcpByHttpProxy error, StatusCode [407]"},
      // The proxy cannot carry UDP: it is ignored, the session still works.
      {"kcp ignores the proxy", "kcp", true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.protocol, c.mux);
    auto port = free_port();
    start_tinyproxy(port, listener_->port(), c.basic_auth);
    auto cfg = make_cfg(c.protocol, true, c.mux);
    cfg.transport.proxyURL = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(port);
    std::string log;
    log::capture_for_tests(&log);
    EXPECT_EQ(run_echo(cfg, 2), c.want);
    log::capture_for_tests(nullptr);
    bool warned = log.find("is ignored for protocol [kcp]") != std::string::npos;
    EXPECT_EQ(warned, c.protocol == "kcp") << log;
    child_.reset();
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

// SOCKS5 through dante (no authentication), with the marker byte and TLS
// behind the proxy handshake.
TEST_F(ConnectorProxyTest, ThroughDante) {
  start_server("tcp", true);
  auto port = free_port();
  auto conf = dir_ / "danted.conf";
  std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none"
                      << "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                         "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
  child_ = std::make_unique<test::Child>(std::vector<std::string>{"danted", "-f", conf.string(), "-N", "1"},
                                         (dir_ / "danted.log").string());
  ASSERT_TRUE(child_->started());
  wait_listening(port);
  auto cfg = make_cfg("tcp", true, true);
  cfg.transport.tls.disableCustomTLSFirstByte = false;
  cfg.transport.proxyURL = "socks5://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(run_echo(cfg, 3), "");
}

// SOCKS5 with user name and password, through microsocks (dante checks
// its logins against system accounts; microsocks takes them as arguments).
TEST_F(ConnectorProxyTest, Socks5LoginThroughMicrosocks) {
  struct Case {
    std::string name, protocol;
    bool mux;
    std::string userinfo, want;
  };
  const Case cases[] = {
      {"tcp with mux and the marker byte", "tcp", true, "alice:s3cret@", ""},
      {"websocket, one connection per stream", "websocket", false, "alice:s3cret@", ""},
      {"wrong password", "tcp", false, "alice:wrong@", "socks5: user name or password rejected"},
      {"no credentials", "tcp", true, "", "socks5: no acceptable authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.protocol, c.mux);
    auto port = free_port();
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P",
                                 "s3cret"},
        (dir_ / "microsocks.log").string());
    ASSERT_TRUE(child_->started());
    wait_listening(port);
    auto cfg = make_cfg(c.protocol, true, c.mux);
    cfg.transport.tls.disableCustomTLSFirstByte = c.protocol != "tcp";
    cfg.transport.proxyURL = "socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(run_echo(cfg, 3), c.want);
    child_.reset();
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

// NTLM over HTTP CONNECT against a proxy that verifies the NTLMv2 response
// with impacket: the right password gets through, with the connection
// multiplexed or one per stream; a wrong one ends in the proxy's 407.
TEST_F(ConnectorProxyTest, NtlmThroughImpacketProxy) {
  auto script =
      fs::path(test::env_or("ORB_SOURCE_DIR", ORB_TEST_SOURCE_DIR)) / "tests/support/peers/ntlmproxy/ntlmproxy.py";
  child_ = std::make_unique<test::Child>(
      std::vector<std::string>{"/usr/bin/python3", script.string(), "alice", "Secret-1", "CORP"},
      (dir_ / "ntlmproxy.log").string());
  ASSERT_TRUE(child_->started());
  auto addr = test::wait_line(dir_ / "ntlmproxy.log", "LISTEN ", 60s);
  ASSERT_FALSE(addr.empty()) << "the NTLM proxy did not start";
  struct Case {
    std::string name, protocol;
    bool mux;
    std::string userinfo, want;
  };
  const Case cases[] = {
      {"tcp with mux", "tcp", true, "CORP%5Calice:Secret-1@", ""},
      {"wss, one connection per stream", "wss", false, "CORP%5Calice:Secret-1@", ""},
      {"wrong password", "tcp", true, "CORP%5Calice:Secret-2@", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.protocol, c.mux);
    auto cfg = make_cfg(c.protocol, true, c.mux);
    cfg.transport.proxyURL = "ntlm://" + c.userinfo + addr;
    EXPECT_EQ(run_echo(cfg, 3), c.want);
    listener_->close();
    server_task_.wait_blocking_for(20s);
    listener_.reset();
  }
}

}  // namespace
}  // namespace orb::client
