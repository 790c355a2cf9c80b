// Where waits and periods take their time from: the real clocks in the program, a FakeTime that
// the test moves by hand in tests, so a loop that ticks every 20 s is tested without waiting.
//
// Only the time a wait is *for* comes from the source. Context deadlines stay on the real steady
// clock, and cancellation wakes every wait at once on either source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "orvane/util/base/context.hpp"
#include "orvane/util/base/error.hpp"

namespace orvane::base {

// "timed out": a TimeSource wait whose duration passed first. Returned as is (never wrapped),
// so callers may compare it with ==.
extern const Error ErrTimedOut;

// Implementations are safe to use from any thread.
class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Monotonic.
  virtual TimePoint Now() const = 0;
  // Wall clock.
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;

  // Waits on cv (lk held on entry and on return; it must lock the mutex the notifying side holds
  // while changing what pred reads) until pred() holds: nullptr; or d has passed on this
  // source's time: ErrTimedOut; or ctx ends: ctx.Err(). pred is checked first, so a wait whose
  // predicate already holds returns nullptr even with d <= 0 or ctx done.
  // NB: like Context::Wait, never end ctx (or move a FakeTime) while holding lk's mutex.
  virtual Error WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        const std::function<bool()>& pred, Duration d) = 0;

  // Sleeps d on this source's time; ctx.Err() if ctx ended first, else nullptr.
  Error Sleep(const Context& ctx, Duration d);
};

// The process-wide real clocks (steady and system). Lives until the process ends.
TimeSource& RealTime();

// A clock that stands still until the test moves it. Waits on it end when Advance moves time
// past them, when their ctx ends (including its real-time deadline), or when pred comes true
// on a notify of their cv.
class FakeTime final : public TimeSource {
 public:
  // Now() starts at an arbitrary fixed point, SystemNow() at `start`.
  explicit FakeTime(std::chrono::system_clock::time_point start = {});
  FakeTime(const FakeTime&) = delete;
  FakeTime& operator=(const FakeTime&) = delete;
  // Must outlive every wait on it.
  ~FakeTime() override = default;

  TimePoint Now() const override;
  std::chrono::system_clock::time_point SystemNow() const override;
  Error WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                const std::function<bool()>& pred, Duration d) override;

  // Moves time forward by d (d < 0 counts as 0) and wakes every wait whose end time has been
  // reached. Must not be called while holding a waiter's mutex.
  void Advance(Duration d);

  // Blocks (on real time) until at least n waits are pending on this source, or ctx ends (its
  // error). Lets a test know a loop has reached its sleep before moving time. A wait counts as
  // pending from the moment it is registered, before its caller's mutex is released, and stops
  // counting when Advance wakes it or it returns.
  Error AwaitWaiters(const Context& ctx, size_t n);
  size_t Waiters() const;

 private:
  struct Waiter {
    TimePoint until;     // guarded by mu_
    CancelFunc wake;     // cancels the context the waiter sleeps on
    bool fired = false;  // guarded by mu_: Advance reached `until`
  };

  mutable std::mutex mu_;
  std::condition_variable waiters_changed_;
  TimePoint now_;                                 // guarded by mu_
  const std::chrono::system_clock::time_point system_start_;
  const TimePoint steady_start_;
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_: pending, not yet fired
};

}  // namespace orvane::base
