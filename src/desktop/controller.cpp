/*
 * Implements the controller, where a single mutex guards the view state, log lines, remembered
 * credentials and the bookkeeping for runs, checks and updates, and every change ends in
 * emitLocked, which publishes a copy while still holding that mutex. Login creates a Run with a
 * fresh generation and hands it to runTask on a worker thread, and status callbacks and the final
 * result touch the view only while that generation is still current. Update checks (Probe, also
 * repeated by StartUpdateWatch) and updates (UpdateNow) each run on their own worker with a
 * cancellable context and a Waiter that Close blocks on. The destructor calls Close, then joins
 * every worker.
 */
#include "desktop/controller.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/text.hpp"

namespace orb::desktop {

namespace {

const char* const kMsgIdle = "登录后启动连接";
const char* const kUpdateInitial = "准备检查更新…";
const char* const kUpdateChecking = "正在检查更新…";
const char* const kRedacted = "[已隐藏]";

// Counts UTF-8 code points by counting the bytes that are not continuation bytes (10xxxxxx). For
// example, "ab" followed by a three-byte character is 5 bytes and 3 code points. Nothing is
// validated.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// These are the phases in which a run counts as started. The first of them in a run triggers the
// credential save or delete in onStatus, and any of them sets Configured.
bool settlesRun(const std::string& phase) {
  return phase == "connecting" || phase == "connected" || phase == "degraded";
}

}  // namespace

std::string redactSecrets(std::string_view text, std::string_view secret) {
  // Secrets of at most two code points are left visible. This also returns an empty secret
  // unchanged, which keeps the loop below from matching an empty string at the same position
  // forever.
  if (codePoints(secret) <= 2) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Matches are replaced left to right without overlap. For example, "x pw1pw1 y" with secret
  // "pw1" becomes "x " followed by two redaction markers and " y".
  while (true) {
    auto hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kRedacted);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

PhaseMessage desktopPhase(const DesktopStatus& st) {
  // These state words are already page phases, so they pass through together with their message.
  static const char* const same[] = {"idle",     "authenticating", "connecting", "connected",
                                     "warning",  "stopping",       "stopped",    "error",
                                     "degraded"};
  for (const char* w : same) {
    if (st.State == w) return {st.State, st.Message};
  }
  if (st.State == "online") return {"connected", st.Message};
  // A configured state is shown as connecting, with the service and tunnel counts appended to the
  // message.
  if (st.State == "configured") {
    return {"connecting", orb::format("%s（服务 %d 个，隧道 %d 条）", st.Message, st.Services, st.TunnelCount)};
  }
  if (st.State == "sync-error") return {"warning", st.Message};
  // "syncing" and any word this build does not know.
  return {"authenticating", st.Message};
}

// Surrounding whitespace is trimmed, and a "v" is added only when it is missing. For example,
// "1.2" becomes "v1.2" and " v1.2 " becomes "v1.2".
std::string desktopVersionLabel(std::string_view version) {
  auto v = trim_space(version);
  if (v.empty()) return "未知版本";
  if (v == "dev") return "开发版（未注入发行版本）";
  if (v.front() == 'v') return std::string(v);
  return "v" + std::string(v);
}

std::string desktopUpdateProbeFailure(const Error& err) {
  if (is_deadline(err)) return "更新检查超时，请检查网络后重试";
  if (is_canceled(err)) return "更新检查已取消，请稍后重试";
  // The public-key case is recognised only by this text inside the error message. The deadline
  // test comes first, so a timeout is never reported as a cancellation.
  if (err.message().find("update public key is invalid") != std::string::npos) {
    return "本地预览未配置有效更新公钥，自动更新检查不可用";
  }
  return "更新检查失败，请检查网络后重试";
}

// Holds one connection attempt. Its ctx cancels the attempt, done is set by runTask once the final
// state is recorded, and generation ties status callbacks to this attempt.
struct Controller::Run {
  Context ctx = Context::background();
  std::shared_ptr<Waiter> done;
  std::uint64_t generation = 0;
  std::string account;
  std::string password;
  bool remember = false;
  bool settled = false;  // guarded by the controller's mutex
};

Controller::Controller(std::shared_ptr<DesktopRuntime> runtime, std::shared_ptr<CredentialStore> store,
                       PublishAction publish, std::string version)
    : runtime_(std::move(runtime)), store_(std::move(store)), publish_(std::move(publish)) {
  state_.Phase = "idle";
  state_.Version = desktopVersionLabel(version);
  state_.Message = kMsgIdle;
  state_.Update = kUpdateInitial;
  // Nothing remembered (or an unreadable item) simply starts without a
  // remembered account.
  auto loaded = store_->Load();
  // Only a successful load marks the account as remembered. Any failure leaves the account empty
  // and Remember false.
  if (loaded.ok()) {
    account_ = loaded->Account;
    password_ = loaded->Password;
    state_.Account = account_;
    state_.Remember = true;
  }
}

Controller::~Controller() {
  // Close cancels and waits for the run, the check and the update first. The workers are then
  // moved out under workersMu_ and joined outside it, so a worker that is still entering
  // startThread can take the lock.
  Close();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lk(workersMu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Controller::startThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(workersMu_);
  // Finished workers are joined here, before the new one is added. Their flag is set only after fn
  // returns, so each of these joins is brief.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The finished flag is shared, so that both the thread and its list entry can see it.
  workers_.push_back(Worker{std::thread([fn = std::move(fn), finished] {
                              fn();
                              finished->store(true);
                            }),
                            finished});
}

// publish_ runs while mu_ is held. A publish action that calls back into the controller would
// therefore block on its own non-recursive mutex.
void Controller::emitLocked() {
  state_.Logs = logs_;
  if (publish_) publish_(state_);
}

void Controller::appendLogLocked(std::string_view text, std::string_view secret) {
  // A text with several lines is kept as that many lines, so the cap and
  // the page's per-line colouring apply to each of them.
  std::size_t pos = 0;
  // The text is split on '\n', a trailing '\r' is dropped from each line, and empty lines are
  // skipped. For example, "a\r\n\nb" adds "a" and "b".
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) logs_.push_back(redactSecrets(line, secret));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Drops the oldest lines so that only the newest kMaxLogLines (200) remain.
  if (logs_.size() > kMaxLogLines) {
    logs_.erase(logs_.begin(), logs_.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
  }
}

Error Controller::Login(const std::string& accountIn, const std::string& passwordIn, bool remember) {
  std::lock_guard<std::mutex> lk(mu_);
  // Login is refused while closing or while a run exists, because run_ is present for exactly as
  // long as a run is in progress.
  if (closed_) return make_error("客户端正在退出");
  if (run_) return make_error("连接正在运行，请先停止");
  std::string account(trim_space(accountIn));
  std::string password = passwordIn;
  // An empty password is taken from the remembered one only when remember is on and the trimmed
  // account equals the remembered account.
  if (password.empty() && remember && !account.empty() && account == account_) password = password_;
  if (account.empty() || password.empty()) return make_error("请输入账号和密码");

  auto run = std::make_shared<Run>();
  // The new generation makes callbacks from any earlier run fail the generation checks in onStatus
  // and runTask.
  run->generation = ++generation_;
  run->ctx = Context::background().with_cancel();
  run->done = std::make_shared<Waiter>();
  run->account = account;
  run->password = password;
  run->remember = remember;
  // Updated before the run settles. password_ is also used later to redact update log lines.
  account_ = account;
  password_ = password;
  run_ = run;

  state_.Account = account;
  state_.Remember = remember;
  state_.Phase = "authenticating";
  state_.Configured = false;
  state_.Nodes.clear();
  state_.Tunnels.clear();
  state_.Message = "正在验证账号…";
  logs_.clear();
  emitLocked();

  // The thread captures this, which is safe because the destructor joins every worker before the
  // controller goes away.
  startThread([this, run] { runTask(run); });
  return {};
}

void Controller::runTask(std::shared_ptr<Run> run) {
  Error err = runtime_->Run(run->ctx, run->account, run->password,
                            [this, run](DesktopStatus st) { onStatus(run, std::move(st)); });
  std::lock_guard<std::mutex> lk(mu_);
  // The view is touched only if no newer run has started, and run_ is cleared so that Login is
  // accepted again.
  if (run->generation == generation_) {
    run_.reset();
    // A cancelled context means Stop or Close, so the run is shown as stopped even if Run returned
    // an error.
    if (run->ctx.done()) {
      state_.Phase = "stopped";
      state_.Message = "连接已停止";
    } else if (err) {
      state_.Phase = "error";
      state_.Message = "连接失败：" + redactSecrets(err.message(), run->password);
    } else {
      state_.Phase = "stopped";
      state_.Message = "连接已结束";
    }
    state_.Configured = false;
    state_.Nodes.clear();
    state_.Tunnels.clear();
    appendLogLocked(state_.Message, run->password);
    emitLocked();
  }
  // Signalled under the lock and after the final state is recorded, so a
  // waiting Close() returns to a controller that already shows "stopped".
  run->done->set();
}

void Controller::onStatus(const std::shared_ptr<Run>& run, DesktopStatus st) {
  std::lock_guard<std::mutex> lk(mu_);
  // Calls that arrive after cancellation are dropped, so that the stopping phase set by Stop is
  // not overwritten while Run winds down.
  if (run->generation != generation_ || run->ctx.done()) return;
  PhaseMessage pm{state_.Phase, state_.Message};
  // An empty State keeps the current phase and message, but its log line and node and tunnel lists
  // are still applied.
  if (!st.State.empty()) pm = desktopPhase(st);

  std::string storeFailure;
  // The store is touched once per run, on the first settling status. Remember off deletes any
  // saved entry, and a failure turns Remember off and replaces the message.
  if (!run->settled && settlesRun(pm.Phase)) {
    run->settled = true;
    Error err = run->remember ? store_->Save(Credentials{run->account, run->password}) : store_->Delete();
    if (err) storeFailure = "连接已启动，但系统钥匙串保存失败；本次凭据不会被持久记住";
  }
  appendLogLocked(st.Log, run->password);
  if (!st.State.empty()) {
    // Configured stays true for the rest of the run once any settling phase has been seen.
    state_.Configured = state_.Configured || settlesRun(pm.Phase);
    state_.Phase = pm.Phase;
    state_.Message = redactSecrets(pm.Message, run->password);
  }
  if (!storeFailure.empty()) {
    state_.Remember = false;
    state_.Message = storeFailure;
  }
  // Absent lists mean no change, so the previous nodes and tunnels stay shown.
  if (st.Nodes) state_.Nodes = *st.Nodes;
  if (st.TunnelStates) state_.Tunnels = *st.TunnelStates;
  emitLocked();
}

void Controller::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  // Stop only shows stopping and cancels. The final stopped state comes from runTask when Run
  // returns.
  if (!run_) return;
  state_.Phase = "stopping";
  state_.Message = "正在停止连接…";
  run_->ctx.cancel();
  emitLocked();
}

Error Controller::Logout() {
  std::lock_guard<std::mutex> lk(mu_);
  if (run_) return make_error("请先停止连接，再退出账号");
  // The store is cleared before memory, so a failed delete leaves the account remembered in both
  // places.
  if (Error err = store_->Delete()) return wrap("无法清除系统钥匙串，请重试", err);
  account_.clear();
  password_.clear();
  state_.Account.clear();
  state_.Remember = false;
  state_.Phase = "idle";
  state_.Message = "已退出账号";
  state_.Configured = false;
  state_.Nodes.clear();
  state_.Tunnels.clear();
  emitLocked();
  return {};
}

void Controller::Close() {
  std::shared_ptr<Waiter> runDone;
  std::shared_ptr<Waiter> probeDone;
  std::shared_ptr<Waiter> updateDone;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    if (updateStop_) {
      updateStop_->set();
      updateStop_.reset();
    }
    if (updateCancel_) {
      updateCancel_->cancel();
      updateDone = updateDone_;
    }
    if (run_) {
      run_->ctx.cancel();
      runDone = run_->done;
    }
    if (probeCancel_) {
      probeCancel_->cancel();
      probeDone = probeDone_;
    }
  }
  // The waits happen outside mu_, because each task takes mu_ before setting its Waiter. Waiting
  // while holding the lock would deadlock.
  if (runDone) runDone->wait_blocking();
  if (probeDone) probeDone->wait_blocking();
  // The update was cancelled above, which ends a download at once; a swap
  // that has begun runs to its end or its undo, and quitting waits for it
  // so the installation is never left half replaced.
  if (updateDone) updateDone->wait_blocking();
}

ViewState Controller::Snapshot() {
  std::lock_guard<std::mutex> lk(mu_);
  ViewState s = state_;
  s.Logs = logs_;
  return s;
}

// ---------------------------------------------------------------- updates

void Controller::SetOnApplied(std::function<void()> action) {
  std::lock_guard<std::mutex> lk(mu_);
  onApplied_ = std::move(action);
}

void Controller::StartUpdateWatch() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only one watch loop exists at a time, and none starts after Close.
  if (closed_ || updateStop_) return;
  auto stop = std::make_shared<Waiter>();
  updateStop_ = stop;
  startThread([this, stop] {
    // A check runs at once and then every kUpdateWatchPeriod (6 hours). A wait that ends because
    // stop was set breaks the loop.
    while (!stop->is_set()) {
      Probe();
      if (stop->wait_blocking(std::chrono::duration_cast<Duration>(kUpdateWatchPeriod))) break;
    }
  });
}

void Controller::Probe() {
  std::lock_guard<std::mutex> lk(mu_);
  // A check is recognised by its own flag, not by the update line, which an
  // update in progress rewrites. No check starts while an update runs: the
  // update reports its own outcome on the same line.
  if (closed_ || probing_ || updating_) return;
  probing_ = true;
  state_.Update = kUpdateChecking;
  // A check is abandoned after kProbeTimeout (20 seconds), and its failure is reported through
  // desktopUpdateProbeFailure.
  auto ctx = Context::background().with_timeout(kProbeTimeout);
  auto done = std::make_shared<Waiter>();
  probeCancel_ = ctx;
  probeDone_ = done;
  emitLocked();
  startThread([this, ctx, done] { probeTask(ctx, done); });
}

void Controller::probeTask(Context ctx, std::shared_ptr<Waiter> done) {
  auto info = runtime_->Probe(ctx);
  std::lock_guard<std::mutex> lk(mu_);
  // The check's bookkeeping is cleared even when closing, so that probing_ never stays set.
  probeCancel_.reset();
  probing_ = false;
  // An update that started while this check ran owns the update line now.
  if (!closed_ && !updating_) {
    std::string text = info.ok() ? info->Message : desktopUpdateProbeFailure(info.error());
    state_.Update = text;
    state_.UpdateError = info.ok() ? std::string() : text;
    // A version equal to the dismissed one is not offered again. An empty version means there is
    // nothing to offer.
    if (info.ok() && !info->Version.empty() && info->Version != dismissedVersion_) {
      state_.UpdateVersion = info->Version;
      appendLogLocked("发现新版本 " + info->Version + "，请前往下载页更新", {});
    }
    emitLocked();
  }
  ctx.cancel();
  done->set();
}

void Controller::DismissUpdate() {
  std::lock_guard<std::mutex> lk(mu_);
  // Remembers the shown version, so later checks that report it stay silent. The error line is
  // cleared either way.
  if (!state_.UpdateVersion.empty()) {
    dismissedVersion_ = state_.UpdateVersion;
    state_.UpdateVersion.clear();
  }
  state_.UpdateError.clear();
  emitLocked();
}

void Controller::UpdateNow() {
  std::lock_guard<std::mutex> lk(mu_);
  // A second request while an update runs is ignored. Nothing here requires an offered version.
  if (closed_ || updating_) return;
  updating_ = true;
  state_.Updating = true;
  state_.Update = "正在下载并安装更新…";
  state_.UpdateError.clear();
  auto ctx = Context::background().with_cancel();
  auto done = std::make_shared<Waiter>();
  updateCancel_ = ctx;
  updateDone_ = done;
  appendLogLocked("用户确认自动更新，开始下载新版本", password_);
  emitLocked();
  startThread([this, ctx, done] { updateTask(ctx, done); });
}

void Controller::updateTask(Context ctx, std::shared_ptr<Waiter> done) {
  Error err = runtime_->ApplyUpdate(ctx, [this](const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    // Progress lines are dropped once Close has begun.
    if (closed_) return;
    appendLogLocked(line, password_);
    emitLocked();
  });
  // This is read before the cancel on the next line, which would otherwise make every outcome look
  // cancelled.
  bool canceled = ctx.done();
  ctx.cancel();
  std::function<void()> applied;
  {
    std::lock_guard<std::mutex> lk(mu_);
    updating_ = false;
    state_.Updating = false;
    updateCancel_.reset();
    updateDone_.reset();
    // Set before the quit action runs: quitting waits for it.
    done->set();
    // A swap that completed is a success even when a quit came meanwhile:
    // the new version has been started.
    if (err) {
      if (canceled) {
        state_.Update = "更新已取消";
        state_.UpdateError.clear();
      } else {
        std::string text = redactSecrets(err.message(), password_);
        state_.Update = "自动更新失败，请前往下载页手动安装最新版本";
        state_.UpdateError = text;
        appendLogLocked("自动更新失败：" + text, {});
      }
      emitLocked();
      return;
    }
    state_.Update = "更新完成，正在重启…";
    state_.UpdateError.clear();
    appendLogLocked("更新完成，正在重启以应用新版本", password_);
    emitLocked();
    // The action is copied under the lock and called after it is released, so the action may call
    // Close, which takes mu_, without deadlocking.
    applied = onApplied_;
  }
  if (applied) applied();
}

// ---------------------------------------------------------------- JSON

void json_encode(orb::json::Writer& w, const ViewState& s) {
  using orb::json::encode_to;
  w.begin_object();
  w.key("phase");
  w.string(s.Phase);
  w.key("version");
  w.string(s.Version);
  w.key("configured");
  w.boolean(s.Configured);
  w.key("account");
  w.string(s.Account);
  w.key("message");
  w.string(s.Message);
  w.key("remember");
  w.boolean(s.Remember);
  w.key("update");
  w.string(s.Update);
  // The optional keys are written only when set. Each list below is written as null rather than []
  // when empty.
  if (!s.UpdateVersion.empty()) {
    w.key("updateVersion");
    w.string(s.UpdateVersion);
  }
  if (s.Updating) {
    w.key("updating");
    w.boolean(true);
  }
  if (!s.UpdateError.empty()) {
    w.key("updateError");
    w.string(s.UpdateError);
  }
  auto list = [&](const char* key, const auto& v) {
    w.key(key);
    if (v.empty()) w.null();
    else encode_to(w, v);
  };
  list("logs", s.Logs);
  list("nodes", s.Nodes);
  list("tunnels", s.Tunnels);
  w.end_object();
}

}  // namespace orb::desktop
