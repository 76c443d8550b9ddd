#include "desktop/adapter.hpp"

namespace orb::desktop {

Error SharedRuntime::ApplyUpdate(const Context&, std::function<void(const std::string&)>) {
  return make_error("self-update is not available in this build");
}

Result<DesktopUpdateInfo> SharedRuntime::Probe(const Context&) {
  return make_error("update check is not available in this build");
}

Error SharedRuntime::Run(const Context&, const std::string&, const std::string&, std::function<void(DesktopStatus)>) {
  return make_error("connection runtime is not available in this build");
}

}  // namespace orb::desktop
