// Error values: a message with an optional chain of causes.
//
// An `Error` is a cheap, immutable, shared handle; an empty handle means
// "no error". Errors wrap causes (through `errorf` with %w, or `wrap`) and
// callers recognise a cause anywhere in the chain with `is` (identity of a
// sentinel) or `as<T>` (a typed error class). Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orb {

class ErrorImpl;

class Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) noexcept : impl_(std::move(impl)) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // The full text of the error (an empty string for "no error").
  std::string message() const;
  const ErrorImpl* get() const noexcept { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& ptr() const noexcept { return impl_; }

  // The direct causes (one for a wrapper, several for a joined error).
  std::vector<Error> unwrap() const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Base of every error kind. Subclass it to declare a recognisable class
// (see `as<T>`); override `unwrap` when the class wraps a cause.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string message() const = 0;
  virtual std::vector<Error> unwrap() const { return {}; }
  // Optional system error code, used to classify socket failures.
  virtual boost::system::error_code code() const { return {}; }
};

// A plain text error.
class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// A text error that keeps one or more causes recognisable (what %w builds).
class WrapError : public ErrorImpl {
 public:
  WrapError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// An error carrying a boost::system::error_code (socket and file failures).
class SystemError : public ErrorImpl {
 public:
  SystemError(boost::system::error_code ec, std::string context) : ec_(ec), context_(std::move(context)) {}
  std::string message() const override;
  boost::system::error_code code() const override { return ec_; }

 private:
  boost::system::error_code ec_;
  std::string context_;
};

// Several independent failures; the text is the individual texts on
// separate lines, in order.
class JoinedError : public ErrorImpl {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Creates a plain error with the given text.
Error make_error(std::string text);
// Creates an error with the given text that keeps `cause` recognisable.
Error wrap(std::string text, Error cause);
// Creates an error from a system error code; the text is "context: reason"
// (or only the reason when context is empty).
Error system_error(boost::system::error_code ec, std::string_view context = {});
// Joins errors, dropping empty ones; returns no error when all are empty and
// the single error itself when only one is left.
Error join(std::vector<Error> errs);

template <class T, class... Args>
Error make_error_of(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when `target` (a sentinel) is `err` or any of its causes, at any depth.
bool is(const Error& err, const Error& target);

// Finds the first error in the chain (depth first) whose implementation is a
// T; returns null when there is none.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.get())) return p;
  for (const auto& c : err.unwrap()) {
    if (auto* p = as<T>(c)) return p;
  }
  return nullptr;
}

// The first system error code found in the chain, if any.
boost::system::error_code find_code(const Error& err);

// Sentinels shared by the whole program.
namespace errs {
// The context was cancelled: "context canceled".
const Error& canceled();
// The context's deadline passed: "context deadline exceeded".
const Error& deadline_exceeded();
// End of stream: "EOF".
const Error& eof();
// Use of a closed stream or listener: "use of closed network connection".
const Error& closed();
// A stream that cannot honour deadlines: "deadline not supported".
const Error& deadline_not_supported();
// An operation a stream does not offer (e.g. half-close): "operation not
// supported".
const Error& not_supported();
// An I/O deadline set on a stream expired: "i/o timeout".
const Error& io_timeout();
}  // namespace errs

// True for cancellation or deadline expiry anywhere in the chain (including
// Asio's operation_aborted), i.e. "the caller asked us to stop".
bool is_canceled(const Error& err);
bool is_deadline(const Error& err);

namespace detail {
// What a Result made from an empty error holds: "unknown error".
const Error& unknown_error();
}  // namespace detail

// A value or an error, never neither: a Result made from an empty Error
// (a failure path that forgot its error) holds detail::unknown_error(), so
// it still reads as a failure and never as a success without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT implicit
  Result(Error err)  // NOLINT implicit
      : v_(std::in_place_index<1>, err ? std::move(err) : detail::unknown_error()) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orb
