// g++ 12 misreads the recycling allocator of Asio coroutine frames as a
// new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The stream plugins end to end: the built `orbelund-tool run` logged into
// the built orbelund-serverd on loopback, with tcp proxies whose work
// connections go to socks5 (open and with credentials), unix_domain_socket
// (with a PROXY v2 header) and tls2raw (behind encryption and compression,
// so the plugin's connection and the raw one differ). Every byte the
// outside clients send crosses the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "plugin_fixture.hpp"
#include "support/ports.hpp"
#include "support/serverd.hpp"

namespace orb::plugin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "stream-plugins-e2e-token-7e02";
constexpr unsigned char kProxyV2Sig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Ports the other process binds, in a range no other test picks from.
std::uint16_t free_port() { return test::port_below_ephemeral(26000, 1000); }

// The local service tls2raw forwards to: answers the first line upper-cased
// after "got: " and closes, so the client sees the decrypted bytes arrived.
asio::awaitable<void> line_echo(StreamPtr c) {
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    auto r = co_await c->read_some(asio::buffer(buf));
    line.append(buf, r.n);
    if (r.err) break;
  }
  for (auto& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto resp = "got: " + line;
  co_await c->write(asio::buffer(resp));
  c->close();
}

// Reads exactly n bytes, waiting at most `limit` for each; false on end,
// error or timeout.
bool read_full(int fd, void* out, std::size_t n, int limit_ms = 30000) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, limit_ms) <= 0) return false;
    auto r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A local Unix socket service: reads the PROXY v2 header first, keeps it,
// then echoes every byte back until the peer closes.
class UnixEcho {
 public:
  explicit UnixEcho(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~UnixEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fs::remove(path_);
  }
  // The raw header bytes of each connection served so far, in order.
  std::vector<std::string> headers() {
    std::lock_guard lk(mu_);
    return headers_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // One connection at a time: the test drives them one after another.
  void serve(int c) {
    unsigned char fixed[16];
    if (!read_full(c, fixed, sizeof fixed)) return;
    std::string hdr(reinterpret_cast<char*>(fixed), sizeof fixed);
    std::size_t len = (std::size_t{fixed[14]} << 8) | fixed[15];
    std::string rest(len, '\0');
    if (len > 0 && !read_full(c, rest.data(), len)) return;
    hdr += rest;
    {
      std::lock_guard lk(mu_);
      headers_.push_back(hdr);
    }
    char buf[1024];
    while (!stop_) {
      pollfd pfd{c, POLLIN, 0};
      int pr = ::poll(&pfd, 1, 100);
      if (pr < 0) return;
      if (pr == 0) continue;
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0 || ::write(c, buf, static_cast<std::size_t>(n)) != n) return;
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> headers_;
  std::thread thread_;
};

// One server, one tool and the local services, shared by every test of
// the suite: the tests only open outside connections.
struct Tunnel {
  void start() {
    dir_ = work_dir("stream-e2e");
    target_ = std::make_unique<TcpService>(rt_, http_hello);
    echo_ = std::make_unique<TcpService>(rt_, line_echo);
    uds_ = std::make_unique<UnixEcho>(dir_ / "echo.sock");
    std::set<std::uint16_t> ports{target_->port(), echo_->port()};
    for (auto* p : {&server_port_, &open_port_, &auth_port_, &uds_port_, &tls_port_}) {
      *p = free_port();
      ports.insert(*p);
    }
    ASSERT_EQ(ports.size(), 7u);

    server_ = std::make_unique<test::Serverd>(dir_);
    server_->configure(test::server_settings({.bind_port = server_port_,
                                              .allow_ports = {open_port_, auth_port_, uds_port_, tls_port_},
                                              .token = kToken,
                                              .log_to = "serverd.log"}));
    ASSERT_NO_FATAL_FAILURE(server_->start(server_port_));

    std::ofstream(dir_ / "client.toml")
        << test::client_settings({.server_port = server_port_, .token = kToken, .ca_file = server_->ca_file().string()})
        << format(R"(
[[proxies]]
name = "socks-open"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "socks5"

[[proxies]]
name = "socks-auth"
type = "tcp"
remotePort = %d
[proxies.plugin]
type = "socks5"
username = "alice"
password = "s3cret"

[[proxies]]
name = "uds"
type = "tcp"
remotePort = %d
transport.proxyProtocolVersion = "v2"
[proxies.plugin]
type = "unix_domain_socket"
unixPath = "%s"

[[proxies]]
name = "tls"
type = "tcp"
remotePort = %d
transport.useEncryption = true
transport.useCompression = true
[proxies.plugin]
type = "tls2raw"
localAddr = "127.0.0.1:%d"
)",
                  open_port_, auth_port_, uds_port_, (dir_ / "echo.sock").string(), tls_port_, echo_->port());
    tool_ = test::start_tool(dir_ / "client.toml", dir_ / "tool.out");
    ASSERT_TRUE(tool_);
    for (auto port : {open_port_, auth_port_, uds_port_, tls_port_})
      ASSERT_TRUE(test::wait_text(dir_ / "tool.out", "-> running, remote :" + std::to_string(port)))
          << slurp(dir_ / "tool.out");
    ready_ = true;
  }
  ~Tunnel() {
    tool_.reset();
    if (server_) (void)server_->stop();
    uds_.reset();
    echo_.reset();
    target_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Runtime rt_{1};
  bool ready_ = false;
  fs::path dir_;
  std::unique_ptr<TcpService> target_, echo_;
  std::unique_ptr<UnixEcho> uds_;
  std::uint16_t server_port_ = 0, open_port_ = 0, auth_port_ = 0, uds_port_ = 0, tls_port_ = 0;
  std::unique_ptr<test::Serverd> server_;
  std::unique_ptr<Child> tool_;
};

class StreamPluginsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    t_ = new Tunnel;
    t_->start();
  }
  static void TearDownTestSuite() {
    delete t_;
    t_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(t_ && t_->ready_) << "the server and the tool did not start"; }

  static inline Tunnel* t_ = nullptr;
};

TEST_F(StreamPluginsE2E, Socks5WithAndWithoutCredentials) {
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* mode;        // curl's proxy option
    std::string proxy_user;  // "" for none
    bool ok;
  };
  const Case cases[] = {
      {"open, host name resolved by the plugin", t_->open_port_, "--socks5-hostname", "", true},
      {"open, address resolved by curl", t_->open_port_, "--socks5", "", true},
      {"right credentials", t_->auth_port_, "--socks5-hostname", "alice:s3cret", true},
      {"wrong password", t_->auth_port_, "--socks5-hostname", "alice:guess", false},
      {"wrong user", t_->auth_port_, "--socks5-hostname", "bob:s3cret", false},
      {"credentials required but none given", t_->auth_port_, "--socks5-hostname", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", c.mode, format("127.0.0.1:%d", c.port)};
    if (!c.proxy_user.empty()) {
      argv.push_back("--proxy-user");
      argv.push_back(c.proxy_user);
    }
    argv.push_back(format("http://localhost:%d/", t_->target_->port()));
    auto [rc, out] = run_tool(argv, t_->dir_ / "curl.out");
    if (c.ok) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out, kBody);
    } else {
      EXPECT_NE(rc, 0) << out;
      EXPECT_EQ(out.find(kBody), std::string::npos) << out;
    }
  }
}

TEST_F(StreamPluginsE2E, UnixSocketGetsProxyV2HeaderNamingTheOutsideClient) {
  // Two connections one after the other: each gets its own header, and
  // the data after it is the user's, unchanged, both ways.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = t_->uds_->headers().size();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(t_->uds_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    sockaddr_in me{};
    socklen_t me_len = sizeof me;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len), 0);

    const std::string msg = format("ping %d through the unix socket\n", round);
    ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    std::string back(msg.size(), '\0');
    EXPECT_TRUE(read_full(fd, back.data(), back.size()));
    EXPECT_EQ(back, msg);
    ::close(fd);

    auto hs = t_->uds_->headers();
    ASSERT_EQ(hs.size(), before + 1);
    const auto& h = hs.back();
    ASSERT_EQ(h.size(), 16u + 12u) << "an IPv4 address block";
    EXPECT_EQ(std::memcmp(h.data(), kProxyV2Sig, sizeof kProxyV2Sig), 0);
    EXPECT_EQ(static_cast<unsigned char>(h[12]), 0x21) << "version 2, PROXY command";
    EXPECT_EQ(static_cast<unsigned char>(h[13]), 0x11) << "TCP over IPv4";
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    in_addr src{}, dst{};
    std::memcpy(&src, h.data() + 16, 4);
    std::memcpy(&dst, h.data() + 20, 4);
    EXPECT_EQ(src.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(dst.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ((u(24) << 8) | u(25), ntohs(me.sin_port)) << "the outside client's port";
    EXPECT_EQ((u(26) << 8) | u(27), t_->uds_port_) << "the port it connected to";
  }
}

TEST_F(StreamPluginsE2E, Tls2RawOpensslReachesThePlainService) {
  std::ofstream(t_->dir_ / "in.txt") << "ping over tls\n";
  // -quiet keeps the session open after the input ends, until the service
  // closes it; the answer is then in the output.
  auto cmd = format("openssl s_client -quiet -connect 127.0.0.1:%d < '%s'", t_->tls_port_,
                    (t_->dir_ / "in.txt").string());
  auto [rc, out] = run_tool({"sh", "-c", cmd}, t_->dir_ / "s_client.out");
  EXPECT_NE(out.find("got: PING OVER TLS"), std::string::npos) << out;

  // Not TLS at all: the handshake fails and the plugin closes the work
  // connection, so the outside client sees its connection end.
  auto [prc, pout] = run_tool({"curl", "-sS", "--max-time", "30", format("http://127.0.0.1:%d/", t_->tls_port_)},
                              t_->dir_ / "plain.out");
  EXPECT_NE(prc, 0) << pout;
  EXPECT_EQ(pout.find("Operation timed out"), std::string::npos) << pout;
}

}  // namespace
}  // namespace orb::plugin
