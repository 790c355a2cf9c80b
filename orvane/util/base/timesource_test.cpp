#include "orvane/util/base/timesource.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "orvane/util/base/tasks.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

// A bound on waits that only a broken implementation reaches, so a fault fails instead of hanging.
constexpr Duration kHang = 60s;

TEST(RealTime, WaitEndsOnPredicateTimeoutOrContext) {
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  auto [expired, c2] = WithTimeout(Context(), 1ms);
  struct Case {
    const char* name;
    Context ctx;
    bool ready;
    Duration d;
    Error want;
  };
  const Case cases[] = {
      {"predicate already holds", cancelled, true, Duration::zero(), nullptr},
      {"duration passes", Context(), false, 1ms, ErrTimedOut},
      {"no time at all", Context(), false, -1s, ErrTimedOut},
      {"context cancelled", cancelled, false, 1h, ErrCanceled},
      {"context deadline before the duration", expired, false, 1h, ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    EXPECT_EQ(RealTime().WaitFor(c.ctx, lk, cv, [&] { return c.ready; }, c.d), c.want);
    EXPECT_TRUE(lk.owns_lock());
  }
  c2();
}

TEST(RealTime, WaitWakesOnNotifyAndOnCancelFromAnotherThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  TaskGroup tasks;
  {
    std::unique_lock lk(mu);
    tasks.Go("setter", [&] {
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    });
    EXPECT_EQ(RealTime().WaitFor(Context(), lk, cv, [&] { return ready; }, Duration::max()), nullptr);
  }
  auto [ctx, cancel] = WithCancel(Context());
  tasks.Go("canceller", [cancel = cancel] { cancel(); });
  EXPECT_EQ(RealTime().Sleep(ctx, Duration::max()), ErrCanceled);
  EXPECT_EQ(RealTime().Sleep(Context(), 1ms), nullptr);
}

// A loop that does something every 20 s, as keep-alives and retries do.
TEST(FakeTime, DrivesAPeriodicLoopWithoutWaiting) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(480000));
  FakeTime clock(start);
  const TimePoint t0 = clock.Now();
  auto [ctx, cancel] = WithCancel(Context());
  auto [bound, c2] = WithTimeout(Context(), kHang);
  std::atomic<int> ticks{0};
  Error loop_end;
  TaskGroup tasks;
  tasks.Go("ticker", [&, ctx = ctx] {
    while (!(loop_end = clock.Sleep(ctx, 20s))) ticks++;
  });

  ASSERT_EQ(clock.AwaitWaiters(bound, 1), nullptr);
  clock.Advance(19s);
  EXPECT_EQ(clock.Waiters(), 1u);  // not due yet
  EXPECT_EQ(ticks.load(), 0);
  clock.Advance(1s);
  ASSERT_EQ(clock.AwaitWaiters(bound, 1), nullptr);  // ticked and asleep again
  EXPECT_EQ(ticks.load(), 1);
  // Sleeps are relative: a jump over three periods ends only the one pending sleep.
  clock.Advance(60s);
  ASSERT_EQ(clock.AwaitWaiters(bound, 1), nullptr);
  EXPECT_EQ(ticks.load(), 2);

  EXPECT_EQ(clock.Now() - t0, 80s);
  EXPECT_EQ(clock.SystemNow() - start, 80s);
  cancel();
  tasks.Wait();
  EXPECT_EQ(loop_end, ErrCanceled);
  EXPECT_EQ(clock.Waiters(), 0u);
  c2();
}

TEST(FakeTime, AdvanceWakesExactlyTheWaitsThatAreDue) {
  FakeTime clock;
  auto [bound, c] = WithTimeout(Context(), kHang);
  const Duration waits[] = {10s, 20s, 30s, Duration::max()};
  Error got[4];
  TaskGroup tasks;
  for (int i = 0; i < 4; i++) {
    tasks.Go("sleeper", [&, i, b = bound] { got[i] = clock.Sleep(b, waits[i]); });
  }
  ASSERT_EQ(clock.AwaitWaiters(bound, 4), nullptr);
  clock.Advance(20s);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(clock.Waiters(), 1u);  // "for ever" does not overflow into the past
  c();  // ends the last sleep through its context
  tasks.Wait();
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[1], nullptr);
  EXPECT_EQ(got[2], nullptr);
  EXPECT_EQ(got[3], ErrCanceled);
}

TEST(FakeTime, WaitEndsOnNotifyCancelOrRealDeadline) {
  struct Case {
    const char* name;
    Duration ctx_timeout;  // real time; zero for none
    bool cancel;
    bool notify;
    Error want;
  };
  const Case cases[] = {
      {"notifier's cv", Duration::zero(), false, true, nullptr},
      {"context cancelled", Duration::zero(), true, false, ErrCanceled},
      {"context deadline on the real clock", 5ms, false, false, ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime clock;
    auto [bound, c1] = WithTimeout(Context(), kHang);
    auto [ctx, cancel] = c.ctx_timeout > Duration::zero() ? WithTimeout(Context(), c.ctx_timeout) : WithCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    Error got;
    TaskGroup tasks;
    tasks.Go("waiter", [&, ctx = ctx] {
      std::unique_lock lk(mu);
      got = clock.WaitFor(ctx, lk, cv, [&] { return ready; }, 1h);
      EXPECT_TRUE(lk.owns_lock());
    });
    // A wait that ends by itself may be over before anyone could see it pending.
    if (c.notify || c.cancel) {
      ASSERT_EQ(clock.AwaitWaiters(bound, 1), nullptr);
    }
    if (c.notify) {
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    }
    if (c.cancel) cancel();
    tasks.Wait();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clock.Waiters(), 0u);
    cancel();
    c1();
  }
}

TEST(FakeTime, ImmediateOutcomes) {
  FakeTime clock;
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_EQ(clock.WaitFor(cancelled, lk, cv, [] { return true; }, 1h), nullptr);
  EXPECT_EQ(clock.WaitFor(cancelled, lk, cv, [] { return false; }, 1h), ErrCanceled);
  EXPECT_EQ(clock.WaitFor(Context(), lk, cv, [] { return false; }, Duration::zero()), ErrTimedOut);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(clock.AwaitWaiters(cancelled, 1), ErrCanceled);
  EXPECT_EQ(clock.AwaitWaiters(cancelled, 0), nullptr);
}

}  // namespace
}  // namespace orvane::base
