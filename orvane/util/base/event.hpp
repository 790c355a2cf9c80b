// Event: a flag that can be set, cleared and waited for.
#pragma once

#include <condition_variable>
#include <mutex>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/timesource.hpp"

namespace orvane::base {

// Level-triggered: a waiter returns when it finds the flag set, so a Set followed by a Clear
// before the waiter looks may go unseen. Every member may be called from any thread at once.
// Must outlive its waiters.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter. Idempotent.
  void Set();
  void Clear();
  bool IsSet() const;

  // Until the flag is set (nullptr) or ctx ends (its error). A set flag wins over a done ctx.
  Error Wait(const Context& ctx);
  // As Wait, but ErrTimedOut once d has passed on ts.
  Error WaitFor(const Context& ctx, TimeSource& ts, Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace orvane::base
