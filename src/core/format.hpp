// Formatting with the placeholders the program's texts are written in:
// %s text, %d integer, %v default text, %q quoted string, %t boolean,
// %w an error's message (kept as the cause by `errorf`), %x hexadecimal,
// %f/%g reals, %% a percent sign; with optional flags (- + 0 space),
// width and precision, as in "%-10s" or "%.2f".
//
// User and error texts are written in the code in exactly this notation,
// so each can be read, reviewed and tested as the one literal it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace orb {

// Renders a duration the way the program's texts show durations:
// "0s", "1.5s", "2m0s", "1h2m3s", "100ms", "250µs", "40ns".
std::string duration_string(std::chrono::nanoseconds d);

// Quotes a string with double quotes and the usual escapes (\" \\ \n \t,
// \x.. for other control bytes and invalid UTF-8, printable Unicode as is).
std::string quote(std::string_view s);

struct FmtArg {
  enum class Kind { Str, Int, Uint, Bool, Real, Err, StrList, Duration, Ptr };
  Kind kind;
  std::string_view s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
  double d = 0;
  const Error* err = nullptr;
  const std::vector<std::string>* list = nullptr;
  std::chrono::nanoseconds dur{0};
  const void* ptr = nullptr;
};

namespace detail {
template <class T>
FmtArg to_arg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Real;
    a.d = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.err = &v;
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    a.kind = FmtArg::Kind::StrList;
    a.list = &v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = FmtArg::Kind::Duration;
    a.dur = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::Kind::Ptr;
    a.ptr = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(D) == 0, "type not supported by orb::format");
  }
  return a;
}

// Renders `fmt`; collects the errors given to %w into `causes` when not null.
std::string vformat(std::string_view fmt, const FmtArg* args, std::size_t n, std::vector<Error>* causes);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::vformat(fmt, nullptr, 0, nullptr);
  } else {
    const FmtArg a[] = {detail::to_arg(args)...};
    return detail::vformat(fmt, a, sizeof...(Args), nullptr);
  }
}

// Like `format`, and returns an error whose causes are the errors given to
// %w (each stays recognisable through `is` and `as`).
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  std::vector<Error> causes;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = detail::vformat(fmt, nullptr, 0, &causes);
  } else {
    const FmtArg a[] = {detail::to_arg(args)...};
    text = detail::vformat(fmt, a, sizeof...(Args), &causes);
  }
  if (causes.empty()) return make_error(std::move(text));
  return make_error_of<WrapError>(std::move(text), std::move(causes));
}

}  // namespace orb
