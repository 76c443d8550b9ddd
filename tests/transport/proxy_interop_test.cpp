// The proxy steps through real proxies on loopback: tinyproxy (HTTP CONNECT,
// with and without Basic credentials), dante (SOCKS5, without and with user
// name and password) and a small NTLM proxy whose NTLMv2 check is impacket's.
// The target greets first, so a greeting that arrives together with the
// proxy's reply must still reach us.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "transport/proxy_dial.hpp"

namespace orb::transport {
namespace {

namespace fs = std::filesystem;

using test::slurp;


// Greets with "HELLO\n", then echoes.
asio::awaitable<void> greet_and_echo(StreamPtr s) {
  co_await s->write(asio::buffer("HELLO\n", 6));
  co_await copy(s, s);
  s->close();
}

asio::awaitable<void> serve_target(std::shared_ptr<TcpListener> lis) {
  for (;;) {
    auto s = co_await lis->accept();
    if (!s.ok()) co_return;
    spawn(co_await asio::this_coro::executor, Context::background(), greet_and_echo(*s));
  }
}

class ProxyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the directory name keeps two test binaries running at once from sharing configs
    // and daemon logs.
    dir_ = fs::temp_directory_path() / ("proxy_interop_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Port 0 lets the kernel choose; the tinyproxy config later reads the chosen port back through
    // target_->port().
    auto lis = TcpListener::listen(rt_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(lis.ok());
    target_ = *lis;
    // The accept loop runs until the listener closes; TearDown closes it and then waits on this
    // task.
    target_task_ = spawn(rt_.executor(), Context::background(), serve_target(target_));
  }
  void TearDown() override {
    // Order matters: the child processes go first, then closing the listener makes the pending
    // accept fail so serve_target returns, and only then is the task awaited for up to 10 s.
    children_.clear();
    target_->close();
    target_task_.wait_blocking_for(10s);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }

  // The listener's own address string, handed to each proxy as the destination of the CONNECT or
  // SOCKS request.
  std::string target() const { return target_->addr().address; }

  // A port that was free a moment ago, for daemons that want a fixed one.
  static std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed on return, before the daemon starts
  }

  void start(std::vector<std::string> argv, const std::string& name) {
    // Each daemon's output goes to dir_/<name>.log; the SOCKS test attaches "danted-username.log"
    // to its failures, so the name given here must match.
    children_.push_back(std::make_unique<test::Child>(argv, (dir_ / (name + ".log")).string()));
    ASSERT_TRUE(children_.back()->started());
  }

  // Waits until the proxy accepts connections.
  void wait_listening(std::uint16_t port) {
    auto until = SteadyClock::now() + 60s;
    while (SteadyClock::now() < until) {
      bool ok = false;
      // Port and result pointer are coroutine parameters rather than captures, because the lambda
      // object is a temporary that ends before the coroutine finishes, while parameters are copied
      // into the coroutine frame.
      auto t = spawn(rt_.executor(), Context::background(), [](std::uint16_t p, bool* ok) -> asio::awaitable<void> {
        auto c = co_await dial_tcp(Context::background(), "127.0.0.1", p);
        *ok = c.ok();
        if (c.ok()) (*c)->close();
      }(port, &ok));
      // A probe still running after 20 s leaves ok false, and the loop tries again until the 60 s
      // limit.
      t.wait_blocking_for(20s);
      if (ok) return;
      std::this_thread::sleep_for(50ms);
    }
    // FAIL() returns only from this helper; the test body goes on, and the following through()
    // call then reports its own dial error.
    FAIL() << "proxy on port " << port << " never listened";
  }

  // Dials the proxy, runs the step, and checks the target's greeting and an
  // echo come through. Returns the step's error text ("" on success).
  std::string through(const std::string& proxy_url) {
    // Stays "no result" when the coroutine ends before any assignment, as on an unparsable URL or
    // when the 60 s wait expires.
    std::string err = "no result";
    auto t = spawn(rt_.executor(), Context::background(),
                   [](std::string url, std::string target, std::string* err) -> asio::awaitable<void> {
                     // The result is a Result holding an optional; an empty optional (no proxy) is
                     // treated as a failure, since this helper always needs a proxy.
                     auto p = parse_proxy_url(url);
                     EXPECT_TRUE(p.ok() && p->has_value());
                     if (!p.ok() || !p->has_value()) co_return;
                     auto hp = split_host_port((*p)->addr);
                     auto conn = co_await dial_tcp(Context::background(), hp->first, hp->second);
                     if (!conn.ok()) {
                       *err = "dial proxy: " + conn.error().message();
                       co_return;
                     }
                     // Only the handshake is bounded by 30 s; the TCP dial above uses the
                     // unbounded background context.
                     auto ctx = Context::background().with_timeout(30s);
                     // On success the handshake returns the stream to use from then on; a greeting
                     // that arrived in the same read as the proxy's reply has to come out of s, or
                     // the six-byte read below would hang.
                     auto s = co_await proxy_handshake(ctx, *conn, target, **p);
                     if (!s.ok()) {
                       *err = s.error().message();
                       (*conn)->close();
                       co_return;
                     }
                     // read_full waits for exactly six bytes, so a greeting split across several
                     // segments still matches.
                     char hello[6];
                     auto r = co_await read_full(*s, asio::buffer(hello));
                     EXPECT_FALSE(r.err);
                     EXPECT_EQ(std::string(hello, 6), "HELLO\n");
                     // The echo round trip shows that data flows both ways after the handshake,
                     // not only the greeting that was already buffered.
                     co_await (*s)->write(asio::buffer("ping", 4));
                     char back[4];
                     r = co_await read_full(*s, asio::buffer(back));
                     EXPECT_EQ(std::string(back, 4), "ping");
                     (*s)->close();
                     *err = "";
                   }(proxy_url, target(), &err));
    // False means the coroutine was still running after 60 s; err then still holds "no result".
    EXPECT_TRUE(t.wait_blocking_for(60s));
    return err;
  }

  Runtime rt_{2};
  fs::path dir_;
  std::shared_ptr<TcpListener> target_;
  Task target_task_;
  std::vector<std::unique_ptr<test::Child>> children_;
};

TEST_F(ProxyInterop, HttpConnectThroughTinyproxy) {
  struct Case {
    std::string name;
    bool basic_auth;  // proxy demands credentials
    std::string userinfo;
    std::string err;
  };
  // Each err is compared exactly with the text through() returns; an empty one means the greeting
  // and echo must succeed.
  const Case cases[] = {
      {"open proxy", false, "", ""},
      {"right credentials", true, "alice:s3cret@", ""},
      {"no credentials", true, "", "DialTcpByHttpProxy error, StatusCode [407]"},
      // tinyproxy refuses wrong credentials with 401, missing ones with 407.
      {"wrong password", true, "alice:nope@", "DialTcpByHttpProxy error, StatusCode [401]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh tinyproxy on a new port with the config file rewritten, so a config
    // never leaks from one case into the next.
    auto port = free_port();
    auto conf = dir_ / "tinyproxy.conf";
    // ConnectPort limits CONNECT to the target's port, and Listen and Allow keep the proxy on
    // loopback; the BasicAuth line supplies the credentials that the "right credentials" userinfo
    // carries.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort "
                        << target_->port() << "\nMaxClients 20\nLogLevel Info\n"
                        << (c.basic_auth ? "BasicAuth alice s3cret\n" : "");
    start({"tinyproxy", "-d", "-c", conf.string()}, "tinyproxy");
    wait_listening(port);
    // Each userinfo already ends in '@', so an empty one yields a plain host:port URL.
    EXPECT_EQ(through("http://" + c.userinfo + "127.0.0.1:" + std::to_string(port)), c.err);
    // Stops this case's tinyproxy before the next case writes its config and starts another.
    children_.clear();
  }
}

// Dante checks user names and passwords against the system's accounts: the
// test makes a throwaway account, which needs root.
class ThrowawayUser {
 public:
  // useradd -M makes no home directory and gives a nologin shell, and chpasswd reads
  // "name:password" from its standard input; ok_ becomes true only when the whole command line
  // exits with 0.
  ThrowawayUser(std::string name, std::string password) : name_(std::move(name)) {
    auto add = "useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1 && echo '" + name_ + ":" + password +
               "' | chpasswd";
    ok_ = std::system(add.c_str()) == 0;
  }
  ~ThrowawayUser() {
    // The account is deleted only if this object created it.
    if (ok_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST_F(ProxyInterop, Socks5ThroughDante) {
  // Writes a dante config whose socksmethod is `method`, starts danted with a log named after the
  // method, and returns the port once it accepts connections.
  auto run_dante = [&](const std::string& method) {
    auto port = free_port();
    auto conf = dir_ / "danted.conf";
    // clientmethod none leaves the connection-level rules unauthenticated, and socksmethod chooses
    // what the SOCKS5 negotiation demands; both pass rules admit loopback clients to any
    // destination.
    std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " << method
                        << "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                           "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
    start({"danted", "-f", conf.string(), "-N", "1"}, "danted-" + method);
    wait_listening(port);
    return port;
  };
  {
    SCOPED_TRACE("no authentication");
    auto port = run_dante("none");
    EXPECT_EQ(through("socks5://127.0.0.1:" + std::to_string(port)), "");
    children_.clear();
  }
  // The skip comes after the no-authentication case, so that case still counts on machines without
  // root.
  if (getuid() != 0) GTEST_SKIP() << "user name/password case skipped: creating the throwaway account dante checks needs root";
  // The pid, cut to five digits, keeps account names of concurrent runs apart and short.
  auto name = "orbsocks" + std::to_string(getpid() % 100000);
  ThrowawayUser user(name, "Pa55word");
  ASSERT_TRUE(user.ok()) << "could not create the throwaway account " << name;
  auto port = run_dante("username");
  struct Case {
    std::string userinfo, err;
  };
  // Without userinfo the client offers no user name and password method, so a dante that demands
  // one finds no method it accepts.
  const Case cases[] = {
      {name + ":Pa55word@", ""},
      {name + ":wrong@", "socks5: user name or password rejected"},
      {"", "socks5: no acceptable authentication method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    // dante's log is attached so that a failing case shows why it refused or let the connection
    // through.
    EXPECT_EQ(through("socks5://" + c.userinfo + "127.0.0.1:" + std::to_string(port)), c.err)
        << slurp(dir_ / "danted-username.log");
  }
}

TEST_F(ProxyInterop, NtlmThroughImpacketProxy) {
  // ORB_SOURCE_DIR, when set, overrides the source directory compiled into the test when locating
  // the Python proxy script.
  auto script = fs::path(test::env_or("ORB_SOURCE_DIR", ORB_TEST_SOURCE_DIR)) / "tests/support/peers/ntlmproxy/ntlmproxy.py";
  // User, password and domain that the NTLM proxy will accept.
  start({"/usr/bin/python3", script.string(), "alice", "Secret-1", "CORP"}, "ntlmproxy");
  // The proxy writes "LISTEN <address>" once it is bound; the rest of that line becomes the
  // host:port of every URL below.
  auto addr = test::wait_line(dir_ / "ntlmproxy.log", "LISTEN ", 60s);
  ASSERT_FALSE(addr.empty()) << slurp(dir_ / "ntlmproxy.log");
  struct Case {
    std::string userinfo, err;
  };
  // %5C is a percent-encoded backslash separating domain and user; a wrong password, a wrong
  // domain and missing credentials all end in 407.
  const Case cases[] = {
      {"CORP%5Calice:Secret-1@", ""},
      {"corp%5CALICE:Secret-1@", ""},  // NTLM names compare without case
      {"CORP%5Calice:Secret-2@", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"OTHER%5Calice:Secret-1@", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"", "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    EXPECT_EQ(through("ntlm://" + c.userinfo + addr), c.err) << slurp(dir_ / "ntlmproxy.log");
  }
}

}  // namespace
}  // namespace orb::transport
