/*
 * Implements the error handles declared in core/error.hpp: Error forwards message and unwrap to
 * its implementation and yields empty results when empty, the constructors build the concrete
 * kinds, and `is` and `find_code` search the cause chain depth first. Each sentinel is one
 * function-local static, so `is` can match it by handle identity anywhere in a chain.
 * `is_canceled` and `is_deadline` combine a sentinel search with a search for an Asio error code.
 */
#include "core/error.hpp"

#include <boost/asio/error.hpp>

namespace orb {

std::string Error::message() const { return impl_ ? impl_->message() : std::string(); }

std::vector<Error> Error::unwrap() const { return impl_ ? impl_->unwrap() : std::vector<Error>{}; }

std::string SystemError::message() const {
  if (context_.empty()) return ec_.message();
  return context_ + ": " + ec_.message();
}

std::string JoinedError::message() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i) out += '\n';
    out += errs_[i].message();
  }
  return out;
}

Error make_error(std::string text) { return make_error_of<TextError>(std::move(text)); }

Error wrap(std::string text, Error cause) {
  std::vector<Error> causes;
  // An empty cause is not kept, so the wrapper then unwraps to nothing and `is` finds only the
  // wrapper itself.
  if (cause) causes.push_back(std::move(cause));
  return make_error_of<WrapError>(std::move(text), std::move(causes));
}

Error system_error(boost::system::error_code ec, std::string_view context) {
  return make_error_of<SystemError>(ec, std::string(context));
}

Error join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  // All inputs empty (or none given) gives no error at all.
  if (kept.empty()) return {};
  return make_error_of<JoinedError>(std::move(kept));
}

bool is(const Error& err, const Error& target) {
  // Two empty errors match; an empty error never matches a real one and a real error never matches
  // an empty target.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.unwrap())
    if (is(c, target)) return true;
  return false;
}

boost::system::error_code find_code(const Error& err) {
  if (!err) return {};
  // The error's own code wins over any cause's.
  if (auto ec = err.get()->code()) return ec;
  for (const auto& c : err.unwrap())
    if (auto ec = find_code(c)) return ec;
  return {};
}

namespace errs {
namespace {
Error sentinel(const char* text) { return make_error(text); }
}  // namespace
const Error& canceled() {
  // Built once on first call; every later call returns the same handle, which is what makes
  // identity comparison work.
  static const Error e = sentinel("context canceled");
  return e;
}
const Error& deadline_exceeded() {
  static const Error e = sentinel("context deadline exceeded");
  return e;
}
const Error& eof() {
  static const Error e = sentinel("EOF");
  return e;
}
const Error& closed() {
  static const Error e = sentinel("use of closed network connection");
  return e;
}
const Error& deadline_not_supported() {
  static const Error e = sentinel("deadline not supported");
  return e;
}
const Error& io_timeout() {
  static const Error e = sentinel("i/o timeout");
  return e;
}
const Error& not_supported() {
  static const Error e = sentinel("operation not supported");
  return e;
}
}  // namespace errs

const Error& detail::unknown_error() {
  static const Error e = make_error("unknown error");
  return e;
}

bool is_canceled(const Error& err) {
  if (is(err, errs::canceled())) return true;
  auto ec = find_code(err);
  // A cancelled Asio operation counts even when no canceled sentinel was wrapped.
  return ec == boost::asio::error::operation_aborted;
}

bool is_deadline(const Error& err) {
  if (is(err, errs::deadline_exceeded()) || is(err, errs::io_timeout())) return true;
  auto ec = find_code(err);
  return ec == boost::asio::error::timed_out;
}

}  // namespace orb
