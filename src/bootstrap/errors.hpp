// Error classes of the configuration client. Callers recognise them through
// any number of wrapping layers with `orb::as<T>` / `orb::is`.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace orb::bootstrap {

// The request may succeed later without user action (network trouble,
// time-out, server-side failure, throttling). Its text is the wrapped error's.
class RetryableError : public ErrorImpl {
 public:
  explicit RetryableError(Error err) : Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::vector<Error> unwrap() const override { return {Err}; }
  Error Err;
};

// The service rejected the credentials. Its text is the wrapped error's.
class AuthenticationError : public ErrorImpl {
 public:
  explicit AuthenticationError(Error err) : Err(std::move(err)) {}
  std::string message() const override { return Err.message(); }
  std::vector<Error> unwrap() const override { return {Err}; }
  Error Err;
};

Error Retryable(Error err);
Error Authentication(Error err);
bool IsRetryable(const Error& err);
bool IsAuthentication(const Error& err);

// Returned by an apply step that has reported its failure itself and kept
// the previous state; the monitor then keeps its previous snapshot.
const Error& ErrSnapshotNotApplied();

// The redirect policy's refusals, returned as they are.
const Error& ErrRedirectScheme();
const Error& ErrRedirectOrigin();
const Error& ErrRedirectCount();

}  // namespace orb::bootstrap
