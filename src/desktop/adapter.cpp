/*
 * Forwards each desktop runtime operation to the action the program supplied, failing with a
 * message when that action is empty. It also turns a release check's answer into the version label
 * and the line of text the update bar shows.
 */
#include "desktop/adapter.hpp"

#include "core/format.hpp"

namespace orb::desktop {

Error SharedRuntime::ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) {
  if (!update_.apply) return make_error("self-update is not available in this build");
  return update_.apply(ctx, std::move(progress));
}

Result<DesktopUpdateInfo> SharedRuntime::Probe(const Context& ctx) {
  if (!update_.probe) return make_error("update check is not available in this build");
  auto offer = update_.probe(ctx);
  if (!offer) return offer.error();
  // An empty version means there is no newer release, so the label stays empty and the text names
  // the running version instead.
  if (offer->Version.empty()) {
    return DesktopUpdateInfo{"", orb::format("已是最新版本（%s）", desktopVersionLabel(version_))};
  }
  std::string label = desktopVersionLabel(offer->Version);
  const char* text = offer->Mandatory ? "发现新版本 %s，本次为强制更新；请尽快更新" : "发现新版本 %s";
  return DesktopUpdateInfo{label, orb::format(text, label)};
}

Error SharedRuntime::Run(const Context& ctx, const std::string& account, const std::string& password,
                         std::function<void(DesktopStatus)> status) {
  if (!run_) return make_error("connection runtime is not available in this build");
  return run_(ctx, account, password, std::move(status));
}

}  // namespace orb::desktop
