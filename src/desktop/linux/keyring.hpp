// The remembered credentials in the user's keyring (Secret Service).
#pragma once

#include "desktop/controller.hpp"

namespace orb::desktop {

// Status numbers in the error texts: 0 success, -25300 "no such item", and
// for any other keyring failure the negated code of the keyring's error.
inline constexpr int kKeyringItemNotFound = -25300;

class SystemCredentials : public CredentialStore {
 public:
  Error Delete() override;
  Result<Credentials> Load() override;
  Error Save(const Credentials& c) override;
};

}  // namespace orb::desktop
