// The program's runtime: connection runs and update checks.
//
// The connection runtime, the release channel and the application swap
// live outside the desktop layer's reach; the program hands them in as
// actions, and this adapter turns the update answers into the update
// line's texts.
#pragma once

#include <functional>
#include <string>

#include "desktop/controller.hpp"

namespace orb::desktop {

// What a release check found: the newer release's version (empty when
// there is none) and whether it is to be installed as soon as possible.
struct ReleaseOffer {
  std::string Version;
  bool Mandatory = false;
};

struct UpdateActions {
  std::function<Result<ReleaseOffer>(const Context&)> probe;
  // Downloads, verifies and installs the newer release and starts it;
  // `progress` gets the lines for the log.
  std::function<Error(const Context&, std::function<void(const std::string&)>)> apply;
};

// Runs one login session until ctx ends or the session fails; `status`
// gets its records (see DesktopRuntime::Run).
using RunAction =
    std::function<Error(const Context&, std::string account, std::string password, std::function<void(DesktopStatus)>)>;

// An operation without its action fails with a text saying so; the
// controller shows it like any other failure.
class SharedRuntime : public DesktopRuntime {
 public:
  SharedRuntime() = default;
  // `version`: the running release, for the "up to date" text.
  SharedRuntime(std::string version, UpdateActions update, RunAction run = {})
      : version_(std::move(version)), update_(std::move(update)), run_(std::move(run)) {}

  Error ApplyUpdate(const Context& ctx, std::function<void(const std::string&)> progress) override;
  Result<DesktopUpdateInfo> Probe(const Context& ctx) override;
  Error Run(const Context& ctx, const std::string& account, const std::string& password,
            std::function<void(DesktopStatus)> status) override;

 private:
  std::string version_;
  UpdateActions update_;
  RunAction run_;
};

}  // namespace orb::desktop
