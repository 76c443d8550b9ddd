// The configuration client against the local configuration service and,
// for faults the service never produces, a small HTTPS test server; all
// over real TLS on loopback with a CA made for the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bootstrap/client.hpp"
#include "bootstrap/monitor.hpp"
#include "bootstrap/protocol.hpp"
#include "core/format.hpp"
#include "transport/pki.hpp"
#include "http/server.hpp"
#include "service.hpp"

namespace orb::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Builds node file text in TOML. The port is the only part that varies, so it tells snapshots
// apart; for example, 7000 and 7100 in the reload test give different content and digests.
std::string node_text(int port) { return format("serverAddr = \"127.0.0.1\"\nserverPort = %d\n", port); }

// Builds the CA, both certificates and the password hash once for the whole suite. Each test then
// gets its own work directory named after the test, and every server it started is stopped in
// TearDown.
class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps concurrent runs from sharing a directory, and remove_all clears
    // anything left by an earlier run that had the same pid.
    dir_ = fs::temp_directory_path() / format("orb-bootstrap-e2e-%d", static_cast<int>(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto ca = transport::pki::generate_ca();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    // A falsy result from write_pem is taken as success, hence ASSERT_FALSE here and below.
    ASSERT_FALSE(transport::pki::write_pem(ca_, dir_ / "ca.pem", dir_ / "ca-key.pem"));
    auto good = transport::pki::issue_server(ca_, {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(good);
    ASSERT_FALSE(transport::pki::write_pem(*good, dir_ / "server.pem", dir_ / "server-key.pem"));
    auto other = transport::pki::issue_server(ca_, {.dns_names = {"elsewhere.test"}});
    ASSERT_TRUE(other);
    ASSERT_FALSE(transport::pki::write_pem(*other, dir_ / "other.pem", dir_ / "other-key.pem"));
    // The hash is computed once and placed in every account built by account(). Its plain password
    // is the default password in fetch().
    hash_ = *configd::HashPassword("s3cret-pw", 1000);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // Each test's accounts.toml and nodes/ live under their own directory, so one test's files
    // never feed another test's service.
    work_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }
  void TearDown() override {
    // Stops every server this test started, including ones the test already stopped itself.
    for (auto& s : servers_) s->stop();
    servers_.clear();
  }

  // Starts an HTTPS server with the test CA's certificate (or another one).
  http::HttpServer& serve(http::Handler h, const std::string& cert = "server") {
    // The cert stem picks a PEM pair written in SetUpTestSuite ("server" or "other"). The returned
    // reference stays valid as more servers are added, because the vector holds unique_ptrs and
    // only the pointers move when it grows.
    http::ServerConfig sc;
    sc.cert_file = (dir_ / (cert + ".pem")).string();
    sc.key_file = (dir_ / (cert + "-key.pem")).string();
    sc.max_request_body = 64 * 1024;
    auto s = http::HttpServer::start(sc, std::move(h));
    EXPECT_TRUE(s) << s.error().message();
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }

  // Writes the account file and starts the configuration service on one or
  // more listeners sharing it.
  std::shared_ptr<configd::Service> configd(const std::string& accounts, bool with_key = true) {
    // The service reads this accounts file. The tests write node files under work_/nodes next to
    // it and receive their contents back.
    write_file(work_ / "accounts.toml", accounts);
    configd::ServiceOptions o;
    o.accounts_file = work_ / "accounts.toml";
    o.capability_key = work_ / "capability.key";
    // Calling LoadCapabilityKey with true before the service is created leaves a key file that the
    // service uses. The key is also kept in key_ so tests can verify the capabilities it signs.
    // With with_key false no key exists, and the service cannot issue credentials until a test
    // loads one.
    if (with_key) {
      auto k = configd::LoadCapabilityKey(o.capability_key, true);
      EXPECT_TRUE(k);
      key_ = *k;
    }
    auto svc = configd::Service::create(o);
    EXPECT_TRUE(svc) << svc.error().message();
    return *svc;
  }
  // Each call starts another HTTPS server that routes every request into the same service object.
  // Two calls therefore give two endpoints with shared accounts, files and failure counters.
  std::string listen(const std::shared_ptr<configd::Service>& svc) {
    return serve([svc](const http::ServerRequest& r) { return svc->handle(r); }).url("/api/v1/rizu/config");
  }

  // nodes is the inside of a TOML array, for example "\"one\", \"two\""; an empty string gives an
  // empty array. extra is appended verbatim, for lines such as bootstrapEndpoint or
  // refreshIntervalSeconds.
  std::string account(const std::string& name, const std::string& nodes, const std::string& extra = "") {
    return format("[[accounts]]\nname = %q\npassword = %q\nnodes = [%s]\n%s\n", name, hash_, nodes, extra);
  }

  // With trust set, the test CA is added as an extra CA file; without it, the test servers'
  // certificates fail verification. Reading the proxy from the environment is turned off, so
  // loopback requests go straight to the test servers.
  std::shared_ptr<Client> client(const std::string& endpoint, bool trust = true, Duration timeout = 5s,
                                 std::string api = "") {
    http::Options o;
    if (trust) o.extra_ca_file = (dir_ / "ca.pem").string();
    o.proxy_from_environment = false;
    auto c = NewClient(endpoint, o, timeout, api);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  // Runs the coroutine Fetch on the shared runtime and blocks the test thread on the future. The
  // by-reference captures stay in scope because f.get() does not return before the coroutine has
  // set the value.
  Result<Config> fetch(Client& c, const Context& ctx = Context::background(), const std::string& user = "alice",
                       const std::string& pw = "s3cret-pw") {
    std::promise<Result<Config>> p;
    auto f = p.get_future();
    asio::co_spawn(
        rt().executor(),
        [&]() -> asio::awaitable<void> {
          Credentials creds{user, pw};
          auto r = co_await c.Fetch(ctx, creds);
          p.set_value(std::move(r));
        },
        asio::detached);
    return f.get();
  }

  static inline fs::path dir_;
  static inline transport::pki::Credential ca_;
  static inline std::string hash_;
  fs::path work_;
  std::string key_;
  // One runtime for the whole run: a finished transfer's thread may still
  // hold work on the runtime's executor for a moment after the result was
  // delivered, so the runtime must outlive every test.
  static Runtime& rt() {
    // Allocated with new and never deleted, so it is not torn down during static destruction
    // either.
    static auto* r = new Runtime(2);
    return *r;
  }
  std::vector<std::unique_ptr<http::HttpServer>> servers_;
};

enum class Class { Plain, Retryable, Auth };
// Authentication is checked first, so an error that is both authentication and retryable counts as
// Auth.
Class class_of(const Error& e) {
  if (IsAuthentication(e)) return Class::Auth;
  if (IsRetryable(e)) return Class::Retryable;
  return Class::Plain;
}

// alice maps to one node and bob to two. The capability TTL is 600 seconds, which the expiry
// checks below bound.
TEST_F(E2E, ServiceAnswersSnapshots) {
  auto svc = configd(format("[service]\nrefreshIntervalSeconds = 30\ncapabilityTtlSeconds = 600\n%s%s",
                            account("alice", "\"one\""), account("bob", "\"one\", \"two\"")));
  write_file(work_ / "nodes/one.toml", node_text(7000));
  write_file(work_ / "nodes/two.yaml", "serverAddr: 127.0.0.1\nserverPort: 7001\n");
  auto url = listen(svc);
  auto c = client(url);

  // Taken before the fetch, so the capability must already be valid at this instant and its expiry
  // must fall after it.
  auto before = std::chrono::system_clock::now();
  auto a = fetch(*c);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Content, node_text(7000));
  EXPECT_EQ(a->SHA256, Sha256Hex(node_text(7000)));
  EXPECT_EQ(a->RefreshIntervalSeconds, 30);
  EXPECT_EQ(a->fetchedFromEndpoint, url);
  EXPECT_EQ(Contents(*a), std::vector<std::string>{node_text(7000)});
  auto who = configd::CheckCapability(key_, a->RuntimeCapability, before);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "alice");
  // before is truncated to whole seconds. For example, if before is 100.9 it becomes 100; a
  // capability issued at 101 expires at 701, giving 601. The 599..602 bounds allow for this
  // truncation and for request delay.
  auto ttl = a->RuntimeCapabilityExpiresAt - std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(ttl, 599);
  EXPECT_LE(ttl, 602);
  // before + 601s lies past any expiry the bounds above permit, so the check must fail.
  EXPECT_FALSE(configd::CheckCapability(key_, a->RuntimeCapability, before + 601s));

  auto b = fetch(*c, Context::background(), "bob");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->Configs.size(), 2u);
  // Contents follows the account's node order, and the YAML file is served byte for byte.
  EXPECT_EQ(Contents(*b), (std::vector<std::string>{node_text(7000), "serverAddr: 127.0.0.1\nserverPort: 7001\n"}));
}

// The cases run in order against one service, so alice's failure count carries from case to case.
// The sequence is one failure, an unknown user, a success that clears the count, then two failures
// that reach the limit of 2.
TEST_F(E2E, ServiceRejections) {
  auto svc = configd(format("[service]\nmaxFailedLogins = 2\n%s%s%s", account("alice", "\"one\""),
                            account("empty", ""), account("lost", "\"gone\"")));
  write_file(work_ / "nodes/one.json", R"({"serverAddr":"127.0.0.1"})");
  auto url = listen(svc);
  auto c = client(url);
  struct Case {
    std::string user, pw;
    Class cls;
    std::string want;
  } cases[] = {
      {"empty", "s3cret-pw", Class::Plain, "bootstrap config service error (RIZU_CONFIG_NO_TUNNELS): account \"empty\" has no tunnels"},
      {"lost", "s3cret-pw", Class::Plain,
       "bootstrap config service error (RIZU_CONFIG_SERVER_NOT_FOUND): node \"gone\" is not available"},
      {"alice", "wrong", Class::Auth,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): account or password is incorrect"},
      {"nobody", "s3cret-pw", Class::Auth,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): account or password is incorrect"},
      {"alice", "s3cret-pw", Class::Plain, ""},  // one failure is below the limit; success clears it
      {"alice", "wrong", Class::Auth,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): account or password is incorrect"},
      {"alice", "wrong", Class::Auth,
       "bootstrap config service error (RIZU_CONFIG_AUTH_FAILED): account or password is incorrect"},
  };
  for (const auto& k : cases) {
    // All cases share one client, so only the service's state changes between them.
    auto r = fetch(*c, Context::background(), k.user, k.pw);
    if (k.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << k.user;
    EXPECT_EQ(r.error().message(), k.want);
    EXPECT_EQ(class_of(r.error()), k.cls) << k.want;
  }
  // Two failures in the window: even the right password is now turned away.
  auto limited = fetch(*c);
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message().find("(RIZU_CONFIG_RATE_LIMITED): too many failed logins"), std::string::npos)
      << limited.error().message();
  // A rate-limited refusal is neither authentication nor retryable, even though the password was
  // right.
  EXPECT_EQ(class_of(limited.error()), Class::Plain);

  // API version and client version.
  auto v2 = client(url, true, 5s, "v2");
  // "empty" would otherwise fail with NO_TUNNELS, so the version error shows that the API version
  // is checked before the account.
  auto r = fetch(*v2, Context::background(), "empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "bootstrap config service error (RIZU_CONFIG_VERSION_UNSUPPORTED): api version \"v2\" is not supported");
}

// ProgramVersion must be below 1.10 for the first refusal and at least 1.4 for the later success,
// so versions are compared by component rather than as text.
TEST_F(E2E, ServiceVersionAndCredentialFailures) {
  auto svc = configd(format("[service]\nminClientVersion = \"1.10\"\n%s", account("alice", "\"one\"")), false);
  write_file(work_ / "nodes/one.toml", node_text(7000));
  auto c = client(listen(svc));
  auto r = fetch(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), format("bootstrap config service error (RIZU_CONFIG_VERSION_UNSUPPORTED): client "
                                        "version %q is older than 1.10",
                                        std::string(ProgramVersion())));
  // Lower the minimum: now the missing credential key is the problem.
  write_file(work_ / "accounts.toml", format("[service]\nminClientVersion = \"1.4\"\n%s\n", account("alice", "\"one\"")));
  // The running service picks up the rewritten accounts file without a restart. The next refusal
  // comes from the missing key.
  r = fetch(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "bootstrap config service error (RIZU_CONFIG_CAPABILITY_UNAVAILABLE): runtime credential cannot be issued now");
  // The key file created now is found by the service on the next request, again without a restart.
  ASSERT_TRUE(configd::LoadCapabilityKey(work_ / "capability.key", true));
  EXPECT_TRUE(fetch(*c));
}

TEST_F(E2E, ServiceReloadsChangedFiles) {
  auto svc = configd(account("alice", "\"one\""));
  write_file(work_ / "nodes/one.toml", node_text(7000));
  auto c = client(listen(svc));
  auto first = fetch(*c);
  ASSERT_TRUE(first);
  write_file(work_ / "nodes/one.toml", node_text(7100));
  auto second = fetch(*c);
  ASSERT_TRUE(second);
  // The change key differs because the node content and its digest differ.
  EXPECT_NE(ChangeKey(*first), ChangeKey(*second));
  EXPECT_EQ(second->Content, node_text(7100));
  // A new account appears without a restart; a broken file keeps the last good one.
  write_file(work_ / "accounts.toml", account("alice", "\"one\"") + account("carol", "\"one\""));
  EXPECT_TRUE(fetch(*c, Context::background(), "carol"));
  write_file(work_ / "accounts.toml", "this is [not toml");
  // The unparsable accounts file leaves the previously loaded accounts in force, so carol still
  // authenticates.
  EXPECT_TRUE(fetch(*c, Context::background(), "carol"));
}

// A TCP port that accepts connections (the kernel completes them) but never
// answers: TLS handshakes stall there.
class SilentPort {
 public:
  // The address is value-initialised, so the port is 0 and the kernel picks a free one;
  // getsockname reads it back. Nothing ever calls accept, so queued connections complete in the
  // kernel but receive no bytes.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The port stays open for the whole test that owns the object, so both the time-out case and the
  // cancellation loop can use it.
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return format("https://127.0.0.1:%d/c", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(E2E, TransportFailures) {
  // Headers arrive, then the body stalls.
  auto stall = [](int status) {
    // The status, headers and "{" go out at once, and the closing "}" follows only after 8000 ms.
    // That is longer than the 2 s client timeouts and the 300 ms cancellation, so the body never
    // completes within a case.
    return [status](const http::ServerRequest&) {
      http::ServerResponse r;
      r.status = status;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = "{";
      r.pieces = {{std::chrono::milliseconds(8000), "}"}};
      return r;
    };
  };
  auto ok = [](const http::ServerRequest&) {
    // This minimal valid envelope, with empty content and the digest from kEmptyDigest, is
    // accepted by the client.
    return http::ServerResponse::text(200, R"({"code":0,"data":{"version":"v1","content":"","sha256":")" + kEmptyDigest + "\"}}");
  };
  SilentPort silent;
  std::string stall_url = serve(stall(200)).url("/c");
  std::string stall401_url = serve(stall(401)).url("/c");
  std::string ok_url = serve(ok).url("/c");
  // Same handler, but the server presents the "other" certificate, which does not name 127.0.0.1.
  std::string mismatch_url = serve(ok, "other").url("/c");
  std::string refused_url;
  {
    // The server starts and stops at once, so its URL points at a port with no listener and
    // connecting is refused.
    auto& s = serve(ok);
    refused_url = s.url("/c");
    s.stop();
  }
  struct Case {
    const char* name;
    std::string url;
    bool trust;
    Duration timeout;
    std::string want;
    Class cls;
  } cases[] = {
      {"refused", refused_url, true, 5s, "bootstrap network connection failed", Class::Retryable},
      {"unknown CA", ok_url, false, 5s, "bootstrap TLS certificate verification failed; keeping TLS verification enabled",
       Class::Retryable},
      {"host mismatch", mismatch_url, true, 5s,
       "bootstrap TLS certificate verification failed; keeping TLS verification enabled", Class::Retryable},
      {"time-out", silent.url(), true, 1s, "bootstrap request timed out", Class::Retryable},
      {"body stalls", stall_url, true, 2s, "bootstrap response could not be read", Class::Retryable},
      {"body stalls after 401", stall401_url, true, 2s, "bootstrap config service returned HTTP 401", Class::Auth},
      // The reserved ".invalid" domain never resolves, with or without a network.
      {"unknown host", "https://config.nonexistent.invalid/c", true, 5s, "bootstrap DNS lookup failed",
       Class::Retryable},
  };
  for (const auto& k : cases) {
    // Each case gets a fresh client with its own trust setting and timeout, so no connection state
    // carries over between cases.
    auto r = fetch(*client(k.url, k.trust, k.timeout));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().message(), k.want) << k.name;
    EXPECT_EQ(class_of(r.error()), k.cls) << k.name;
  }
  // The same trusted server succeeds with default settings, so the failures above come from each
  // case's settings.
  EXPECT_TRUE(fetch(*client(ok_url)));

  // Cancelling the caller's context ends the exchange promptly, not retryable.
  for (const auto& url : {silent.url(), stall_url}) {
    // The 10 s timeout cannot fire within the 5 s bound checked below, so only the cancellation
    // from the other thread can end the fetch.
    auto ctx = Context::background().with_cancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.cancel();
    });
    auto started = SteadyClock::now();
    auto r = fetch(*client(url, true, 10s), ctx);
    // Joined before the assertions, so the thread never outlives ctx even when an ASSERT returns
    // early.
    canceller.join();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "bootstrap request canceled") << url;
    EXPECT_EQ(class_of(r.error()), Class::Plain);
    EXPECT_TRUE(is_canceled(r.error()));
    EXPECT_LT(SteadyClock::now() - started, 5s);
  }
}

TEST_F(E2E, Redirects) {
  std::string good = R"({"code":0,"data":{"version":"v1","content":"","sha256":")" + kEmptyDigest + "\"}}";
  std::atomic<int> hits{0};
  std::string base;
  // substr(5) drops "/hop/" and stoi reads N. For example, "/hop/9/x" redirects with 307 to
  // "/hop/8/x", and so on down to "/hop/0/x", which answers. That is 9 redirects and 10 requests.
  auto chain = [&](const http::ServerRequest& req) {
    // "/hop/N/M": N hops left before the answer, counting up M.
    ++hits;
    auto parts = req.target.substr(5);
    int left = std::stoi(parts.substr(0, parts.find('/')));
    if (left == 0) return http::ServerResponse::text(200, good, "application/json");
    http::ServerResponse r;
    r.status = 307;
    r.headers = {{"Location", format("/hop/%d/x", left - 1)}};
    return r;
  };
  auto& server = serve(chain);
  // Builds a handler that answers every request with a 302 to one fixed location. It runs on a
  // separate server, so its requests are not counted in hits.
  auto to = [&](std::string location) {
    return [location](const http::ServerRequest&) {
      http::ServerResponse r;
      r.status = 302;
      r.headers = {{"Location", location}};
      return r;
    };
  };
  // This is the chain server's own URL. Reached from a redirector on another port, it changes the
  // origin.
  std::string other = server.url("/hop/0/x");
  struct Case {
    const char* name;
    std::string start;
    std::string want;  // empty: success
    int requests;      // seen by the chain server, -1: not checked
  } cases[] = {
      {"nine redirects", server.url("/hop/9/x"), "", 10},
      {"tenth redirect refused", server.url("/hop/10/x"), "bootstrap redirect limit exceeded", 10},
      {"to http", serve(to(format("http://127.0.0.1:%d/hop/0/x", static_cast<int>(server.port())))).url("/c"),
       "bootstrap redirect must use https", 0},
      {"to another port", serve(to(other)).url("/c"), "bootstrap redirect cannot change origin", 0},
  };
  for (const auto& k : cases) {
    // Reset per case. For "/hop/10/x" the client follows nine redirects and refuses the tenth, so
    // the chain sees 10 requests. Redirects to http or to another origin are refused before the
    // chain is contacted, giving 0.
    hits = 0;
    auto r = fetch(*client(k.start));
    if (k.want.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.want) << k.name;
      EXPECT_EQ(class_of(r.error()), Class::Plain) << k.name;
    }
    if (k.requests >= 0) {
      EXPECT_EQ(hits.load(), k.requests) << k.name;
    }
  }
}

TEST_F(E2E, BodiesCodesAndContent) {
  // Builds one node object with the content JSON-encoded and a digest that matches it.
  auto leaf = [](const std::string& content) {
    return R"({"version":"v1","content":)" + json::encode(content) + R"(,"sha256":")" + Sha256Hex(content) + "\"}";
  };
  std::string head = R"({"code":"200","data":)" + leaf("") + R"(,"pad":")";
  // head + pad + the closing two characters: the pad length is chosen so exact totals
  // kMaxResponseBytes and over totals one byte more. The code here is the string "200".
  std::string exact = head + std::string(kMaxResponseBytes - head.size() - 2, ' ') + "\"}";
  std::string over = head + std::string(kMaxResponseBytes - head.size() - 1, ' ') + "\"}";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {"exactly 8 MiB", exact, ""},
      {"one byte more", over, "bootstrap response is too large"},
      {"number code", R"({"code":0,"data":)" + leaf("a = 1\n") + "}", ""},
      {"string code", R"({"code":" Ok ","data":)" + leaf("a = 1\n") + "}", ""},
      {"object code", R"({"code":{"x":1},"data":)" + leaf("a = 1\n") + "}", "bootstrap response code is invalid"},
      {"nested children", R"({"code":"SUCCESS","data":{"version":"v1","configs":[)" + leaf("a = 1\n") +
                              R"(,{"version":"v1","content":"","sha256":"","configs":[)" + leaf("b = 2\n") + "]}]}}",
       ""},
      {"bad grandchild", R"({"code":"SUCCESS","data":{"version":"v1","configs":[{"version":"v1","configs":[{"version":"v1","content":"x","sha256":")" +
                             kEmptyDigest + "\"}]}]}}",
       "bootstrap server configuration is invalid: bootstrap server configuration is invalid: bootstrap response "
       "configuration sha256 mismatch"},
  };
  // Covers a numeric code, a string code with spaces, an object code, and nested configs. In the
  // nested case, a parent with empty content and an empty sha256 is accepted when its children are
  // valid. A mismatch two levels down reports one prefix per enclosing level, so two here.
  for (const auto& k : cases) {
    std::string body = k.body;
    // A new server per case. The body is copied into the handler so it stays alive after this
    // iteration.
    auto url = serve([body](const http::ServerRequest&) { return http::ServerResponse::text(200, body, "application/json"); }).url("/c");
    auto r = fetch(*client(url));
    if (k.want.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.want) << k.name;
    }
  }
  // Confirms that the padding arithmetic above produced the intended sizes.
  ASSERT_EQ(exact.size(), kMaxResponseBytes);
  ASSERT_EQ(over.size(), kMaxResponseBytes + 1);
}

TEST_F(E2E, EndpointMoves) {
  // One service, three endpoints: A (where the client starts), B (the
  // announced one) and a dead one.
  auto svc = configd(account("alice", "\"one\""));
  write_file(work_ / "nodes/one.toml", node_text(7000));
  auto a = listen(svc);
  auto b = listen(svc);
  std::string dead;
  {
    // Started and stopped at once, so the address has no listener and any request to it fails.
    auto& s = serve([](const http::ServerRequest&) { return http::ServerResponse::text(500, ""); });
    dead = s.url("/api/v1/rizu/config");
    s.stop();
  }
  // Rewrites alice's account with a bootstrapEndpoint line. The running service serves the new
  // value on its next answer.
  auto announce = [&](const std::string& ep) {
    write_file(work_ / "accounts.toml", account("alice", "\"one\"", format("bootstrapEndpoint = %q", ep)));
  };

  auto c = client(a);
  announce(dead);
  auto s1 = fetch(*c);
  ASSERT_TRUE(s1) << s1.error().message();
  EXPECT_EQ(s1->fetchedFromEndpoint, a);
  // A falsy result means the commit succeeded. A snapshot from A that announces the dead endpoint
  // only makes it pending; the current endpoint stays A.
  ASSERT_FALSE(c->CommitBootstrapEndpoint(*s1));
  EXPECT_EQ(c->Endpoint(), a);
  EXPECT_EQ(c->PendingEndpoint(), dead);
  // The dead endpoint fails while the context runs: the same Fetch falls back.
  auto s2 = fetch(*c);
  ASSERT_TRUE(s2) << s2.error().message();
  // The pending endpoint fails within the same Fetch, and the result still comes from A.
  EXPECT_EQ(s2->fetchedFromEndpoint, a);
  ASSERT_FALSE(c->CommitBootstrapEndpoint(*s2));
  EXPECT_EQ(c->Endpoint(), a);

  // Now announce B: pending first, current only after a snapshot from B was applied.
  announce(b);
  auto s3 = fetch(*c);
  ASSERT_TRUE(s3);
  // The announcement of B arrives in a snapshot fetched from A, so B becomes only pending.
  EXPECT_EQ(s3->fetchedFromEndpoint, a);
  ASSERT_FALSE(c->CommitBootstrapEndpoint(*s3));
  EXPECT_EQ(c->PendingEndpoint(), b);
  EXPECT_EQ(c->Endpoint(), a);
  auto s4 = fetch(*c);
  ASSERT_TRUE(s4);
  // This fetch tries the pending endpoint B and succeeds there.
  EXPECT_EQ(s4->fetchedFromEndpoint, b);
  EXPECT_EQ(c->Endpoint(), a);  // fetching alone moves nothing
  ASSERT_FALSE(c->CommitBootstrapEndpoint(*s4));
  // Committing a snapshot that came from the pending endpoint makes it current and clears the
  // pending one.
  EXPECT_EQ(c->Endpoint(), b);
  EXPECT_EQ(c->PendingEndpoint(), "");

  // An invalid announcement is refused and changes nothing.
  Config bad = *s4;
  // A copy of a good snapshot with only the endpoint changed to http.
  bad.BootstrapEndpoint = "http://127.0.0.1/x";
  EXPECT_EQ(c->CommitBootstrapEndpoint(bad).message(), "bootstrap endpoint must use https");
  EXPECT_EQ(c->Endpoint(), b);
}

TEST_F(E2E, MonitorFollowsTheService) {
  // The polling loop with the real client and service; only the waits are
  // simulated. Edits to the node file and an announced endpoint move reach
  // the apply step in the rounds that follow.
  auto svc = configd(account("alice", "\"one\"", "refreshIntervalSeconds = 60"));
  write_file(work_ / "nodes/one.toml", node_text(7000));
  auto a = listen(svc);
  auto b = listen(svc);
  auto c = client(a);
  auto ctx = Context::background().with_cancel();
  std::vector<Config> applied;
  std::vector<Duration> waits;
  int round = 0;
  Credentials creds{"alice", "s3cret-pw"};
  // fetchf and applyf capture c, creds and applied by reference. They stay alive because the test
  // thread blocks until Monitor returns.
  FetchFunc fetchf = [&](Context x) { return c->Fetch(x, creds); };
  ApplyFunc applyf = [&](Config s) -> asio::awaitable<Error> {
    applied.push_back(s);
    // The commit's result is the apply step's result, so the snapshot fetched from B is what moves
    // the endpoint.
    co_return c->CommitBootstrapEndpoint(s);
  };
  MonitorClock clock{nullptr, [&](Context x, Duration d) -> asio::awaitable<Error> {
                       waits.push_back(d);
                       // The edits land during the waits. The node edit after round 1 becomes
                       // applied[1], and the announcement after round 2 becomes applied[2]. Round
                       // 3's wait is followed by the fetch from B; round 4's is followed by an
                       // unchanged snapshot, which is not applied. Round 5 cancels.
                       switch (++round) {
                         case 1: write_file(work_ / "nodes/one.toml", node_text(7200)); break;
                         case 2: write_file(work_ / "accounts.toml", account("alice", "\"one\"", format("refreshIntervalSeconds = 60\nbootstrapEndpoint = %q", b))); break;
                         case 5: ctx.cancel(); break;
                         default: break;
                       }
                       // Returns the wait's context error; after round 5 this error is a
                       // cancellation, and it ends Monitor.
                       co_return x.err();
                     }};
  std::promise<Error> done;
  asio::co_spawn(
      rt().executor(),
      [&]() -> asio::awaitable<void> {
        auto err = co_await Monitor(ctx, 10s, fetchf, applyf, clock);
        done.set_value(err);
      },
      asio::detached);
  // Blocks until Monitor has returned with the error from the cancelled wait.
  Error err = done.get_future().get();
  EXPECT_TRUE(is_canceled(err)) << err.message();
  // Applied: first, the edited node, the announcement (from A), the first
  // snapshot from B (which commits the move); round 4 changes nothing.
  ASSERT_EQ(applied.size(), 4u);
  EXPECT_EQ(applied[1].Content, node_text(7200));
  EXPECT_EQ(applied[2].fetchedFromEndpoint, a);
  EXPECT_EQ(applied[3].fetchedFromEndpoint, b);
  EXPECT_EQ(c->Endpoint(), b);
  // There is one wait per round, five in all. Only the wait after the snapshot that set B pending
  // uses the 10s passed to Monitor.
  EXPECT_EQ(waits, (std::vector<Duration>{60s, 60s, 10s, 60s, 60s}));
}

}  // namespace
}  // namespace orb::bootstrap
