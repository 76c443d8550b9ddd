// g++ 12 misreports the frames of nested coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/server.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/channel.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/join.hpp"
#include "msg/codec.hpp"
#include "server/capability.hpp"
#include "server/ports.hpp"
#include "server/shared_ports.hpp"
#include "server/udp_relay.hpp"

namespace orb::server {

namespace {

// A fresh stream gets ten seconds to send its first message before handle_stream closes it.
constexpr Duration kFirstMessageTimeout = std::chrono::seconds(10);
// Capacity of each session's outgoing control queue; send drops work-connection requests once it
// is full.
constexpr std::size_t kControlQueue = 100;
// Attempts at a pooled work connection before giving up: a pooled stream
// may have died while it waited (its client reconnected, say).
constexpr int kWorkConnAttempts = 3;

// Wall-clock Unix seconds, used as `now` unless ServerOptions supplies its own clock.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Eight random bytes, hex-encoded, name a session whose client sent no run_id.
std::string random_run_id() {
  unsigned char raw[8];
  RAND_bytes(raw, sizeof raw);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// A run_id we hand back goes into log lines and map keys: keep it short and plain.
bool run_id_ok(std::string_view id) {
  // Accepts 1 to 64 characters of ASCII letters, digits, '-' and '_'; "abc-1" passes and "a b"
  // fails on the space.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

// Splits an address into host and port; an address that does not split comes back whole with port
// 0.
std::pair<std::string, std::uint16_t> host_port(const Addr& a) {
  auto hp = split_host_port(a.address);
  if (!hp) return {a.address, 0};
  return *hp;
}


// What a context's end does to the streams it guards.
std::function<void()> closer(StreamPtr a, StreamPtr b = nullptr) {
  // The streams are captured by shared pointer, so they stay alive as long as the callback is
  // held.
  return [a = std::move(a), b = std::move(b)] {
    a->close();
    if (b) b->close();
  };
}

}  // namespace

struct Session;

// One registered proxy. It holds its session weakly, so the session's proxies map and the proxy do
// not keep each other alive.
struct Proxy {
  msg::NewProxy cfg;
  std::string remote_addr;
  std::weak_ptr<Session> session;
  Context ctx = Context::background();  // ended when the proxy is released
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<UdpPacketConn> udp_socket;  // udp: bound to `port`
  std::shared_ptr<UdpRelay> udp;
  std::uint16_t port = 0;
  bool routed = false;  // handed to the shared-port routes
};
using ProxyPtr = std::shared_ptr<Proxy>;

// State for one logged-in client. mu guards proxies and closed; sendq feeds send_loop; pool holds
// work connections the client opened, with capacity max(pool_count, 1).
struct Session {
  std::string run_id, user, remote;
  std::int64_t pool_count = 0;
  StreamPtr ctl;
  Context ctx = Context::background();
  std::shared_ptr<Channel<msg::Message>> sendq = std::make_shared<Channel<msg::Message>>(kControlQueue);
  std::shared_ptr<Channel<StreamPtr>> pool;
  std::atomic<std::int64_t> last_ping_ns{0};  // 0: the client sends no pings
  std::mutex mu;
  std::map<std::string, ProxyPtr> proxies;
  // Set once by end_session under mu; after that, register_proxy refuses to publish proxies for
  // this session.
  bool closed = false;
  log::Logger log;
};
using SessionPtr = std::shared_ptr<Session>;

// Coroutines take shared_ptr<Impl> so the state outlives each of them, while callbacks stored
// elsewhere hold weak_ptr.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor ex;
  ServerOptions opts;
  LoginPolicy policy;
  // Root context: cancelling it, from the destructor or Close, reaches every session context
  // derived from it and, through those, every proxy context.
  Context ctx = Context::background().with_cancel();
  std::vector<std::shared_ptr<transport::ServerListener>> listeners;
  std::uint16_t main_port = 0;
  std::unique_ptr<PortPool> ports;
  // udp proxies take ports from the same allowed ranges, but a UDP port does
  // not conflict with the TCP port of the same number.
  std::unique_ptr<PortPool> udp_ports;
  std::shared_ptr<SharedPorts> shared;  // when the settings name shared ports
  // Every spawned coroutine is added here, so Close can wait for all of them.
  TaskGroup tasks;

  // Guards sessions and proxies. Where a session's mu is needed as well, both are taken with
  // std::scoped_lock.
  mutable std::mutex mu;
  std::map<std::string, SessionPtr> sessions;  // by run_id
  // Proxy names are unique across the whole server, not per session.
  std::map<std::string, ProxyPtr> proxies;     // by name, every session

  std::int64_t now() const { return opts.now ? opts.now() : unix_now(); }
  // Spawns under the root context and tracks the task in `tasks`.
  void go(asio::awaitable<void> body) { tasks.add(spawn(ex, ctx, std::move(body))); }

  // ---- streams
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<transport::ServerListener> l);
  static asio::awaitable<void> handle_stream(std::shared_ptr<Impl> self, StreamPtr s);
  static asio::awaitable<void> handle_login(std::shared_ptr<Impl> self, StreamPtr s, msg::Login m);
  static asio::awaitable<void> handle_work_conn(std::shared_ptr<Impl> self, StreamPtr s, msg::NewWorkConn m);
  static asio::awaitable<void> handle_visitor(std::shared_ptr<Impl> self, StreamPtr s, msg::NewVisitorConn m);

  // ---- sessions
  static asio::awaitable<void> send_loop(std::shared_ptr<Impl> self, SessionPtr sess);
  static asio::awaitable<void> heartbeat_loop(std::shared_ptr<Impl> self, SessionPtr sess);
  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, SessionPtr sess);
  void end_session(const SessionPtr& sess, const std::string& why);
  void send(const SessionPtr& sess, msg::Message m);
  // Registers or refuses; `log_refusal` off leaves logging to the caller.
  msg::NewProxyResp register_proxy(const SessionPtr& sess, msg::NewProxy m, bool log_refusal = true);
  void release_proxy(const ProxyPtr& p);

  // ---- work connections
  static asio::awaitable<Result<StreamPtr>> open_work_conn(std::shared_ptr<Impl> self, std::weak_ptr<Proxy> proxy,
                                                           Context ctx, UserConnInfo info);
  static asio::awaitable<Result<StreamPtr>> open_for(std::weak_ptr<Impl> ws, std::weak_ptr<Proxy> wp, Context ctx,
                                                     UserConnInfo info);
  OpenWorkConn opener(ProxyPtr p);
  static asio::awaitable<void> tcp_accept_loop(std::shared_ptr<Impl> self, ProxyPtr p);
  static asio::awaitable<void> tcp_user_conn(std::shared_ptr<Impl> self, ProxyPtr p, StreamPtr user);
};

// ---------------------------------------------------------------- streams

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self,
                                                std::shared_ptr<transport::ServerListener> l) {
  // Each accepted stream is handled concurrently; the loop ends on the first accept error.
  for (;;) {
    auto s = co_await l->accept();
    if (!s) co_return;
    self->go(handle_stream(self, *s));
  }
}

asio::awaitable<void> Server::Impl::handle_stream(std::shared_ptr<Impl> self, StreamPtr s) {
  // A stream that does not say what it is within the bound is closed.
  auto guard = self->ctx.with_timeout(kFirstMessageTimeout);
  // If the deadline passes while ReadMsg waits, the closer closes the stream and the read fails.
  auto reg = guard.on_done(closer(s));
  auto m = co_await msg::ReadMsg(s);
  // Dropping the registration once a message arrives keeps the timeout from closing a stream that
  // is now in use.
  reg.reset();
  if (!m) {
    log::debugf("connection from %s: no first message: %v", s->remote_addr().address, m.error());
    s->close();
    co_return;
  }
  if (auto* login = std::get_if<msg::Login>(&*m)) {
    co_await handle_login(self, s, std::move(*login));
  } else if (auto* wc = std::get_if<msg::NewWorkConn>(&*m)) {
    co_await handle_work_conn(self, s, std::move(*wc));
  } else if (auto* vc = std::get_if<msg::NewVisitorConn>(&*m)) {
    co_await handle_visitor(self, s, std::move(*vc));
  } else {
    log::debugf("connection from %s: unexpected first message %s", s->remote_addr().address,
                std::string(msg::type_name(*m)));
    s->close();
  }
}

asio::awaitable<void> Server::Impl::handle_login(std::shared_ptr<Impl> self, StreamPtr s, msg::Login m) {
  auto remote = s->remote_addr().address;
  // The run_id format is checked only for logins that CheckLogin admits, so a refused login
  // reports the policy error.
  std::string err = CheckLogin(self->policy, m, self->now());
  if (err.empty() && !m.run_id.empty() && !run_id_ok(m.run_id)) err = "run_id is malformed";
  msg::LoginResp resp;
  resp.version = std::string(kServerVersion);
  if (!err.empty()) {
    log::warnf("login from %s (user %q) refused: %s", remote, m.user, err);
    resp.error = err;
    co_await msg::WriteMsg(s, resp);
    s->close();
    co_return;
  }

  auto sess = std::make_shared<Session>();
  // A client that logs in again with its earlier run_id takes over that session; an empty run_id
  // gets a fresh random one.
  sess->run_id = m.run_id.empty() ? random_run_id() : m.run_id;
  sess->user = m.user;
  sess->remote = remote;
  // pool_count is clamped to [0, maxPoolCount]: a request of 50 with maxPoolCount 5 gives 5, and a
  // negative one gives 0. The pool still gets capacity 1 at 0, so a requested connection has room
  // to wait.
  sess->pool_count = std::clamp<std::int64_t>(m.pool_count, 0, self->opts.settings.maxPoolCount);
  sess->pool = std::make_shared<Channel<StreamPtr>>(static_cast<std::size_t>(std::max<std::int64_t>(sess->pool_count, 1)));
  sess->ctx = self->ctx.with_cancel();
  sess->log = log::Logger().with_prefix("session", sess->run_id);

  SessionPtr old;
  {
    std::lock_guard lk(self->mu);
    auto it = self->sessions.find(sess->run_id);
    if (it != self->sessions.end()) old = it->second;
    // The new session replaces the old one in the map before the old one ends, so end_session on
    // the old one finds a different entry and leaves it in place.
    self->sessions[sess->run_id] = sess;
  }
  if (old) self->end_session(old, "a new login took its run_id");

  resp.run_id = sess->run_id;
  // LoginResp goes out unencrypted; only after it is the stream wrapped with the token, so both
  // sides switch at the same message.
  if (auto e = co_await msg::WriteMsg(s, resp)) {
    self->end_session(sess, format("cannot answer the login: %v", e));
    s->close();
    co_return;
  }
  auto ctl = layer::NewCryptoReadWriter(s, self->opts.token);
  if (!ctl) {
    self->end_session(sess, format("encryption layer: %v", ctl.error()));
    s->close();
    co_return;
  }
  sess->ctl = *ctl;
  sess->log.infof("client logged in from %s (user %q, version %q, pool %d)", remote, m.user, m.version,
                  sess->pool_count);
  // These requests queue in sendq before send_loop starts, and send_loop then writes them in
  // order.
  for (std::int64_t i = 0; i < sess->pool_count; ++i) self->send(sess, msg::ReqWorkConn{});
  self->go(send_loop(self, sess));
  self->go(heartbeat_loop(self, sess));
  // read_loop runs in this coroutine, so the login stream's task lasts as long as the session's
  // reads.
  co_await read_loop(self, sess);
}

asio::awaitable<void> Server::Impl::handle_work_conn(std::shared_ptr<Impl> self, StreamPtr s, msg::NewWorkConn m) {
  SessionPtr sess;
  {
    std::lock_guard lk(self->mu);
    // A work connection names its session by run_id; an unknown id is closed without an answer.
    auto it = self->sessions.find(m.run_id);
    if (it != self->sessions.end()) sess = it->second;
  }
  if (!sess) {
    log::debugf("work connection from %s for an unknown session", s->remote_addr().address);
    s->close();
    co_return;
  }
  const auto& st = self->opts.settings;
  // The privilege key is checked only when the NewWorkConns scope is enabled in the settings.
  if (st.scope_enabled("NewWorkConns") &&
      !CheckSignedKey(self->opts.token, m.privilege_key, m.timestamp, self->now(), st.auth.maxClockSkewSeconds)) {
    sess->log.warnf("work connection from %s refused: authorization failed", s->remote_addr().address);
    msg::StartWorkConn refuse;
    refuse.error = "authorization failed";
    co_await msg::WriteMsg(s, refuse);
    s->close();
    co_return;
  }
  StreamPtr conn = s;
  // Fast path: a pool with room takes the stream at once and this coroutine ends, leaving the
  // stream with the pool.
  if (sess->pool->try_send(conn) == ChannelStatus::sent) co_return;
  // Users arriving together each ask for a work connection, and the answers
  // can outrun the users taking them from the pool: wait for room as long as
  // a user waits, rather than dropping one that a user is waiting for. A
  // connection nobody asked for goes after that, or when the session ends.
  auto room = sess->ctx.with_timeout(std::chrono::seconds(st.userConnTimeout));
  // A nonzero result means the wait timed out, the session ended or the channel closed; the stream
  // is then closed here.
  if (co_await sess->pool->send(room, conn)) {
    sess->log.debugf("work connection dropped: the pool is full or the session ended");
    s->close();
  }
}

asio::awaitable<void> Server::Impl::handle_visitor(std::shared_ptr<Impl> self, StreamPtr s, msg::NewVisitorConn m) {
  auto remote = s->remote_addr().address;
  ProxyPtr p;
  SessionPtr visitor_sess;
  {
    std::lock_guard lk(self->mu);
    auto it = self->proxies.find(m.proxy_name);
    // Only stcp and sudp proxies accept visitors; a proxy of another type with this name reads as
    // not found.
    if (it != self->proxies.end() && (it->second->cfg.proxy_type == "stcp" || it->second->cfg.proxy_type == "sudp"))
      p = it->second;
    auto vs = self->sessions.find(m.run_id);
    if (vs != self->sessions.end()) visitor_sess = vs->second;
  }
  std::string err;
  auto owner = p ? p->session.lock() : nullptr;
  // The visitor must hold a live session of its own, named by its run_id.
  if (!visitor_sess) {
    err = "visitor is not logged in";
  } else if (!p || !owner) {
    err = format("proxy [%s] not found", m.proxy_name);
  } else {
    const auto& allow = p->cfg.allow_users;
    // Admitted when the visitor's user is the owner's, when allow_users holds "*", or when it
    // names the visitor's user. An owner "a" with allow_users {"b"} admits visitors "a" and "b"
    // only.
    bool allowed = visitor_sess->user == owner->user ||
                   std::find(allow.begin(), allow.end(), "*") != allow.end() ||
                   std::find(allow.begin(), allow.end(), visitor_sess->user) != allow.end();
    if (!allowed)
      err = format("visitor user [%s] is not allowed to reach proxy [%s]", visitor_sess->user, m.proxy_name);
    else if (!CheckSignedKey(p->cfg.sk, m.sign_key, m.timestamp, self->now(),
                             self->opts.settings.auth.maxClockSkewSeconds))
      err = "invalid sign key";
  }
  msg::NewVisitorConnResp resp;
  resp.proxy_name = m.proxy_name;
  resp.error = err;
  if (!err.empty()) {
    log::warnf("visitor connection from %s refused: %s", remote, err);
    co_await msg::WriteMsg(s, resp);
    s->close();
    co_return;
  }
  // When the success answer cannot be written, the visit ends without logging.
  if (auto e = co_await msg::WriteMsg(s, resp)) {
    s->close();
    co_return;
  }
  auto [src_host, src_port] = host_port(s->remote_addr());
  auto [dst_host, dst_port] = host_port(s->local_addr());
  // Named, not braced in the call: g++ 12 mishandles braced temporaries
  // passed by value to coroutines.
  UserConnInfo info{src_host, src_port, dst_host, dst_port};
  std::weak_ptr<Proxy> weak = p;
  // The proxy's context is used, so releasing the proxy aborts a visitor still waiting for a work
  // connection.
  auto work = co_await open_work_conn(self, weak, p->ctx, info);
  if (!work) {
    s->close();
    co_return;
  }
  StreamPtr v = s;
  if (m.use_encryption) {
    // The visitor side is encrypted with sk, while open_work_conn encrypts the client side with
    // the server token.
    auto enc = layer::NewCryptoReadWriter(v, p->cfg.sk);
    if (!enc) {
      s->close();
      (*work)->close();
      co_return;
    }
    v = *enc;
  }
  if (m.use_compression) v = layer::CompressStream(v);
  log::debugf("proxy [%s]: visitor from %s joined", m.proxy_name, remote);
  // Ending the proxy closes both streams, which ends JoinStreams; reg stays registered until the
  // join returns.
  auto reg = p->ctx.on_done(closer(s, *work));
  co_await layer::JoinStreams(v, *work);
}

// ---------------------------------------------------------------- sessions

void Server::Impl::send(const SessionPtr& sess, msg::Message m) {
  // Only work-connection requests come this way, from user connections:
  // when a burst fills the queue the extra requests are dropped (their users
  // wait for the connections already asked for) rather than stalling here.
  if (sess->sendq->try_send(m) == ChannelStatus::full)
    sess->log.debugf("control queue is full; a work-connection request was dropped");
}

asio::awaitable<void> Server::Impl::send_loop(std::shared_ptr<Impl> self, SessionPtr sess) {
  for (;;) {
    // receive fails once the session ctx is cancelled or the queue is closed, and that ends the
    // loop.
    auto m = co_await sess->sendq->receive(sess->ctx);
    if (!m) co_return;
    // A failed write leaves the control stream unusable, so the whole session ends.
    if (auto e = co_await msg::WriteMsg(sess->ctl, std::move(*m))) {
      self->end_session(sess, format("write: %v", e));
      co_return;
    }
  }
}

asio::awaitable<void> Server::Impl::heartbeat_loop(std::shared_ptr<Impl> self, SessionPtr sess) {
  auto timeout = std::chrono::seconds(self->opts.settings.transport.heartbeatTimeout);
  // A heartbeatTimeout of zero or less turns the check off.
  if (timeout.count() <= 0) co_return;
  Ticker ticker(co_await asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    if (co_await ticker.tick(sess->ctx)) co_return;
    auto last = sess->last_ping_ns.load();
    if (last == 0) continue;  // only clients that send pings are held to them
    // last_ping_ns holds a steady-clock count, so this is the time since the last accepted ping.
    // With a 90 s timeout, a client silent for 91 s is ended at the next one-second tick.
    auto since = SteadyClock::now().time_since_epoch() - std::chrono::nanoseconds(last);
    if (since > timeout) {
      self->end_session(sess, "heartbeat timeout");
      co_return;
    }
  }
}

asio::awaitable<void> Server::Impl::read_loop(std::shared_ptr<Impl> self, SessionPtr sess) {
  const auto& st = self->opts.settings;
  for (;;) {
    auto m = co_await msg::ReadMsg(sess->ctl);
    if (!m) {
      // EOF, matched directly or wrapped, is logged as a normal close; any other error gives its
      // own message.
      self->end_session(sess, errs::eof() == m.error() || is(m.error(), errs::eof()) ? "client closed the connection"
                                                                                     : m.error().message());
      co_return;
    }
    if (auto* np = std::get_if<msg::NewProxy>(&*m)) {
      // Logging is off here so a refusal is logged once, below, after any retries.
      auto reg = self->register_proxy(sess, *np, false);
      // A port this server just released may still be closing (CloseProxy
      // then NewProxy for the same port is how a client changes a proxy).
      auto* pool = np->proxy_type == "tcp" ? self->ports.get() : np->proxy_type == "udp" ? self->udp_ports.get() : nullptr;
      // Retries up to 40 times at 50 ms, about two seconds, matching the recently_released window.
      // It retries only while the refusal is exactly the "already in use" text for a port that
      // this pool released within that window.
      for (int i = 0; i < 40 && pool && np->remote_port > 0 && np->remote_port <= 65535 &&
                      reg.error == format("port %d is already in use", np->remote_port) &&
                      pool->recently_released(static_cast<std::uint16_t>(np->remote_port));
           ++i) {
        if (co_await sleep_for(sess->ctx, std::chrono::milliseconds(50))) break;
        reg = self->register_proxy(sess, *np, false);
      }
      if (!reg.error.empty())
        sess->log.warnf("proxy [%s] (%s) refused: %s", np->proxy_name, np->proxy_type, reg.error);
      msg::Message resp = reg;
      // Replies go through sendq, so send_loop stays the only writer on the control stream. Unlike
      // send, this waits for room, so a reply is not dropped.
      co_await sess->sendq->send(sess->ctx, resp);
    } else if (auto* cp = std::get_if<msg::CloseProxy>(&*m)) {
      ProxyPtr p;
      {
        // Only this session's proxies can be closed by name; a name owned by another session is
        // ignored.
        std::lock_guard lk(sess->mu);
        auto it = sess->proxies.find(cp->proxy_name);
        if (it != sess->proxies.end()) {
          p = it->second;
          sess->proxies.erase(it);
        }
      }
      if (p) {
        self->release_proxy(p);
        sess->log.infof("proxy [%s] closed", cp->proxy_name);
      }
    } else if (auto* ping = std::get_if<msg::Ping>(&*m)) {
      msg::Pong pong;
      // An unauthorized ping is answered with an error and does not refresh last_ping_ns, so the
      // heartbeat deadline keeps running.
      if (st.scope_enabled("HeartBeats") &&
          !CheckSignedKey(self->opts.token, ping->privilege_key, ping->timestamp, self->now(),
                          st.auth.maxClockSkewSeconds)) {
        pong.error = "authorization failed";
        sess->log.warnf("ping refused: authorization failed");
      } else {
        // The first accepted ping also turns on the check in heartbeat_loop.
        sess->last_ping_ns = SteadyClock::now().time_since_epoch().count();
      }
      msg::Message out = pong;
      co_await sess->sendq->send(sess->ctx, out);
    } else if (auto* nv = std::get_if<msg::NatHoleVisitor>(&*m)) {
      msg::NatHoleResp r;
      r.transaction_id = nv->transaction_id;
      // The refusal echoes transaction_id, so the client can match it to its request.
      r.error = "peer-to-peer tunnels are not supported by this server";
      msg::Message out = r;
      co_await sess->sendq->send(sess->ctx, out);
    } else if (auto* nc = std::get_if<msg::NatHoleClient>(&*m)) {
      msg::NatHoleResp r;
      r.transaction_id = nc->transaction_id;
      r.error = "peer-to-peer tunnels are not supported by this server";
      msg::Message out = r;
      co_await sess->sendq->send(sess->ctx, out);
    } else {
      // Other message types are ignored and the control stream stays open.
      sess->log.debugf("ignored %s on the control stream", std::string(msg::type_name(*m)));
    }
  }
}

void Server::Impl::end_session(const SessionPtr& sess, const std::string& why) {
  std::map<std::string, ProxyPtr> proxies;
  {
    std::lock_guard lk(sess->mu);
    // closed makes end_session run once; later calls from the other loops return here.
    if (sess->closed) return;
    sess->closed = true;
    // The proxies are taken out under the lock, so they can be released without holding it.
    proxies.swap(sess->proxies);
  }
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(sess->run_id);
    // The entry is erased only if the map still holds this very session; a newer login may already
    // own the run_id.
    if (it != sessions.end() && it->second == sess) sessions.erase(it);
  }
  sess->log.infof("session ended: %s", why);
  for (auto& [name, p] : proxies) release_proxy(p);
  // Cancelling ctx stops send_loop, heartbeat_loop, every proxy context derived from it, and
  // pending waits on the pool.
  sess->ctx.cancel();
  sess->sendq->close(errs::eof());
  sess->pool->close(errs::eof());
  while (auto s = sess->pool->try_receive()) (*s)->close();
  if (sess->ctl) sess->ctl->close();
}

msg::NewProxyResp Server::Impl::register_proxy(const SessionPtr& sess, msg::NewProxy m, bool log_refusal) {
  msg::NewProxyResp resp;
  resp.proxy_name = m.proxy_name;
  // refuse fills resp.error and returns the response, so each early return carries its reason.
  auto refuse = [&](std::string text) {
    if (log_refusal) sess->log.warnf("proxy [%s] (%s) refused: %s", m.proxy_name, m.proxy_type, text);
    resp.error = std::move(text);
    return resp;
  };
  if (m.proxy_name.empty()) return refuse("proxy name is required");
  {
    std::lock_guard lk(mu);
    auto it = proxies.find(m.proxy_name);
    if (it != proxies.end()) {
      // The client resends an unanswered NewProxy: the same registration
      // from the same session gets the same answer.
      if (it->second->session.lock() == sess && it->second->cfg == m) {
        resp.remote_addr = it->second->remote_addr;
        return resp;
      }
      return refuse(format("proxy [%s] already exists", m.proxy_name));
    }
  }

  auto p = std::make_shared<Proxy>();
  p->cfg = m;
  p->session = sess;
  // The proxy context derives from the session's, so ending the session ends the proxy.
  p->ctx = sess->ctx.with_cancel();
  const auto& type = m.proxy_type;
  if (type == "tcp") {
    // The range is checked before the cast to uint16_t, which would otherwise wrap 70000 to 4464;
    // 0 asks for any allowed port.
    if (m.remote_port < 0 || m.remote_port > 65535) return refuse(format("port %d is not allowed", m.remote_port));
    std::shared_ptr<TcpListener> listener;
    auto bind_addr = opts.settings.proxyBindAddr;
    // The bind callback runs under the pool's lock; the listener it opens is kept, so the
    // successful bind is the one that serves.
    auto port = ports->acquire(static_cast<std::uint16_t>(m.remote_port), [&](std::uint16_t port) {
      auto l = TcpListener::listen(ex, bind_addr, port);
      if (!l) return false;
      listener = *l;
      return true;
    });
    if (!port) return refuse(port.error().message());
    p->listener = listener;
    p->port = *port;
    p->remote_addr = format(":%d", *port);
  } else if (type == "http" || type == "https" || type == "tcpmux") {
    if (!opts.routes.add) return refuse(format("proxy type [%s] is not enabled on this server", type));
    // The opener holds the proxy weakly, so the route table does not keep a released proxy alive.
    auto addr = opts.routes.add(m, opener(p));
    if (!addr) return refuse(addr.error().message());
    p->routed = true;
    p->remote_addr = *addr;
  } else if (type == "udp") {
    if (m.remote_port < 0 || m.remote_port > 65535) return refuse(format("port %d is not allowed", m.remote_port));
    std::shared_ptr<UdpPacketConn> sock;
    auto bind_addr = opts.settings.proxyBindAddr;
    auto port = udp_ports->acquire(static_cast<std::uint16_t>(m.remote_port), [&](std::uint16_t port) {
      auto l = listen_udp(ex, bind_addr, port);
      if (!l) return false;
      sock = *l;
      return true;
    });
    if (!port) return refuse(port.error().message());
    p->udp_socket = sock;
    p->port = *port;
    p->remote_addr = format(":%d", *port);
    // Started before the proxy is published, so a release racing with this
    // registration always finds it to close.
    std::weak_ptr<Impl> weak_self = shared_from_this();
    // The task sink holds the Impl weakly; once the server is gone, tasks from the relay are
    // dropped.
    p->udp = UdpRelay::Start(ex, p->ctx, sock, opener(p),
                             UdpRelayOptions{.proxy_name = m.proxy_name, .log = sess->log},
                             [weak_self](Task t) {
                               if (auto self = weak_self.lock()) self->tasks.add(std::move(t));
                             });
  } else if (type == "stcp" || type == "sudp") {
    // Reached only through visitors; nothing to listen on.
  } else {
    return refuse(format("proxy type [%s] is not supported", type));
  }

  // mu was released during the bind, so another registration of this name may have landed since
  // the first check; a session that has since closed counts as a race too.
  bool raced = false;
  {
    // scoped_lock takes both mutexes without deadlock, whatever order other code takes them in.
    std::scoped_lock lk(mu, sess->mu);
    if (proxies.count(m.proxy_name) || sess->closed) {
      raced = true;
    } else {
      proxies[m.proxy_name] = p;
      sess->proxies[m.proxy_name] = p;
    }
  }
  if (raced) {
    // Releasing undoes the bind or route set up above.
    release_proxy(p);
    return refuse(format("proxy [%s] already exists", m.proxy_name));
  }
  // The accept loop starts only after publishing, so every user connection finds a registered
  // proxy.
  if (p->listener) go(tcp_accept_loop(shared_from_this(), p));
  sess->log.infof("proxy [%s] (%s) registered%s", m.proxy_name, type,
                  p->remote_addr.empty() ? std::string() : " at " + p->remote_addr);
  resp.remote_addr = p->remote_addr;
  return resp;
}

void Server::Impl::release_proxy(const ProxyPtr& p) {
  {
    std::lock_guard lk(mu);
    auto it = proxies.find(p->cfg.proxy_name);
    // The entry is erased only if it is this proxy; a later proxy of the same name stays.
    if (it != proxies.end() && it->second == p) proxies.erase(it);
  }
  // Cancelling ctx closes the user and visitor connections registered on it and stops opens that
  // are waiting for a work connection.
  p->ctx.cancel();
  if (p->listener) {
    p->listener->close();
    // Returning the port stamps it as recently released, which the NewProxy retry in read_loop
    // checks.
    ports->release(p->port);
  }
  if (p->udp_socket) {
    if (p->udp) p->udp->Close();
    p->udp_socket->close();
    udp_ports->release(p->port);
  }
  // A routed proxy is removed from the route table by its type and name.
  if (p->routed && opts.routes.remove) opts.routes.remove(p->cfg.proxy_type, p->cfg.proxy_name);
}

// ---------------------------------------------------------------- work connections

asio::awaitable<Result<StreamPtr>> Server::Impl::open_for(std::weak_ptr<Impl> ws, std::weak_ptr<Proxy> wp,
                                                          Context ctx, UserConnInfo info) {
  // The server may be gone by the time a route or relay opens a connection; an error comes back
  // then.
  auto self = ws.lock();
  if (!self) co_return make_error("server is closed");
  co_return co_await open_work_conn(self, wp, ctx, info);
}

// The opener holds only weak references, so a stored opener keeps neither the server nor the proxy
// alive.
OpenWorkConn Server::Impl::opener(ProxyPtr p) {
  std::weak_ptr<Impl> weak_self = shared_from_this();
  std::weak_ptr<Proxy> weak_proxy = p;
  return [weak_self, weak_proxy](Context ctx, UserConnInfo info) {
    return open_for(weak_self, weak_proxy, std::move(ctx), std::move(info));
  };
}

asio::awaitable<Result<StreamPtr>> Server::Impl::open_work_conn(std::shared_ptr<Impl> self,
                                                                std::weak_ptr<Proxy> proxy, Context ctx,
                                                                UserConnInfo info) {
  auto p = proxy.lock();
  auto sess = p ? p->session.lock() : nullptr;
  // A released proxy, or one whose session has ended, opens nothing.
  if (!p || !sess || p->ctx.done()) co_return make_error("proxy is closed");
  const auto& cfg = p->cfg;
  auto wait = std::chrono::seconds(self->opts.settings.userConnTimeout);
  for (int attempt = 0; attempt < kWorkConnAttempts; ++attempt) {
    StreamPtr conn;
    // A pooled connection, when one is ready, is taken without waiting.
    if (auto pooled = sess->pool->try_receive()) {
      conn = *pooled;
      // Keep the pool topped up for the next user.
      if (sess->pool_count > 0) self->send(sess, msg::ReqWorkConn{});
    } else {
      // Otherwise a request is sent and the wait lasts up to userConnTimeout. If sendq was full
      // the request is dropped, and the wait relies on requests already sent.
      self->send(sess, msg::ReqWorkConn{});
      auto got = co_await sess->pool->receive(ctx.with_timeout(wait));
      if (!got) {
        if (is_deadline(got.error()))
          sess->log.warnf("proxy [%s]: no work connection from the client within %d s", cfg.proxy_name,
                          static_cast<std::int64_t>(wait.count()));
        co_return errorf("no work connection: %w", got.error());
      }
      conn = *got;
    }
    msg::StartWorkConn start;
    start.proxy_name = cfg.proxy_name;
    start.src_addr = info.src_addr;
    start.src_port = info.src_port;
    start.dst_addr = info.dst_addr;
    start.dst_port = info.dst_port;
    // A pooled stream that has died fails here, and the next attempt takes another, up to
    // kWorkConnAttempts.
    if (auto e = co_await msg::WriteMsg(conn, start)) {
      sess->log.debugf("proxy [%s]: work connection failed at start: %v", cfg.proxy_name, e);
      conn->close();
      continue;
    }
    StreamPtr s = conn;
    if (cfg.use_encryption) {
      // Encryption wraps first and compression on top, so written data is compressed, then
      // encrypted.
      auto enc = layer::NewCryptoReadWriter(s, self->opts.token);
      if (!enc) {
        conn->close();
        co_return enc.error();
      }
      s = *enc;
    }
    if (cfg.use_compression) s = layer::CompressStream(s);
    // On success the caller owns the returned stream.
    co_return s;
  }
  co_return make_error("no usable work connection");
}

asio::awaitable<void> Server::Impl::tcp_accept_loop(std::shared_ptr<Impl> self, ProxyPtr p) {
  for (;;) {
    auto user = co_await p->listener->accept();
    // A connection accepted just as the proxy was released is closed rather than served.
    if (!user || p->ctx.done()) {
      if (user) (*user)->close();
      co_return;
    }
    self->go(tcp_user_conn(self, p, *user));
  }
}

asio::awaitable<void> Server::Impl::tcp_user_conn(std::shared_ptr<Impl> self, ProxyPtr p, StreamPtr user) {
  auto [src_host, src_port] = host_port(user->remote_addr());
  auto [dst_host, dst_port] = host_port(user->local_addr());
  log::debugf("proxy [%s]: user connection from %s", p->cfg.proxy_name, user->remote_addr().address);
  // Named, not braced in the call: g++ 12 mishandles braced temporaries
  // passed by value to coroutines.
  UserConnInfo info{src_host, src_port, dst_host, dst_port};
  std::weak_ptr<Proxy> weak = p;
  auto work = co_await open_work_conn(self, weak, p->ctx, info);
  if (!work) {
    user->close();
    co_return;
  }
  // Released proxies end their user connections too.
  auto reg = p->ctx.on_done(closer(user, *work));
  co_await layer::JoinStreams(user, *work);
}

// ---------------------------------------------------------------- Server

Result<std::shared_ptr<Server>> Server::Start(asio::any_io_executor ex, ServerOptions opts) {
  // Any failure below closes the listeners already opened before returning.
  auto impl = std::make_shared<Impl>();
  impl->ex = ex;
  impl->opts = std::move(opts);
  const auto& st = impl->opts.settings;
  impl->ports = std::make_unique<PortPool>(st.allowed_ports());
  impl->udp_ports = std::make_unique<PortPool>(st.allowed_ports());
  impl->policy.token = impl->opts.token;
  impl->policy.max_skew = st.auth.maxClockSkewSeconds;
  impl->policy.credential = impl->opts.credential;

  struct Want {
    std::string protocol;
    std::uint16_t port;
  };
  // The tcp listener is always opened; kcp, quic, websocket and wss are opened only when given a
  // nonzero port.
  std::vector<Want> wants = {{"tcp", st.bindPort}};
  if (st.transport.kcpBindPort) wants.push_back({"kcp", st.transport.kcpBindPort});
  if (st.transport.quicBindPort) wants.push_back({"quic", st.transport.quicBindPort});
  if (st.transport.websocketBindPort) wants.push_back({"websocket", st.transport.websocketBindPort});
  if (st.transport.wssBindPort) wants.push_back({"wss", st.transport.wssBindPort});
  for (const auto& w : wants) {
    transport::ServerListenerOptions lo;
    lo.protocol = w.protocol;
    lo.tls = impl->opts.tls;
    lo.quic = impl->opts.quic;
    lo.tcp_mux = st.transport.tcpMux;
    lo.mux.max_stream_window = static_cast<std::uint32_t>(st.transport.tcpMuxMaxStreamWindow);
    auto l = transport::ServerListener::listen(ex, st.bindAddr, w.port, lo);
    if (!l) {
      for (auto& done : impl->listeners) done->close();
      return errorf("listen on %s port %d (%s): %w", st.bindAddr, w.port, w.protocol, l.error());
    }
    // main_port takes the port the tcp listener reports, which port() returns.
    if (w.protocol == "tcp") impl->main_port = (*l)->port();
    impl->listeners.push_back(*l);
    log::infof("listening for clients on %s (%s)", (*l)->addr().address, w.protocol);
  }
  // Shared ports from the settings, unless the caller routes those proxies
  // itself.
  if (!impl->opts.routes.add) {
    auto shared = SharedPorts::Bind(ex, st);
    if (!shared) {
      for (auto& done : impl->listeners) done->close();
      return shared.error();
    }
    // Bind can succeed and return null when no shared ports are configured; routes then stay
    // unset, and http, https and tcpmux proxies are refused.
    if (*shared) {
      impl->shared = *shared;
      impl->opts.routes = impl->shared->routes();
      impl->shared->Serve(ex, impl->ctx, impl->tasks);
    }
  }
  // Accept loops start last, so no client is served before the routes are set.
  for (auto& l : impl->listeners) impl->go(Impl::accept_loop(impl, l));
  return std::shared_ptr<Server>(new Server(impl));
}

Server::~Server() {
  // The destructor only cancels; Close or CloseBlocking also ends the sessions and waits for the
  // tasks.
  if (impl_) impl_->ctx.cancel();
}

std::uint16_t Server::port() const { return impl_->main_port; }

std::size_t Server::session_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

// Intake stops first (listeners, then shared ports), then each session ends, then the root is
// cancelled and every spawned task is awaited.
asio::awaitable<void> Server::Close() {
  // Copied so the Impl stays alive for the whole coroutine.
  auto impl = impl_;
  for (auto& l : impl->listeners) l->close();
  if (impl->shared) impl->shared->Close();
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(impl->mu);
    // Sessions are copied out under the lock, because end_session takes that lock itself.
    for (auto& [id, s] : impl->sessions) all.push_back(s);
  }
  for (auto& s : all) impl->end_session(s, "server is stopping");
  impl->ctx.cancel();
  co_await impl->tasks.wait();
}

void Server::CloseBlocking() {
  // Close runs on the executor under a background context, and the calling thread blocks until it
  // finishes.
  auto t = spawn(impl_->ex, Context::background(), Close());
  t.wait_blocking();
}

}  // namespace orb::server
