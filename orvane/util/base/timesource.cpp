#include "orvane/util/base/timesource.hpp"

#include <vector>

namespace orvane::base {

const Error ErrTimedOut = NewError("timed out");

namespace {

// t + d, held at TimePoint::max() instead of overflowing (a wait "for ever" is Duration::max()).
TimePoint AddSaturating(TimePoint t, Duration d) {
  if (d > Duration::zero() && d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

class RealTimeSource final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  std::chrono::system_clock::time_point SystemNow() const override { return std::chrono::system_clock::now(); }

  Error WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                const std::function<bool()>& pred, Duration d) override {
    if (pred()) return nullptr;
    Error e;
    {
      // The wait's own end rides on a child deadline, so Context::Wait keeps the one place that
      // mixes deadlines, cancellation and the caller's condition variable.
      auto [wait_ctx, cancel] = WithDeadline(ctx, AddSaturating(Clock::now(), d));
      e = wait_ctx.Wait(lk, cv, pred);
      // Ending the child unregisters it from ctx, which may wait for a cancellation of ctx that
      // is running right now and needs our mutex for its wake-up: do it with the lock released.
      lk.unlock();
      cancel();
    }
    lk.lock();
    if (!e || pred()) return nullptr;
    if (Error outer = ctx.Err()) return outer;
    return ErrTimedOut;
  }
};

}  // namespace

Error TimeSource::Sleep(const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  Error e = WaitFor(ctx, lk, cv, [] { return false; }, d);
  return e == ErrTimedOut ? nullptr : e;
}

TimeSource& RealTime() {
  // Never destroyed: threads still running during static destruction may sleep on it.
  static TimeSource* const real = new RealTimeSource();
  return *real;
}

FakeTime::FakeTime(std::chrono::system_clock::time_point start)
    : now_(TimePoint(std::chrono::hours(24))), system_start_(start), steady_start_(now_) {}

TimePoint FakeTime::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeTime::SystemNow() const {
  std::lock_guard lk(mu_);
  return system_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - steady_start_);
}

Error FakeTime::WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        const std::function<bool()>& pred, Duration d) {
  if (pred()) return nullptr;
  if (Error e = ctx.Err()) return e;
  if (d <= Duration::zero()) return ErrTimedOut;
  auto w = std::make_shared<Waiter>();
  Error e;
  bool fired = false;
  {
    // Advance wakes the wait by cancelling a child of ctx, so the wake-up reaches the caller's
    // condition variable through the same path as a real cancellation.
    auto [wait_ctx, wake] = WithCancel(ctx);
    {
      std::lock_guard g(mu_);
      w->until = AddSaturating(now_, d);
      w->wake = wake;
      waiters_.push_back(w);
    }
    waiters_changed_.notify_all();
    e = wait_ctx.Wait(lk, cv, pred);
    // See RealTimeSource::WaitFor for why the child ends with the lock released.
    lk.unlock();
    {
      std::lock_guard g(mu_);
      waiters_.remove(w);
      fired = w->fired;
    }
    wake();
  }
  lk.lock();
  if (!e || pred()) return nullptr;
  // Once Advance has reached the end, the wait has timed out whatever ctx does afterwards.
  if (fired) return ErrTimedOut;
  if (Error outer = ctx.Err()) return outer;
  return ErrTimedOut;
}

void FakeTime::Advance(Duration d) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lk(mu_);
    if (d > Duration::zero()) now_ = AddSaturating(now_, d);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->until <= now_) {
        (*it)->fired = true;
        due.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside mu_: a wake-up takes the waiter's mutex, and waiters take mu_ while holding it.
  for (auto& w : due) w->wake();
}

Error FakeTime::AwaitWaiters(const Context& ctx, size_t n) {
  std::unique_lock lk(mu_);
  return ctx.Wait(lk, waiters_changed_, [&] { return waiters_.size() >= n; });
}

size_t FakeTime::Waiters() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace orvane::base
