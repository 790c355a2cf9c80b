// Flight: one request in flight whose result several callers share. The caller that started it
// sets the result; the others wait for it, each only as long as its own context allows.
#pragma once

#include <optional>
#include <utility>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/error.hpp"
#include "orvane/util/base/event.hpp"
#include "orvane/util/base/result.hpp"

namespace orvane::base {

template <typename T>
class Flight {
 public:
  explicit Flight(Error unfinished) : result_(std::move(unfinished)) {}

  // By the caller that started it, once.
  void Finish(Result<T> result) {
    result_ = std::move(result);
    done_.Set();
  }

  // The shared result, or ctx's error; nullopt when the flight ended by its starter's cancel or
  // deadline, which says nothing of this caller's: the caller asks again.
  std::optional<Result<T>> Await(const Context& ctx) {
    if (Error err = done_.Wait(ctx)) return Result<T>(err);
    if (!result_.ok() && (Is(result_.error(), ErrCanceled) || Is(result_.error(), ErrDeadlineExceeded)))
      return std::nullopt;
    return result_;
  }

 private:
  Event done_;
  Result<T> result_;  // written before done_ is set, read only after
};

}  // namespace orvane::base
