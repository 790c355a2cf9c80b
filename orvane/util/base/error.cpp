#include "orvane/util/base/error.hpp"

namespace orvane::base {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  const std::vector<Error>* Causes() const override { return &causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(const Error& cause, std::string_view prefix) { return Errorf("{}: {}", prefix, cause); }

namespace detail {

Error MakeWrapped(std::string message, std::vector<Error> causes) {
  return MakeError<WrappedError>(std::move(message), std::move(causes));
}

const ErrorValue* FindIf(const Error& err, bool (*pred)(const ErrorValue&, const void*), const void* arg) {
  const ErrorValue* v = err.Value();
  if (v == nullptr) return nullptr;
  if (pred(*v, arg)) return v;
  if (const std::vector<Error>* causes = v->Causes()) {
    for (const Error& c : *causes) {
      if (const ErrorValue* found = FindIf(c, pred, arg)) return found;
    }
  }
  return nullptr;
}

}  // namespace detail

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return detail::FindIf(
             err,
             [](const ErrorValue& v, const void* t) {
               const auto* tv = static_cast<const ErrorValue*>(t);
               return &v == tv || v.Is(*tv);
             },
             target.Value()) != nullptr;
}

}  // namespace orvane::base
