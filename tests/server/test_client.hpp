// A small tunnel client for the server's tests, built only from the message,
// layer and transport modules: it logs in, keeps the encrypted control
// stream, answers every ReqWorkConn with a new work connection that echoes
// what it carries (inside the proxy's layers), and plays a visitor.
//
// One reader task owns the control stream's read side: ReqWorkConn is
// answered there, every other message is queued for the test (`next`).
// Writes to the control stream come from the test body only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/stream.hpp"
#include "layer/compress_stream.hpp"
#include "layer/crypto_stream.hpp"
#include "layer/join.hpp"
#include "msg/codec.hpp"
#include "server/login.hpp"
#include "transport/tls_stream.hpp"
#include "transport/yamux/yamux.hpp"

namespace orb::server::test {

using Dial = std::function<asio::awaitable<Result<StreamPtr>>()>;

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plain TCP, one connection per stream.
inline Dial tcp_dialer(std::string host, std::uint16_t port) {
  return [host, port]() -> asio::awaitable<Result<StreamPtr>> {
    return dial_tcp(Context::background().with_timeout(std::chrono::seconds(20)), host, port);
  };
}

// TLS (trusting `ca_file`) then one yamux session carrying every stream.
class MuxDialer {
 public:
  MuxDialer(std::string host, std::uint16_t port, std::string ca_file)
      : host_(std::move(host)), port_(port), ca_(std::move(ca_file)) {}
  static asio::awaitable<Result<StreamPtr>> open(std::shared_ptr<MuxDialer> self) {
    std::shared_ptr<transport::yamux::Session> sess;
    {
      std::lock_guard lk(self->mu_);
      sess = self->session_;
    }
    if (!sess) {
      auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
      auto tcp = co_await dial_tcp(ctx, self->host_, self->port_);
      if (!tcp) co_return tcp.error();
      auto cfg = transport::NewClientTLSConfig("", "", self->ca_, self->host_);
      if (!cfg) co_return cfg.error();
      auto tls = co_await transport::tls_client(ctx, *tcp, *cfg);
      if (!tls) co_return tls.error();
      sess = transport::yamux::Session::client(*tls, transport::yamux::Config{});
      std::lock_guard lk(self->mu_);
      self->session_ = sess;
    }
    co_return co_await sess->open_stream(Context::background().with_timeout(std::chrono::seconds(20)));
  }
  void close() {
    std::lock_guard lk(mu_);
    if (session_) session_->close();
    session_.reset();
  }
  static Dial dialer(std::shared_ptr<MuxDialer> self) {
    return [self]() { return open(self); };
  }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string ca_;
  std::mutex mu_;
  std::shared_ptr<transport::yamux::Session> session_;
};

struct ClientProxy {
  bool use_encryption = false;
  bool use_compression = false;
  // The local service on 127.0.0.1 the work connections are joined with;
  // 0: they echo.
  std::uint16_t local_port = 0;
};

class TestClient : public std::enable_shared_from_this<TestClient> {
 public:
  TestClient(Dial dial, std::string token) : dial_(std::move(dial)), token_(std::move(token)) {}

  // Logs in; the answer's error (if any) comes back in the LoginResp.
  static asio::awaitable<Result<msg::LoginResp>> login(std::shared_ptr<TestClient> self, std::string run_id = "",
                                                       std::int64_t pool_count = 1, std::string credential = "",
                                                       std::string user = "") {
    auto s = co_await self->dial_();
    if (!s) co_return s.error();
    msg::Login m;
    m.version = "test";
    m.user = user;
    m.timestamp = unix_now();
    m.privilege_key = AuthKey(self->token_, m.timestamp);
    m.run_id = run_id;
    m.pool_count = pool_count;
    m.credential = credential;
    if (auto e = co_await msg::WriteMsg(*s, m)) co_return e;
    msg::LoginResp empty_login_resp;  // named: g++ 12 mishandles braced temporaries passed to coroutines
    auto r = co_await msg::ReadMsgInto(*s, empty_login_resp);
    if (!r) co_return r.error();
    if (!r->error.empty()) co_return r;
    self->run_id = r->run_id;
    auto ctl = layer::NewCryptoReadWriter(*s, self->token_);
    if (!ctl) co_return ctl.error();
    self->ctl = *ctl;
    self->reader_ = spawn(co_await asio::this_coro::executor, Context::background(), read_loop(self));
    co_return r;
  }

  static asio::awaitable<Error> send(std::shared_ptr<TestClient> self, msg::Message m) {
    co_return co_await msg::WriteMsg(self->ctl, std::move(m));
  }

  // The next message other than ReqWorkConn, within `limit`.
  static asio::awaitable<Result<msg::Message>> next(std::shared_ptr<TestClient> self,
                                                    Duration limit = std::chrono::seconds(20)) {
    co_return co_await self->inbox_->receive(Context::background().with_timeout(limit));
  }

  // Registers a proxy and returns the server's answer.
  static asio::awaitable<Result<msg::NewProxyResp>> new_proxy(std::shared_ptr<TestClient> self, msg::NewProxy p) {
    {
      std::lock_guard lk(self->mu_);
      self->proxies_[p.proxy_name] =
          ClientProxy{p.use_encryption, p.use_compression, static_cast<std::uint16_t>(p.local_port)};
    }
    if (auto e = co_await send(self, p)) co_return e;
    auto m = co_await next(self);
    if (!m) co_return m.error();
    auto* r = std::get_if<msg::NewProxyResp>(&*m);
    if (!r) co_return make_error("expected NewProxyResp");
    co_return *r;
  }

  // Connects as a visitor of an stcp proxy; returns the stream inside the
  // visitor's layers, or the refusal text as an error.
  static asio::awaitable<Result<StreamPtr>> visit(std::shared_ptr<TestClient> self, std::string proxy_name,
                                                  std::string secret, bool enc, bool comp) {
    auto s = co_await self->dial_();
    if (!s) co_return s.error();
    msg::NewVisitorConn v;
    v.run_id = self->run_id;
    v.proxy_name = proxy_name;
    v.timestamp = unix_now();
    v.sign_key = AuthKey(secret, v.timestamp);
    v.use_encryption = enc;
    v.use_compression = comp;
    if (auto e = co_await msg::WriteMsg(*s, v)) co_return e;
    msg::NewVisitorConnResp empty_visitor_resp;
    auto r = co_await msg::ReadMsgInto(*s, empty_visitor_resp);
    if (!r) co_return r.error();
    if (!r->error.empty()) co_return make_error(r->error);
    StreamPtr out = *s;
    if (enc) {
      auto e = layer::NewCryptoReadWriter(out, secret);
      if (!e) co_return e.error();
      out = *e;
    }
    if (comp) out = layer::CompressStream(out);
    co_return out;
  }

  void close() {
    if (ctl) ctl->close();
    if (reader_.valid()) reader_.wait_blocking_for(std::chrono::seconds(20));
  }

  std::string run_id;
  StreamPtr ctl;
  std::atomic<int> work_conns{0};
  // Off: ReqWorkConn goes unanswered, like a client that is stuck.
  std::atomic<bool> answer_work_conn_requests{true};
  // The last StartWorkConn seen.
  std::mutex start_mu;
  msg::StartWorkConn last_start;
  // Set when the control stream has ended.
  Waiter ended;

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<TestClient> self) {
    for (;;) {
      auto m = co_await msg::ReadMsg(self->ctl);
      if (!m) break;
      if (std::holds_alternative<msg::ReqWorkConn>(*m)) {
        if (!self->answer_work_conn_requests) continue;
        spawn(co_await asio::this_coro::executor, Context::background(), work_conn(self));
        continue;
      }
      self->inbox_->try_send(*m);
    }
    self->ended.set();
    self->inbox_->close(errs::eof());
  }

  static asio::awaitable<void> work_conn(std::shared_ptr<TestClient> self) {
    auto s = co_await self->dial_();
    if (!s) co_return;
    msg::NewWorkConn w;
    w.run_id = self->run_id;
    w.timestamp = unix_now();
    w.privilege_key = AuthKey(self->token_, w.timestamp);
    if (co_await msg::WriteMsg(*s, w)) co_return;
    msg::StartWorkConn empty_start;
    auto start = co_await msg::ReadMsgInto(*s, empty_start);
    if (!start || !start->error.empty()) {
      (*s)->close();
      co_return;
    }
    ++self->work_conns;
    ClientProxy p;
    {
      std::lock_guard lk(self->mu_);
      p = self->proxies_[start->proxy_name];
    }
    {
      std::lock_guard lk(self->start_mu);
      self->last_start = *start;
    }
    StreamPtr io = *s;
    if (p.use_encryption) {
      auto e = layer::NewCryptoReadWriter(io, self->token_);
      if (!e) co_return;
      io = *e;
    }
    if (p.use_compression) io = layer::CompressStream(io);
    if (p.local_port != 0) {
      auto local = co_await dial_tcp(Context::background().with_timeout(std::chrono::seconds(20)), "127.0.0.1",
                                     p.local_port);
      if (!local) {
        io->close();
        co_return;
      }
      co_await layer::JoinStreams(io, *local);
      co_return;
    }
    co_await copy(io, io);
    io->close();
  }

  Dial dial_;
  std::string token_;
  std::mutex mu_;
  std::map<std::string, ClientProxy> proxies_;
  std::shared_ptr<Channel<msg::Message>> inbox_ = std::make_shared<Channel<msg::Message>>(64);
  Task reader_;
};

// Writes `payload` to `s` and reads the same number of bytes back.
inline asio::awaitable<Result<std::string>> echo_through(StreamPtr s, std::string payload) {
  auto w = co_await s->write(asio::buffer(payload));
  if (w.err) co_return w.err;
  std::string back(payload.size(), '\0');
  auto r = co_await read_full(s, asio::buffer(back));
  if (r.err) co_return r.err;
  co_return back;
}

}  // namespace orb::server::test
