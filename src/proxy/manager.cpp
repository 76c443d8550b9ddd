// Manager: the wrappers of one control session and the ordered outbox that
// carries their messages to the transporter without ever blocking them.
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/format.hpp"
#include "proxy/manager.hpp"

namespace orb::proxy {

// Shared by the sender task and every wrapper's handler through shared_ptr, so it outlives the
// Manager. One mutex guards the queue and both flags; `ready` wakes the sender.
struct Manager::Outbox {
  std::mutex mu;
  std::deque<msg::Message> q;
  Waiter ready;
  bool ended = false;     // the connection or the session ended: drop everything
  bool finishing = false;  // the manager is gone: the sender stops once empty

  // Only NewProxy is capped. With 256 messages queued, a NewProxy is refused, while a CloseProxy
  // is still queued as the 257th. The notify comes after the lock is released, so the woken sender
  // does not find the mutex held.
  Error push(msg::Message m) {
    bool is_new = std::holds_alternative<msg::NewProxy>(m);
    {
      std::lock_guard lk(mu);
      if (ended) return errs::eof();
      if (is_new && q.size() >= kOutboxSoftLimit) {
        return errorf("control connection not drained, NewProxy for [%s] dropped",
                      std::get<msg::NewProxy>(m).proxy_name);
      }
      q.push_back(std::move(m));
    }
    ready.notify();
    return {};
  }

  // An empty payload is refused before the context is checked. Once the context is done, the
  // outbox is ended, so this push and every later one return eof and anything still queued is
  // dropped.
  static Error offer(Outbox& ob, const Context& ctx, EventPayload p) {
    if (std::holds_alternative<std::monostate>(p)) return make_error("error payload type");
    if (ctx.done()) {
      ob.end();
      return errs::eof();
    }
    if (auto* s = std::get_if<StartProxyPayload>(&p)) return ob.push(std::move(s->NewProxyMsg));
    return ob.push(std::move(std::get<CloseProxyPayload>(p).CloseProxyMsg));
  }

  // Discards what is queued, so nothing further reaches the transporter. Calling it again changes
  // nothing.
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    q.clear();
  }

  // Takes one message at a time under the lock and sends it outside the lock. The epoch is read
  // under the same lock that saw the queue empty. A push made after the unlock bumps the epoch, so
  // the wait returns at once and that wakeup is not lost. The sender ends when the outbox is
  // ended, or when `finishing` is set and the queue is empty.
  static asio::awaitable<void> sender(std::shared_ptr<Outbox> ob, msg::MessageTransporterPtr t, Context ctx) {
    for (;;) {
      std::optional<msg::Message> m;
      std::uint64_t seen = 0;
      {
        std::lock_guard lk(ob->mu);
        if (ob->ended) co_return;
        if (!ob->q.empty()) {
          m = std::move(ob->q.front());
          ob->q.pop_front();
        } else if (ob->finishing) {
          co_return;
        } else {
          seen = ob->ready.epoch();
        }
      }
      if (!m) {
        // A true result means the session context ended while waiting.
        if (co_await ob->ready.wait(seen, ctx)) {
          ob->end();
          co_return;
        }
        continue;
      }
      // Fails at once once the connection has ended, and with the task's
      // cancellation when the session context ends while the queue is full.
      if (co_await t->Send(std::move(*m))) {
        // Ending the outbox here makes every later handler call return eof instead of queueing.
        ob->end();
        co_return;
      }
    }
  }
};

namespace {

// For managers made without an executor.
asio::any_io_executor fallback_executor() {
  // Built on the first call; static initialisation makes that call safe from any thread.
  static Runtime* rt = new Runtime(1);  // never destroyed: tasks may outlive static destruction
  return rt->executor();
}

// {"a","b"} gives "[a b]"; an empty list gives "[]".
std::string names_text(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ' ';
    s += names[i];
  }
  return s + "]";
}

}  // namespace

Manager::Manager(Context ctx, asio::any_io_executor ex, msg::MessageTransporterPtr transporter,
                 config::ClientCommonConfig common, ManagerTimings t, log::Logger xl)
    : ctx_(std::move(ctx)),
      ex_(std::move(ex)),
      transporter_(std::move(transporter)),
      common_(std::move(common)),
      timings_(t),
      xl_(std::move(xl)),
      outbox_(std::make_shared<Outbox>()) {}

std::shared_ptr<Manager> Manager::New(Context ctx, asio::any_io_executor ex, msg::MessageTransporterPtr transporter,
                                      config::ClientCommonConfig common, ManagerTimings t, log::Logger xl) {
  auto m = std::shared_ptr<Manager>(
      new Manager(std::move(ctx), std::move(ex), std::move(transporter), std::move(common), t, std::move(xl)));
  // The sender holds the outbox and the transporter but not the Manager, so it never keeps the
  // Manager alive.
  spawn(m->ex_, m->ctx_, Outbox::sender(m->outbox_, m->transporter_, m->ctx_));
  return m;
}

std::shared_ptr<Manager> Manager::New(Context ctx, msg::MessageTransporterPtr transporter,
                                      config::ClientCommonConfig common, ManagerTimings t) {
  return New(std::move(ctx), fallback_executor(), std::move(transporter), std::move(common), t);
}

// Close runs first, so the CloseProxy messages of the stopping wrappers are queued. `finishing`
// then lets the sender send them and exit. The notify wakes a sender that is waiting on an empty
// queue.
Manager::~Manager() {
  Close();
  {
    std::lock_guard lk(outbox_->mu);
    outbox_->finishing = true;
  }
  outbox_->ready.notify();
}

Error Manager::HandleEvent(EventPayload p) { return Outbox::offer(*outbox_, ctx_, std::move(p)); }

Error Manager::StartProxy(std::string name, std::string remote_addr, std::string server_err) {
  WrapperPtr w;
  {
    std::shared_lock lk(mu_);
    auto it = proxies_.find(name);
    if (it == proxies_.end()) return errorf("proxy [%s] not found", name);
    w = it->second;
  }
  return w->SetRunningStatus(std::move(remote_addr), std::move(server_err));
}

void Manager::HandleWorkConn(std::string name, StreamPtr work_conn, msg::StartWorkConn m) {
  WrapperPtr w;
  {
    std::shared_lock lk(mu_);
    auto it = proxies_.find(name);
    if (it != proxies_.end()) w = it->second;
  }
  if (!w) {
    work_conn->close();
    return;
  }
  w->InWorkConn(std::move(work_conn), std::move(m));
}

// Only wrappers that a later UpdateAll creates receive this callback; wrappers that already exist
// keep whatever they had.
void Manager::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::unique_lock lk(mu_);
  cb_ = std::move(cb);
}

void Manager::UpdateAll(std::vector<config::TypedProxyConfig> cfgs) {
  // Points into `cfgs`, which lives until the function returns. Empty entries are skipped, and for
  // a duplicate name the later entry overwrites the earlier one.
  std::unordered_map<std::string, const config::TypedProxyConfig*> by_name;
  for (const auto& c : cfgs) {
    if (c) by_name[c.GetBaseConfig().name] = &c;
  }

  std::unique_lock lk(mu_);
  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto n = by_name.find(it->first);
    bool keep = false;
    if (n != by_name.end()) {
      auto st = it->second->GetStatus();
      // A proxy is kept only when its whole record equals the new one; any difference stops it and
      // starts it again.
      keep = st.Cfg == *n->second;
    }
    if (keep) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    // Stopped under the manager lock, which follows the lock order: manager, then wrapper.
    it->second->Stop();
    it = proxies_.erase(it);
  }
  if (!removed.empty()) xl_.infof("已移除隧道：%s", names_text(removed));

  std::vector<std::string> added;
  // The wrappers hold the outbox, not the manager, so they never keep it alive.
  auto handler = [ob = outbox_, ctx = ctx_](EventPayload p) { return Outbox::offer(*ob, ctx, std::move(p)); };
  for (const auto& entry : cfgs) {
    if (!entry) continue;
    const auto& name = entry.GetBaseConfig().name;
    if (proxies_.contains(name)) continue;
    // A name listed twice starts from the entry the comparison above uses
    // (the last one): starting from another would make every later update
    // see a change and restart the proxy.
    const auto& c = *by_name[name];
    auto w = Wrapper::New(Wrapper::Args{ctx_, ex_, xl_, c, common_, handler, transporter_, timings_});
    if (cb_) w->SetInWorkConnCallback(cb_);
    proxies_.emplace(name, w);
    added.push_back(name);
    w->Start();
  }
  if (!added.empty()) xl_.infof("已添加隧道：%s", names_text(added));
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::shared_lock lk(mu_);
  std::vector<WorkingStatus> out;
  out.reserve(proxies_.size());
  // Ordered by name, because `proxies_` is a std::map.
  for (const auto& [_, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

std::optional<WorkingStatus> Manager::GetProxyStatus(std::string name) const {
  std::shared_lock lk(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

// Once the map is cleared, StartProxy answers "not found" and HandleWorkConn closes the work
// connections it is given.
void Manager::Close() {
  std::unique_lock lk(mu_);
  for (auto& [_, w] : proxies_) w->Stop();
  proxies_.clear();
}

}  // namespace orb::proxy
