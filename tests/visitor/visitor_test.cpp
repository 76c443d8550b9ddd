// The visitor manager and the stcp and sudp visitors against a scripted
// server on in-memory pipes: the server side checks NewVisitorConn and then
// undoes the layers with the same secret key, as a real server does.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <mutex>

#include "auth/auth.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "msg/codec.hpp"
#include "support/ports.hpp"
#include "support/run.hpp"
#include "support/streams.hpp"
#include "visitor/visitor.hpp"

namespace orb::visitor {
namespace {

using orb::test::run;
using asio::ip::udp;
using namespace std::chrono_literals;

// Both sides share this key: the `stcp` and `sudp` helpers give it to visitors by default, and
// FakeServer signs and undoes layers with it. A visitor given any other key fails the sign check
// in `serve`.
constexpr const char* kSecret = "visitor-secret-1f9a";

// A range of this program's own: the end-to-end visitor tests, started
// beside it with a neighbouring process id, pick from theirs.
std::uint16_t free_port() { return orb::test::port_below_ephemeral(23000, 1000); }

// Collects the process log without racing its writers: each poll swaps the
// capture buffer under the log's own lock and keeps what the old one holds.
class LogTap {
 public:
  // Points capture at `a_` before the test logs anything. The destructor hands capture `nullptr`
  // before `a_` and `b_` are destroyed, so capture is no longer given these buffers.
  LogTap() { log::capture_for_tests(active_); }
  ~LogTap() { log::capture_for_tests(nullptr); }
  // The log is redirected to the other buffer before the old one is read, so no writer is still
  // appending to the buffer being drained. Example: `a_` holds "x"; poll points the log at `b_`,
  // `all_` becomes "x" and `a_` is emptied; the next poll switches back to `a_` and appends what
  // `b_` gathered. `all_` is never trimmed, so the returned text covers everything since the tap
  // was made.
  const std::string& poll() {
    std::string* old = active_;
    active_ = old == &a_ ? &b_ : &a_;
    log::capture_for_tests(active_);
    all_ += *old;
    old->clear();
    return all_;
  }
  // Counts occurrences in all text seen since the tap was created, so `times` is cumulative rather
  // than "new since the last call". Polls every 20ms and gives up once `limit` has passed after a
  // check.
  bool wait_for(const std::string& text, std::size_t times = 1, Duration limit = 30s) {
    auto end = SteadyClock::now() + limit;
    for (;;) {
      const auto& s = poll();
      std::size_t n = 0;
      // The next search starts one past the last hit, so overlapping matches count: "aa" in "aaa"
      // counts 2.
      for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
      if (n >= times) return true;
      if (SteadyClock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string a_, b_, all_;
  std::string* active_ = &a_;
};

// The server side of visitor streams.
struct FakeServer {
  // Executor on which `connect_fake` spawns each `serve` coroutine.
  asio::any_io_executor ex;
  std::string secret = kSecret;
  bool udp = false;  // answer UDPPacket messages instead of echoing bytes
  // Incremented once per connection attempt, before the server side has read anything, so refused
  // attempts count too.
  std::atomic<int> connects{0};
  // Guards `seen` and `ends`: `serve` runs on the runtime's threads while the test thread reads
  // them.
  std::mutex mu;
  std::vector<msg::NewVisitorConn> seen;
  std::vector<StreamPtr> ends;  // the server ends, to break them

  int seen_count() {
    std::lock_guard lk(mu);
    return static_cast<int>(seen.size());
  }
  // Closes every server end recorded so far, so each open visitor stream breaks. Ends recorded
  // later by new streams are kept again.
  void break_all() {
    std::lock_guard lk(mu);
    for (auto& s : ends) s->close();
    ends.clear();
  }
};
using FakeServerPtr = std::shared_ptr<FakeServer>;

// Answers each UDPPacket with the same packet, its data prefixed "re:", so a test can tell a
// served answer from its own datagram. Other message kinds are skipped. The loop ends on a read
// failure or when `WriteMsg` reports an error.
asio::awaitable<void> serve_udp(StreamPtr v) {
  for (;;) {
    auto m = co_await msg::ReadMsg(v);
    if (!m) break;
    auto* p = std::get_if<msg::UDPPacket>(&*m);
    if (!p) continue;
    msg::UDPPacket answer = *p;
    answer.content.data = "re:" + answer.content.data;
    if (co_await msg::WriteMsg(v, std::move(answer))) break;
  }
  v->close();
}

// Plays the server for one visitor stream. The first message must parse as NewVisitorConn, or the
// stream is closed. It is recorded before the key check, so refused attempts also appear in `seen`
// and can be broken later.
asio::awaitable<void> serve(FakeServerPtr fs, StreamPtr s) {
  msg::NewVisitorConn first;
  auto m = co_await msg::ReadMsgInto(s, std::move(first));
  if (!m) {
    s->close();
    co_return;
  }
  {
    std::lock_guard lk(fs->mu);
    fs->seen.push_back(*m);
    fs->ends.push_back(s);
  }
  msg::NewVisitorConnResp resp;
  resp.proxy_name = m->proxy_name;
  // The expected key is derived from the visitor's own timestamp, so only the secret is checked
  // here, not the clock.
  if (m->sign_key != auth::GetAuthKey(fs->secret, m->timestamp)) resp.error = "invalid sign key";
  // On a write error or a refusal the stream closes without layers, which the visitor sees as a
  // closed connection after the error text.
  if (co_await msg::WriteMsg(s, resp) || !resp.error.empty()) {
    s->close();
    co_return;
  }
  StreamPtr v = s;
  // Encryption is wrapped first and compression over it; the visitor must stack its layers in the
  // same order, or the bytes come out garbled.
  if (m->use_encryption) v = *layer::NewCryptoReadWriter(v, fs->secret);
  if (m->use_compression) v = layer::CompressStream(v);
  if (fs->udp) {
    co_await serve_udp(v);
  } else {
    co_await orb::copy(v, v);
    v->close();
  }
}

// Each call yields a fresh in-memory pipe: one end goes to a new `serve` coroutine, the other is
// returned as the visitor's server stream.
asio::awaitable<Result<StreamPtr>> connect_fake(FakeServerPtr fs) {
  ++fs->connects;
  auto [a, b] = make_pipe(fs->ex);
  spawn(fs->ex, Context::background(), serve(fs, b));
  co_return a;
}

// Builds a visitor entry as loaded from settings, with `type` set on both the record and the
// wrapper. `serverName` is fixed, and tests check it arrives as `proxy_name`.
template <class T>
config::TypedVisitorConfig visitor_cfg(std::string type, std::string name, std::int64_t port, std::string secret,
                                       bool enc = false, bool comp = false) {
  auto rec = std::make_unique<T>();
  rec->type = type;
  rec->name = std::move(name);
  rec->serverName = "owner.secret";
  rec->secretKey = std::move(secret);
  rec->bindAddr = "127.0.0.1";
  rec->bindPort = port;
  rec->transport.useEncryption = enc;
  rec->transport.useCompression = comp;
  config::TypedVisitorConfig t;
  t.type = std::move(type);
  t.record = config::ClonePtr<config::VisitorConfigurer>(std::move(rec));
  return t;
}
config::TypedVisitorConfig stcp(std::string name, std::int64_t port, std::string secret = kSecret, bool enc = false,
                                bool comp = false) {
  return visitor_cfg<config::STCPVisitorConfig>("stcp", std::move(name), port, std::move(secret), enc, comp);
}
// No layer flags here; a test that needs encryption on an sudp visitor calls `visitor_cfg`
// directly.
config::TypedVisitorConfig sudp(std::string name, std::int64_t port, std::string secret = kSecret) {
  return visitor_cfg<config::SUDPVisitorConfig>("sudp", std::move(name), port, std::move(secret));
}

// One round trip through a local visitor port; the reply, or "" on failure.
asio::awaitable<std::string> round_trip(std::uint16_t port, std::string payload) {
  auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", port);
  if (!c) co_return "";
  StreamPtr s = *c;
  if ((co_await s->write(asio::buffer(payload))).err) co_return "";
  std::string got(payload.size(), '\0');
  (void)s->set_read_deadline(SteadyClock::now() + 10s);
  // Reads exactly `payload.size()` bytes. A refused visitor closes the user connection, so this
  // fails and "" is returned; an empty payload could not be told apart from failure.
  auto r = co_await read_full(s, asio::buffer(got));
  s->close();
  co_return r.err ? "" : got;
}

class VisitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<FakeServer>();
    fs_->ex = rt_.executor();
  }
  // `check` is the keeper period; tests shorten it so retries happen within their waits. The
  // lambda holds its own copy of the shared pointer to the fake server. "run-1" is checked as the
  // `run_id` of every NewVisitorConn.
  ManagerPtr make_manager(Duration check = kCheckInterval) {
    HelperFuncs f;
    auto fs = fs_;
    f.connect = [fs]() { return connect_fake(fs); };
    f.run_id = "run-1";
    return Manager::New(rt_.executor(), ctx_, log::Logger(), config::ClientCommonConfig{}, std::move(f), check);
  }
  void TearDown() override { ctx_.cancel(); }

  Runtime rt_{2};
  Context ctx_ = Context::background().with_cancel();
  FakeServerPtr fs_;
};

// One visitor per layer combination, each on its own port, all carrying the same 300000 seeded
// pseudo-random bytes. Afterwards `seen` must hold exactly four entries, one stream per round
// trip, each signed with `kSecret` and stamped within 5 seconds of now.
TEST_F(VisitorTest, StcpCarriesBytesWithEveryLayerCombination) {
  struct Case {
    bool enc, comp;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  auto m = make_manager();
  std::vector<config::TypedVisitorConfig> list;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ports.push_back(free_port());
    list.push_back(stcp("v" + std::to_string(i), ports.back(), kSecret, cases[i].enc, cases[i].comp));
  }
  m->UpdateAll(list);
  const std::string payload = orb::test::pseudo_random_bytes(300000, 7);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string got;
    run(rt_, [&]() -> asio::awaitable<void> { got = co_await round_trip(ports[i], payload); });
    EXPECT_TRUE(got == payload) << "enc " << cases[i].enc << " comp " << cases[i].comp;
  }
  std::lock_guard lk(fs_->mu);
  ASSERT_EQ(fs_->seen.size(), std::size(cases));
  for (const auto& s : fs_->seen) {
    EXPECT_EQ(s.run_id, "run-1");
    EXPECT_EQ(s.proxy_name, "owner.secret");
    EXPECT_EQ(s.sign_key, auth::GetAuthKey(kSecret, s.timestamp));
    EXPECT_LE(std::abs(s.timestamp - static_cast<std::int64_t>(std::time(nullptr))), 5);
  }
  m->Close();
}

// After the refusal the visitor keeps listening. `seen_count` of 2 shows both user connections
// reached the server and were refused separately.
TEST_F(VisitorTest, RefusedVisitorClosesTheUserConnectionAndLogsTheServersText) {
  LogTap tap;
  auto m = make_manager();
  auto port = free_port();
  m->UpdateAll({stcp("wrong", port, "not-the-secret")});
  std::string got = "x";
  run(rt_, [&]() -> asio::awaitable<void> { got = co_await round_trip(port, "hello"); });
  EXPECT_EQ(got, "");
  EXPECT_TRUE(tap.wait_for("start new visitor connection error: invalid sign key")) << tap.poll();
  // The visitor keeps listening: the next user gets the same answer.
  run(rt_, [&]() -> asio::awaitable<void> { got = co_await round_trip(port, "again"); });
  EXPECT_EQ(fs_->seen_count(), 2);
  m->Close();
}

// Expected outcome: `a` keeps `Starts` 1 and its open user connection; changed `b` is listed as
// both removed and added, rebinds the same port at once and reaches `Starts` 2. The last
// NewVisitorConn carries b's new layer flags, and c's port can be bound again.
TEST_F(VisitorTest, UpdateInPlaceRestartsOnlyTheChangedVisitor) {
  LogTap tap;
  auto m = make_manager();
  auto pa = free_port(), pb = free_port(), pc = free_port();
  m->UpdateAll({stcp("a", pa), stcp("b", pb), stcp("c", pc)});
  // A user connection through `a` stays open across the update.
  auto [keep_ok, keep] = std::pair<bool, StreamPtr>{};
  run(rt_, [&]() -> asio::awaitable<void> {
    auto c = co_await dial_tcp(Context::background().with_timeout(5s), "127.0.0.1", pa);
    if (!c) co_return;
    keep = *c;
    std::string got(3, '\0');
    co_await keep->write(asio::buffer(std::string("one")));
    keep_ok = !(co_await read_full(keep, asio::buffer(got))).err && got == "one";
  });
  ASSERT_TRUE(keep_ok);

  // b changes (same port, new key), c goes away, a stays as it is.
  auto b2 = stcp("b", pb, kSecret, true, true);
  m->UpdateAll({stcp("a", pa), b2});
  EXPECT_TRUE(tap.wait_for("visitor removed: [b c]")) << tap.poll();
  EXPECT_TRUE(tap.wait_for("visitor added: [b]")) << tap.poll();
  auto st = m->GetAllVisitorStatus();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Name, "a");
  EXPECT_EQ(st[0].Starts, 1u);
  EXPECT_EQ(st[1].Name, "b");
  EXPECT_EQ(st[1].Phase, kVisitorRunning) << st[1].Err;  // its port was free again at once
  EXPECT_EQ(st[1].Starts, 2u);

  std::string got;
  run(rt_, [&]() -> asio::awaitable<void> {
    std::string again(3, '\0');
    co_await keep->write(asio::buffer(std::string("two")));
    keep_ok = !(co_await read_full(keep, asio::buffer(again))).err && again == "two";
    keep->close();
    got = co_await round_trip(pb, "b after the change");
  });
  EXPECT_TRUE(keep_ok) << "the unchanged visitor lost its connection";
  EXPECT_EQ(got, "b after the change");
  {
    std::lock_guard lk(fs_->mu);
    EXPECT_TRUE(fs_->seen.back().use_encryption && fs_->seen.back().use_compression);
  }
  // c's port is released.
  auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", pc);
  EXPECT_TRUE(l.ok()) << "the removed visitor still holds its port";
  if (l.ok()) (*l)->close();
  m->Close();
}

// With a 200ms keeper, two "try to start" lines show at least one retry while the port is held.
// The status stays a start error naming the listen. Once the blocker closes, a later retry
// succeeds and traffic flows.
TEST_F(VisitorTest, KeeperRetriesAVisitorWhosePortIsTakenUntilItFreesUp) {
  LogTap tap;
  auto port = free_port();
  auto blocker = TcpListener::listen(rt_.executor(), "127.0.0.1", port);
  ASSERT_TRUE(blocker.ok());
  auto m = make_manager(200ms);
  m->UpdateAll({stcp("late", port)});
  EXPECT_TRUE(tap.wait_for("start error: listen tcp 127.0.0.1:" + std::to_string(port))) << tap.poll();
  EXPECT_TRUE(tap.wait_for("try to start visitor [late]", 2)) << tap.poll();
  auto st = m->GetAllVisitorStatus();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Phase, kVisitorStartErr);
  EXPECT_NE(st[0].Err.find("listen tcp"), std::string::npos);

  (*blocker)->close();
  EXPECT_TRUE(tap.wait_for("start visitor success")) << tap.poll();
  std::string got;
  run(rt_, [&]() -> asio::awaitable<void> { got = co_await round_trip(port, "finally"); });
  EXPECT_EQ(got, "finally");
  m->Close();
}

// Port -1 gives `inner` no local listener, so it is reached only through `TransferConn`. `blocked`
// failed to start and gets the same "not found" text as a name never configured. After `Close`,
// handing a stream to `inner` returns an error.
TEST_F(VisitorTest, TransferConnReachesOnlyARunningVisitor) {
  auto taken = free_port();
  auto blocker = TcpListener::listen(rt_.executor(), "127.0.0.1", taken);
  ASSERT_TRUE(blocker.ok());
  auto m = make_manager();
  // No local listener: served only through hand-overs.
  m->UpdateAll({stcp("inner", -1), stcp("blocked", taken)});

  auto [mine, theirs] = make_pipe(rt_.executor());
  auto e = m->TransferConn("blocked", theirs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "visitor [blocked] not found");
  EXPECT_EQ(m->TransferConn("nobody", theirs).message(), "visitor [nobody] not found");

  ASSERT_FALSE(m->TransferConn("inner", theirs));
  std::string got(5, '\0');
  bool ok = false;
  run(rt_, [&]() -> asio::awaitable<void> {
    co_await mine->write(asio::buffer(std::string("inner")));
    ok = !(co_await read_full(mine, asio::buffer(got))).err;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "inner");
  m->Close();
  // A closed visitor's internal listener refuses.
  auto [x, y] = make_pipe(rt_.executor());
  (void)x;
  EXPECT_TRUE(m->TransferConn("inner", y));
  (*blocker)->close();
}

// With a 50ms keeper and 300ms of waiting, any keeper activity would have logged something; the
// tap must stay empty.
TEST_F(VisitorTest, EmptyListOnAFreshManagerDoesNothing) {
  LogTap tap;
  auto m = make_manager(50ms);
  m->UpdateAll({});
  std::this_thread::sleep_for(300ms);  // several keeper periods, had one started
  m->Close();
  EXPECT_EQ(tap.poll(), "");
}

// `UpdateAll` after `Close` leaves no visitors and no listener, so the port can still be bound
// here.
TEST_F(VisitorTest, ClosedManagerStartsNothing) {
  auto m = make_manager();
  m->Close();
  auto port = free_port();
  m->UpdateAll({stcp("late", port)});
  EXPECT_TRUE(m->GetAllVisitorStatus().empty());
  auto l = TcpListener::listen(rt_.executor(), "127.0.0.1", port);
  EXPECT_TRUE(l.ok());
  if (l.ok()) (*l)->close();
}

// ---------------------------------------------------------------- sudp

asio::awaitable<std::string> udp_exchange(std::shared_ptr<udp::socket> s, std::uint16_t port, std::string data) {
  // One datagram out, then at most 3s for a single answer. The result is "" on timeout or a
  // receive error.
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  co_await s->async_send_to(asio::buffer(data), to, asio::use_awaitable);
  std::string buf(2048, '\0');
  udp::endpoint from;
  std::string out;
  auto recv = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (!ec) out = buf.substr(0, n);
  };
  co_await run_with_context(Context::background().with_timeout(3s), recv());
  co_return out;
}

// Sends until an answer comes (the first datagram of a stream may be the
// one a failed attempt costs).
std::string udp_eventually(Runtime& rt, std::shared_ptr<udp::socket> s, std::uint16_t port, const std::string& data) {
  std::string got;
  // At most 10 tries of up to about 3s each; stops at the first non-empty answer.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    run(rt, [&]() -> asio::awaitable<void> { got = co_await udp_exchange(s, port, data); });
  }
  return got;
}

// Each user gets its own ephemeral loopback port, so the visitor sees the users as distinct
// sources.
std::shared_ptr<udp::socket> udp_user(Runtime& rt) {
  auto s = std::make_shared<udp::socket>(rt.executor());
  s->open(udp::v4());
  s->bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

// No stream is opened before the first datagram (`connects` still 0 after 200ms). Both users then
// share one stream, so `connects` is 1. After `break_all` the next datagram opens the second
// stream. The repeated `Close` checks that a second call is harmless.
TEST_F(VisitorTest, SudpOpensOneStreamOnDemandAndAnswersEachUser) {
  fs_->udp = true;
  auto m = make_manager();
  auto port = free_port();
  m->UpdateAll({sudp("dns", port)});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fs_->connects.load(), 0) << "a stream was opened before any datagram";

  auto u1 = udp_user(rt_), u2 = udp_user(rt_);
  EXPECT_EQ(udp_eventually(rt_, u1, port, "from one"), "re:from one");
  EXPECT_EQ(udp_eventually(rt_, u2, port, "from two"), "re:from two");
  EXPECT_EQ(udp_eventually(rt_, u1, port, "one again"), "re:one again");
  EXPECT_EQ(fs_->connects.load(), 1) << "both users share one stream";

  // The stream breaks: the next datagram opens a new one.
  fs_->break_all();
  EXPECT_EQ(udp_eventually(rt_, u2, port, "after the break"), "re:after the break");
  EXPECT_EQ(fs_->connects.load(), 2);
  m->Close();
  m->Close();
}

// Each datagram triggers its own connection attempt; each is refused and its datagram dropped. Two
// datagrams give two attempts and two identical log lines.
TEST_F(VisitorTest, SudpRefusalCostsTheTriggeringDatagramEachTime) {
  LogTap tap;
  fs_->udp = true;
  auto m = make_manager();
  auto port = free_port();
  m->UpdateAll({sudp("dns", port, "wrong")});
  auto u = udp_user(rt_);
  std::string got = "x";
  run(rt_, [&]() -> asio::awaitable<void> { got = co_await udp_exchange(u, port, "a"); });
  EXPECT_EQ(got, "");
  run(rt_, [&]() -> asio::awaitable<void> { got = co_await udp_exchange(u, port, "b"); });
  EXPECT_TRUE(tap.wait_for(
      "newVisitorConn to qrxs error: start new visitor connection error: invalid sign key, try to reconnect", 2))
      << tap.poll();
  EXPECT_EQ(fs_->connects.load(), 2);
  m->Close();
}

TEST_F(VisitorTest, SudpRestartedInPlaceTakesItsPortBackAtOnce) {
  fs_->udp = true;
  auto m = make_manager();
  auto port = free_port();
  m->UpdateAll({sudp("dns", port)});
  auto u = udp_user(rt_);
  EXPECT_EQ(udp_eventually(rt_, u, port, "before"), "re:before");

  // The old socket's close is posted to its strand. With one of the two
  // runtime threads parked and the update running on the other, that close
  // cannot run before the new visitor binds: the port must already be free.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> parked;
  asio::post(rt_.executor(), [&parked, released] {
    parked.set_value();
    released.wait();
  });
  parked.get_future().wait();
  // Turning on encryption makes the entry differ, so the visitor restarts in place. The
  // `use_encryption` flag on the last NewVisitorConn then shows which visitor answered.
  auto changed = visitor_cfg<config::SUDPVisitorConfig>("sudp", "dns", port, kSecret, true);
  run(rt_, [&]() -> asio::awaitable<void> {
    m->UpdateAll({changed});
    co_return;
  });
  // Released only after `UpdateAll` has returned, so the status read next reflects a bind made
  // while the old close was still queued.
  release.set_value();

  auto st = m->GetAllVisitorStatus();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Phase, kVisitorRunning) << st[0].Err;
  EXPECT_EQ(st[0].Starts, 2u);
  EXPECT_EQ(udp_eventually(rt_, u, port, "after"), "re:after");
  {
    std::lock_guard lk(fs_->mu);
    EXPECT_TRUE(fs_->seen.back().use_encryption) << "the answer came from the old visitor";
  }
  m->Close();
}

// `blocker` already holds the UDP port. The status is read right after `UpdateAll` with no wait,
// so the bind failure must be recorded during the update, with the error text starting with the
// listen prefix.
TEST_F(VisitorTest, SudpBindErrorsAreStartErrors) {
  auto blocker = udp_user(rt_);
  auto port = blocker->local_endpoint().port();
  auto m = make_manager();
  m->UpdateAll({sudp("busy", port)});
  auto st = m->GetAllVisitorStatus();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Phase, kVisitorStartErr);
  EXPECT_EQ(st[0].Err.rfind("listen udp port 127.0.0.1:" + std::to_string(port) + " error: ", 0), 0u) << st[0].Err;
  m->Close();
}

}  // namespace
}  // namespace orb::visitor
