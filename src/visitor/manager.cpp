// The visitor manager: wanted visitors, running visitors and the keeper.
// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unordered_map>

#include "core/format.hpp"
#include "visitor/internal.hpp"

namespace orb::visitor {

// Each visitor gets its own internal listener holding up to kInternalQueue connections, and the
// plugin's HandleConn captures that same listener. So connections a plugin produces enter the same
// queue as connections handed over through TransferConn.
Result<VisitorPtr> NewVisitor(VisitorArgs a) {
  const auto& base_cfg = a.cfg.GetBaseConfig();
  detail::BaseArgs b;
  b.ex = a.ex;
  b.ctx = a.ctx;
  // The visitor's name prefix is added here, which is why start_visitor passes the manager's
  // unprefixed logger.
  b.xl = a.xl.with_prefix("visitor", base_cfg.name, 10);
  b.common = std::move(a.common);
  b.helper = std::move(a.helper);
  b.internalLn = layer::NewInternalListener(a.ex, kInternalQueue);
  if (base_cfg.plugin && !base_cfg.plugin.type.empty()) {
    PluginContext pctx;
    pctx.Name = base_cfg.name;
    pctx.Ctx = a.ctx;
    pctx.HandleConn = [ln = b.internalLn](StreamPtr c) { return ln->PutConn(std::move(c)); };
    auto p = CreatePlugin(base_cfg.plugin.type, std::move(pctx), base_cfg.plugin);
    if (!p) return p.error();
    b.plugin = *p;
  }
  if (a.cfg.type == config::VisitorTypeSTCP) return detail::new_stcp_visitor(std::move(b), base_cfg);
  if (a.cfg.type == config::VisitorTypeSUDP) return detail::new_sudp_visitor(std::move(b), base_cfg);
  // No visitor will own the plugin created above, so it is closed here.
  if (b.plugin) (void)b.plugin->Close();
  // Without this the caller would hold no visitor and no reason.
  return errorf("visitor type [%s] is not supported", a.cfg.type);
}

Manager::Manager(asio::any_io_executor ex, Context ctx, log::Logger xl, config::ClientCommonConfig common,
                 Duration check_interval)
    : ex_(std::move(ex)),
      ctx_(ctx),
      stop_(ctx.with_cancel()),
      xl_(std::move(xl)),
      common_(std::move(common)),
      check_interval_(check_interval) {}

Manager::~Manager() { stop_.cancel(); }

ManagerPtr Manager::New(asio::any_io_executor ex, Context ctx, log::Logger xl, config::ClientCommonConfig common,
                        HelperFuncs funcs, Duration check_interval) {
  ManagerPtr m(new Manager(std::move(ex), std::move(ctx), std::move(xl), std::move(common), check_interval));
  if (!funcs.transfer) {
    std::weak_ptr<Manager> weak = m;
    // The helper belongs to the manager, so a strong pointer here would keep the manager alive
    // through its own helper. Once the manager is gone, the same not-found text is returned.
    funcs.transfer = [weak](std::string name, StreamPtr conn) -> Error {
      if (auto self = weak.lock()) return self->TransferConn(std::move(name), std::move(conn));
      return errorf("visitor [%s] not found", name);
    };
  }
  m->helper_ = NewHelper(std::move(funcs));
  return m;
}

// A failure records its message and leaves the name out of visitors_, which is what makes the
// keeper try it again. A success clears the message and counts the start.
Error Manager::start_visitor(const config::TypedVisitorConfig& cfg) {
  const std::string name = cfg.GetBaseConfig().name;
  auto xl = xl_.with_prefix("visitor", name, 10);
  VisitorArgs a{ex_, ctx_, xl_, cfg, common_, helper_};
  auto v = NewVisitor(std::move(a));
  if (!v) {
    xl.warnf("new visitor error: %v", v.error());
    start_errs_[name] = v.error().message();
    return v.error();
  }
  if (auto e = (*v)->Run()) {
    xl.warnf("start error: %v", e);
    start_errs_[name] = e.message();
    // Releases the plugin and the internal listener it was built with.
    (*v)->Close();
    return e;
  }
  visitors_[name] = *v;
  ++starts_[name];
  start_errs_.erase(name);
  xl.infof("start visitor success");
  return {};
}

void Manager::UpdateAll(std::vector<config::TypedVisitorConfig> cfgs) {
  if (!cfgs.empty()) {
    // The keeper is spawned outside the lock, once per manager. shared_from_this needs the manager
    // to be held by a shared_ptr, as New does.
    std::call_once(keeper_once_, [this] { spawn(ex_, stop_, keep_visitors_running(shared_from_this())); });
  }
  // Later entries overwrite earlier ones, so each name points at its last record. The pointers
  // stay valid because cfgs is not changed during the call.
  std::unordered_map<std::string, const config::TypedVisitorConfig*> next;
  for (const auto& c : cfgs) {
    if (c) next[c.GetBaseConfig().name] = &c;
  }
  std::unique_lock lk(mu_);
  // A session that has ended starts nothing: its successor gets the list.
  if (closed_) return;
  std::vector<std::string> removed;
  // A visitor stays only if its name is still wanted with an equal record; a changed one is closed
  // and erased, and the loop below starts it again. Example: old {a, b}, new {changed b, c}
  // removes a and b, then adds b and c. starts_ is not erased, so Starts counts across restarts.
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto n = next.find(it->first);
    if (n != next.end() && *n->second == it->second) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    if (auto v = visitors_.find(it->first); v != visitors_.end()) {
      v->second->Close();
      visitors_.erase(v);
    }
    start_errs_.erase(it->first);
    it = cfgs_.erase(it);
  }
  if (!removed.empty()) xl_.infof("visitor removed: %v", removed);
  std::vector<std::string> added;
  for (const auto& c : cfgs) {
    if (!c) continue;
    const auto& name = c.GetBaseConfig().name;
    // The last entry of a repeated name is the one wanted.
    if (cfgs_.count(name) || next[name] != &c) continue;
    cfgs_[name] = c;
    added.push_back(name);
    (void)start_visitor(c);
  }
  if (!added.empty()) xl_.infof("visitor added: %v", added);
}

// closed_ makes later UpdateAll calls and keeper passes do nothing. cfgs_ is kept, so status still
// lists every wanted name, as closed.
void Manager::Close() {
  std::unique_lock lk(mu_);
  for (auto& [name, v] : visitors_) v->Close();
  closed_ = true;
  stop_.cancel();
}

// The visitor pointer is copied under the shared lock, and AcceptConn runs after the lock is
// released, so the handover runs without the manager's lock held.
Error Manager::TransferConn(std::string name, StreamPtr conn) {
  VisitorPtr v;
  {
    std::shared_lock lk(mu_);
    auto it = visitors_.find(name);
    if (it != visitors_.end()) v = it->second;
  }
  if (!v) return errorf("visitor [%s] not found", name);
  return v->AcceptConn(std::move(conn));
}

std::vector<VisitorStatus> Manager::GetAllVisitorStatus() const {
  std::shared_lock lk(mu_);
  std::vector<VisitorStatus> out;
  for (const auto& [name, cfg] : cfgs_) {
    VisitorStatus st;
    st.Name = name;
    st.Type = cfg.type;
    auto v = visitors_.find(name);
    // closed_ takes precedence. Otherwise, a wanted name without a running visitor is one whose
    // last start failed.
    if (closed_) {
      st.Phase = kVisitorClosed;
    } else if (v != visitors_.end()) {
      st.Phase = kVisitorRunning;
      st.BindAddr = v->second->BindAddr();
    } else {
      st.Phase = kVisitorStartErr;
    }
    if (auto e = start_errs_.find(name); e != start_errs_.end()) st.Err = e->second;
    if (auto n = starts_.find(name); n != starts_.end()) st.Starts = n->second;
    out.push_back(std::move(st));
  }
  return out;
}

// The task holds a strong pointer, so the manager lives until the loop ends. tick reports true
// once stop_ ends.
asio::awaitable<void> Manager::keep_visitors_running(std::shared_ptr<Manager> self) {
  Ticker ticker(self->ex_, self->check_interval_);
  for (;;) {
    if (co_await ticker.tick(self->stop_)) break;
    std::unique_lock lk(self->mu_);
    if (self->closed_) break;
    // start_visitor changes visitors_, start_errs_ and starts_ but not cfgs_, so starting visitors
    // while iterating cfgs_ is sound.
    for (const auto& [name, cfg] : self->cfgs_) {
      if (self->visitors_.count(name)) continue;
      self->xl_.infof("try to start visitor [%s]", name);
      (void)self->start_visitor(cfg);
    }
  }
  self->xl_.tracef("gracefully shutdown visitor manager");
}

}  // namespace orb::visitor
