// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/control.hpp"

#include "client/backoff.hpp"
#include "layer/crypto_stream.hpp"
#include "msg/codec.hpp"

namespace orb::client {

namespace {

// The time as a raw tick count, the form last_pong_ holds.
TimePoint::rep now_rep() { return SteadyClock::now().time_since_epoch().count(); }

}  // namespace

// last_pong_ starts at construction, so the heartbeat checker measures its first timeout from here
// rather than from the clock's epoch.
Control::Control(asio::any_io_executor ex, log::Logger logger, SessionContext sc)
    : ex_(std::move(ex)),
      xl_(std::move(logger)),
      sc_(std::move(sc)),
      ctx_(Context::background().with_cancel()),
      last_pong_(now_rep()) {}

// Cancels ctx_, the context the session's tasks are spawned on.
Control::~Control() { ctx_.cancel(); }

Result<ControlPtr> Control::New(asio::any_io_executor ex, log::Logger logger, SessionContext sc,
                                proxy::ManagerTimings timings) {
  ControlPtr c(new Control(std::move(ex), std::move(logger), std::move(sc)));
  // The login exchange is never encrypted; everything after it is, unless
  // the session context says the peer does not expect it.
  StreamPtr rw = c->sc_.Conn;
  // The crypto layer is keyed with the auth token; if it cannot be built, New fails.
  if (c->sc_.ConnEncrypted) {
    auto enc = layer::NewCryptoReadWriter(rw, c->sc_.Common.auth.token);
    if (!enc) return enc.error();
    rw = *enc;
  }
  // The dispatcher reads and writes through the possibly encrypted stream, and the transporter
  // below sends through its send channel.
  c->dispatcher_ = msg::NewDispatcher(rw);
  // Every handler locks this weak pointer and does nothing once the session is gone.
  std::weak_ptr<Control> weak = c;
  // Handlers hold the session weakly: the dispatcher lives inside it.
  c->dispatcher_->RegisterHandler<msg::ReqWorkConn>([weak](msg::Message) {
    // One task per request, so concurrent requests are served concurrently
    // and a slow server dial never stalls reading.
    if (auto self = weak.lock()) spawn(self->ex_, self->ctx_, handle_req_work_conn(self));
  });
  c->dispatcher_->RegisterHandler<msg::NewProxyResp>([weak](msg::Message m) {
    if (auto self = weak.lock()) self->handle_new_proxy_resp(std::get<msg::NewProxyResp>(m));
  });
  c->dispatcher_->RegisterHandler<msg::NatHoleResp>([weak](msg::Message m) {
    if (auto self = weak.lock())
      spawn(self->ex_, self->ctx_, handle_nat_hole_resp(self, std::get<msg::NatHoleResp>(std::move(m))));
  });
  c->dispatcher_->RegisterHandler<msg::Pong>([weak](msg::Message m) {
    if (auto self = weak.lock()) self->handle_pong(std::get<msg::Pong>(m));
  });
  c->transporter_ = msg::NewMessageTransporter(c->dispatcher_->SendChannel());
  c->pm_ = proxy::Manager::New(c->ctx_, c->ex_, c->transporter_, c->sc_.Common, timings, c->xl_);
  visitor::HelperFuncs funcs;
  // Weak: the manager lives inside the session. A plain lambda handing its
  // capture to a coroutine as a parameter, so nothing reads the lambda later.
  funcs.connect = [weak]() { return connect_server_of(weak); };
  funcs.transporter = c->transporter_;
  funcs.run_id = c->sc_.RunID;
  c->vm_ = visitor::Manager::New(c->ex_, c->ctx_, c->xl_, c->sc_.Common, std::move(funcs));
  return c;
}

void Control::SetWorkConnCallback(WorkConnObserver cb) { work_conn_cb_ = std::move(cb); }

void Control::Run(std::vector<config::TypedProxyConfig> proxies, std::vector<config::TypedVisitorConfig> visitors) {
  // Only the first call starts anything.
  if (started_.exchange(true)) return;
  // The worker runs on the background context, not ctx_, so cancelling the session does not cut
  // its cleanup short.
  spawn(ex_, Context::background(), worker(shared_from_this()));
  pm_->UpdateAll(std::move(proxies));
  vm_->UpdateAll(std::move(visitors));
}

Error Control::UpdateAllConfigurer(std::vector<config::TypedProxyConfig> proxies,
                                   std::vector<config::TypedVisitorConfig> visitors) {
  vm_->UpdateAll(std::move(visitors));
  pm_->UpdateAll(std::move(proxies));
  return {};
}

asio::awaitable<Error> Control::GracefulClose(Duration pause) {
  pm_->Close();
  vm_->Close();
  // The pause runs on the background context, so the session ending does not cut it short.
  if (pause > Duration::zero()) co_await sleep_for(Context::background(), pause);
  close_session();
  co_return Error{};
}

void Control::Close() {
  pm_->Close();
  vm_->Close();
  close_session();
}

asio::awaitable<Result<StreamPtr>> Control::connectServer() { co_return co_await sc_.Connector->Connect(); }

asio::awaitable<Result<StreamPtr>> Control::connect_server_of(std::weak_ptr<Control> weak) {
  auto self = weak.lock();
  if (!self) co_return make_error("control is closed");
  co_return co_await self->connectServer();
}

void Control::close_session() {
  // call_once makes the teardown run once, whichever of heartbeat timeout, pong error, dispatcher
  // exit or Close comes first.
  std::call_once(close_once_, [this] {
    sc_.Conn->close();
    sc_.Connector->Close();
    ctx_.cancel();
  });
}

asio::awaitable<void> Control::worker(Ptr self) {
  const auto& t = self->sc_.Common.transport;
  TaskGroup tasks;
  // A zero or negative interval disables heartbeats; the checker also needs a positive timeout.
  if (t.heartbeatInterval > 0) tasks.add(spawn(self->ex_, self->ctx_, heartbeat_sender(self, t.heartbeatInterval)));
  if (t.heartbeatInterval > 0 && t.heartbeatTimeout > 0)
    tasks.add(spawn(self->ex_, self->ctx_, heartbeat_checker(self, t.heartbeatTimeout)));
  auto run = self->dispatcher_->Run(self->ctx_);
  // Returns when the dispatcher stops; everything below is teardown, ending with done_ so waiters
  // see a finished session.
  co_await run.wait();
  self->xl_.debugf("control message dispatcher exited");
  self->close_session();
  self->pm_->Close();
  self->vm_->Close();
  // Waits for the heartbeat tasks, which run on ctx_ that close_session cancelled.
  co_await tasks.wait();
  self->done_.set();
}

asio::awaitable<void> Control::heartbeat_sender(Ptr self, std::int64_t interval_s) {
  const BackoffDuration interval = std::chrono::seconds(interval_s);
  // Success waits the full interval. The first failure starts from 1s, doubled and jittered by up
  // to 10%, and each further failure at least doubles the pause before it, capped at the interval.
  // Example: with interval 30s, a first failure gives 2s to 2.2s.
  auto manager = std::shared_ptr<BackoffManager>(NewFastBackoffManager(
      FastBackoffOptions{.Duration = interval, .Factor = 2, .Jitter = 0.1, .MaxDuration = interval,
                         .InitDurationIfFail = std::chrono::seconds(1)}));
  Attempt attempt = [self]() { return send_ping(self); };
  // Sliding: each pause is derived from the outcome of the ping just sent.
  co_await BackoffUntil(std::move(attempt), manager, true, self->ctx_);
}

asio::awaitable<void> Control::heartbeat_checker(Ptr self, std::int64_t timeout_s) {
  const auto timeout = std::chrono::seconds(timeout_s);
  auto check = [self, timeout]() { return check_pong(self, timeout); };
  // Polls once a second, so a missed pong is noticed up to about a second after the timeout
  // passes.
  co_await Until(std::move(check), std::chrono::seconds(1), self->ctx_);
}

asio::awaitable<std::pair<bool, Error>> Control::send_ping(Ptr self) {
  self->xl_.debugf("send heartbeat to server");
  msg::Ping ping;
  auto filled = co_await self->sc_.AuthSetter->SetPing(self->ctx_, std::move(ping));
  if (filled.err) {
    self->xl_.warnf("error during ping authentication: %v, skip sending ping message", filled.err);
    // Reported as a failure, so the next ping follows after the short failure pause instead of the
    // full interval.
    co_return std::pair{false, filled.err};
  }
  // Refused at once when the dispatcher is done: the session is ending.
  co_await self->dispatcher_->Send(std::move(filled.msg));
  // The send's result is not inspected; every ping that reaches this point counts as a success.
  co_return std::pair{false, Error{}};
}

asio::awaitable<void> Control::check_pong(Ptr self, Duration timeout) {
  const auto last = TimePoint(Duration(self->last_pong_.load()));
  // Example: with a timeout of 90s, a last pong 91s ago closes the session.
  if (SteadyClock::now() - last > timeout) {
    self->xl_.warnf("heartbeat timeout");
    self->close_session();
  }
  co_return;
}

void Control::handle_pong(const msg::Pong& m) {
  // A pong carrying an error ends the session at once, and last_pong_ is not refreshed.
  if (!m.error.empty()) {
    xl_.errorf("pong message contains error: %s", m.error);
    close_session();
    return;
  }
  last_pong_.store(now_rep());
  xl_.debugf("receive heartbeat from server");
}

void Control::handle_new_proxy_resp(const msg::NewProxyResp& m) {
  if (auto e = pm_->StartProxy(m.proxy_name, m.remote_addr, m.error)) {
    xl_.warnf("[%s] 隧道启动失败：%v", m.proxy_name, e);
  } else {
    xl_.infof("[%s] 隧道启动成功", m.proxy_name);
  }
}

asio::awaitable<void> Control::handle_nat_hole_resp(Ptr self, msg::NatHoleResp m) {
  // The transaction id is the lane key, so the response goes to whatever waits on that
  // transaction.
  std::string lane = m.transaction_id;
  std::string type(msg::msg_type_name<msg::NatHoleResp>);
  bool delivered = co_await self->transporter_->DispatchWithType(std::move(m), std::move(type), std::move(lane));
  if (!delivered) self->xl_.tracef("dispatch NatHoleResp message to related proxy error");
}

asio::awaitable<void> Control::handle_req_work_conn(Ptr self) {
  // Each request dials its own stream; a failed dial is only logged.
  auto conn = co_await self->sc_.Connector->Connect();
  if (!conn) {
    self->xl_.warnf("start new connection to server error: %v", conn.error());
    co_return;
  }
  StreamPtr s = *conn;
  msg::NewWorkConn nwc;
  nwc.run_id = self->sc_.RunID;
  auto filled = co_await self->sc_.AuthSetter->SetNewWorkConn(self->ctx_, std::move(nwc));
  // On each failure below, the stream is closed so it is not left open without an owner.
  if (filled.err) {
    self->xl_.warnf("error during NewWorkConn authentication: %v", filled.err);
    s->close();
    co_return;
  }
  if (auto e = co_await msg::WriteMsg(s, std::move(filled.msg))) {
    self->xl_.warnf("work connection write to server error: %v", e);
    s->close();
    co_return;
  }
  msg::StartWorkConn start_msg;
  // Waits for the server's StartWorkConn on the new stream.
  auto start = co_await msg::ReadMsgInto(s, std::move(start_msg));
  if (!start) {
    self->xl_.tracef("work connection closed before response StartWorkConn message: %v", start.error());
    s->close();
    co_return;
  }
  if (!start->error.empty()) {
    self->xl_.errorf("StartWorkConn contains error: %s", start->error);
    s->close();
    co_return;
  }
  std::string name = start->proxy_name;
  // The observer is told only about named proxies; the stream then passes to the proxy manager.
  if (self->work_conn_cb_ && !name.empty()) self->work_conn_cb_(name);
  self->pm_->HandleWorkConn(std::move(name), std::move(s), std::move(*start));
}

}  // namespace orb::client
