// The desktop's release check and update run.
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>

#include "core/format.hpp"
#include "update/desktop.hpp"
#include "update/internal.hpp"

namespace orb::update {

std::string desktopArch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string_view m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  if (m.starts_with("armv")) return "arm";
  return std::string(m);
}

Result<UpdateOptions> desktopUpdateOptions(const DesktopUpdateSettings& s) {
  UpdateOptions o;
  o.ManifestURL = build_settings().desktop_manifest_url;
  o.CurrentVersion = s.version;
  o.OS = desktopOS();
  o.Arch = desktopArch();
  o.MaxPackageBytes = kDefaultMaxPackageBytes;
  auto key = DecodePublicKey(build_settings().public_key_base64);
  if (s.adjust) s.adjust(o);
  // A test or staging channel may bring its own key; otherwise the build's
  // key must be valid.
  if (o.PublicKey.empty()) {
    if (!key) return key.error();
    o.PublicKey = *key;
  }
  return o;
}

UpdateOutcome ProbeDesktopUpdate(const Context& ctx, DesktopUpdateSettings s) {
  auto opts = desktopUpdateOptions(s);
  if (!opts) return UpdateOutcome{.Err = opts.error()};
  return CheckForUpdate(ctx, std::move(*opts));
}

Error RunDesktopUpdate(const Context& ctx, DesktopUpdateSettings s, std::function<void(const std::string&)> progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  auto opts = desktopUpdateOptions(s);
  if (!opts) return opts.error();
  if (auto e = desktopUpdatePreflight(s.place)) return e;
  say("正在检查更新清单…");
  auto check = CheckForUpdate(ctx, *opts);
  if (check.Err) return check.Err;
  if (!check.Updated) return make_error("当前已是最新版本");
  say("正在下载并校验新版本 v" + check.Version + "（5 镜像 + 官方源站）…");
  opts->TargetPath = desktopUpdateDestination(s.place);
  auto got = CheckAndUpdate(ctx, *opts);
  if (got.Err) return got.Err;
  if (!got.Updated) return make_error("当前已是最新版本");
  // Quitting before the swap begins leaves everything as it was; once it
  // has begun it is not interrupted.
  if (ctx.done()) {
    ::unlink(got.TempPath.c_str());
    return ctx.err();
  }
  say("下载完成，正在安装更新（应用将自动重启）…");
  if (auto e = applyDesktopUpdate(got.TempPath, s.place)) {
    ::unlink(got.TempPath.c_str());
    return e;
  }
  return {};
}

}  // namespace orb::update
