// The program's runtime: connection runs and update checks.
#pragma once

#include "desktop/controller.hpp"

namespace orb::desktop {

// Until the connection runtime and the release channel are built into the
// program, each operation fails with a text saying so; the controller shows
// it like any other failure.
class SharedRuntime : public DesktopRuntime {
 public:
  Error ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) override;
  Result<DesktopUpdateInfo> Probe(const Context& ctx) override;
  Error Run(const Context& ctx, const std::string& account, const std::string& password,
            std::function<void(DesktopStatus)> status) override;
};

}  // namespace orb::desktop
