/*
 * Wraps errors in the retryable and authentication classes and tests for them with as<T>. Each
 * named error is a function-local static built on first use, so every call returns the same
 * object, which Monitor matches with is.
 */
#include "bootstrap/errors.hpp"

namespace orb::bootstrap {

// The new error's text stays the wrapped error's text.
Error Retryable(Error err) { return make_error_of<RetryableError>(std::move(err)); }
Error Authentication(Error err) { return make_error_of<AuthenticationError>(std::move(err)); }
bool IsRetryable(const Error& err) { return as<RetryableError>(err) != nullptr; }
bool IsAuthentication(const Error& err) { return as<AuthenticationError>(err) != nullptr; }

const Error& ErrSnapshotNotApplied() {
  static const Error e = make_error("bootstrap snapshot was not applied");
  return e;
}
const Error& ErrRedirectScheme() {
  static const Error e = make_error("bootstrap redirect must use https");
  return e;
}
const Error& ErrRedirectOrigin() {
  static const Error e = make_error("bootstrap redirect cannot change origin");
  return e;
}
const Error& ErrRedirectCount() {
  static const Error e = make_error("bootstrap redirect limit exceeded");
  return e;
}

}  // namespace orb::bootstrap
