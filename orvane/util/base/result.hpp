// Result<T>: a value or an Error, and the early-return macros used with it.
#pragma once

#include <utility>
#include <variant>

#include "orvane/util/base/error.hpp"

namespace orvane::base {

namespace detail {
// What a failed Result carries when it was handed an empty error. A caller that builds a failure
// from "no error" has a bug, but reading that failure as success would hand out a value that was
// never set; the failure stays a failure, in every build type, and says what went wrong.
inline const Error& FailedWithoutError() {
  static const Error err = NewError("failed Result without error");
  return err;
}
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for operations without a value");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // A failed Result. An empty err still makes a failure, with detail::FailedWithoutError().
  Result(Error err)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, err ? std::move(err) : detail::FailedWithoutError()) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The error; empty when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvane::base

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)

// ORV_TRY(auto x, Compute()); declares x from a Result or returns its error.
#define ORV_TRY(lhs, expr) ORV_TRY_IMPL(ORV_CONCAT(orv_try_, __LINE__), lhs, expr)
#define ORV_TRY_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// ORV_TRY_WRAP(auto x, Compute(), "failed to compute"); returns "failed to compute: <cause>".
#define ORV_TRY_WRAP(lhs, expr, prefix) ORV_TRY_WRAP_IMPL(ORV_CONCAT(orv_try_, __LINE__), lhs, expr, prefix)
#define ORV_TRY_WRAP_IMPL(tmp, lhs, expr, prefix)                   \
  auto tmp = (expr);                                                \
  if (!tmp.ok()) return ::orvane::base::Wrap(tmp.error(), prefix); \
  lhs = std::move(tmp).value()

// ORV_CHECK(DoSomething()); returns the Error if there is one.
#define ORV_CHECK(expr)                                                      \
  do {                                                                       \
    if (::orvane::base::Error orv_check_err = (expr)) return orv_check_err; \
  } while (0)

// ORV_CHECK_WRAP(DoSomething(), "failed to do"); returns "failed to do: <cause>".
#define ORV_CHECK_WRAP(expr, prefix)                                          \
  do {                                                                        \
    if (::orvane::base::Error orv_check_err = (expr))                         \
      return ::orvane::base::Wrap(orv_check_err, prefix);                     \
  } while (0)
