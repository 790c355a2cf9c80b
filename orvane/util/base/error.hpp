// Error values for the whole program.
//
// An `Error` is either empty ("no error") or a shared, immutable error value. Named error values
// (`ErrNotConnected`) are compared by identity, like sentinel errors; error types (`IQError`)
// derive from `ErrorValue` and are found with `As<T>`. `Errorf` formats a message and wraps every
// `Error` argument as a cause, so the result still matches each cause with `Is` and `As`:
//
//   return base::Errorf("noise handshake failed: {}", err);   // Is(result, err) holds
//
// Errors are cheap to copy and safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::base {

class Error;

// One node of an error chain. Subclass it for an error type with fields of its own.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text of this error, causes included.
  virtual std::string Message() const = 0;
  // The errors this one wraps; searched by Is and As.
  virtual const std::vector<Error>* Causes() const { return nullptr; }
  // Custom matching: whether this error counts as `target` (e.g. an IQError matching by code).
  virtual bool Is(const ErrorValue& /*target*/) const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}  // NOLINT: reads like Go's `return nil`
  explicit Error(std::shared_ptr<const ErrorValue> value) noexcept : value_(std::move(value)) {}

  explicit operator bool() const noexcept { return value_ != nullptr; }
  bool IsNil() const noexcept { return value_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const { return value_ ? value_->Message() : std::string("<nil>"); }
  const ErrorValue* Value() const noexcept { return value_.get(); }

  // Identity, as for sentinel errors: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A new error value with a fixed text (a sentinel when kept in a named constant).
Error NewError(std::string message);

// Builds an error of type T (derived from ErrorValue) from constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorValue, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Whether `err` or any error it wraps is `target` (by identity) or matches it (ErrorValue::Is).
bool Is(const Error& err, const Error& target);

// The first error of type T in the chain of `err`, or null.
template <class T>
const T* As(const Error& err);

namespace detail {
Error MakeWrapped(std::string message, std::vector<Error> causes);
const ErrorValue* FindIf(const Error& err, bool (*pred)(const ErrorValue&, const void*),
                         const void* arg);

template <class A>
void CollectCause(std::vector<Error>& out, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// Formats like fmt::format and wraps every non-empty Error argument as a cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return detail::MakeWrapped(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// "prefix: cause", wrapping cause.
Error Wrap(const Error& cause, std::string_view prefix);

template <class T>
const T* As(const Error& err) {
  const ErrorValue* found = detail::FindIf(
      err, [](const ErrorValue& v, const void*) { return dynamic_cast<const T*>(&v) != nullptr; },
      nullptr);
  return static_cast<const T*>(found);
}

}  // namespace orvane::base

template <>
struct fmt::formatter<orvane::base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const orvane::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
