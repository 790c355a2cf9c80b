#include "orvane/util/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvane/util/base/tasks.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNumber{"number"};

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.Value(kName), nullptr);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(WithValue(parent, kNumber, 7));
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());
  cancel_parent();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_EQ(*child.Value(kNumber), 7);
  cancel_sibling();
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto [outer, c1] = WithTimeout(Context(), 1h);
  auto [inner, c2] = WithTimeout(outer, 10h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto [past, c3] = WithDeadline(inner, Clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(inner.Err());
  EXPECT_EQ(*past.Remaining(), Duration::zero());
  c1(), c2(), c3();
}

TEST(Context, ValuesShadowAndSurviveCancellation) {
  Context a = WithValue(Context(), kName, std::string("a"));
  Context b = WithValue(a, kName, std::string("b"));
  auto [c, cancel] = WithCancel(b);
  cancel();
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*c.Value(kName), "b");
  EXPECT_EQ(c.Value(kNumber), nullptr);
}

TEST(Context, OnCancelRunsOnceAndRegistrationStopsIt) {
  auto [ctx, cancel] = WithCancel(Context());
  int fired = 0, unfired = 0;
  CancelRegistration keep = ctx.OnCancel([&] { fired++; });
  { CancelRegistration dropped = ctx.OnCancel([&] { unfired++; }); }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(unfired, 0);
  // Registering on a cancelled context runs at once.
  CancelRegistration late = ctx.OnCancel([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  TaskGroup tasks;
  tasks.Go("canceller", [cancel = cancel] { cancel(); });
  std::unique_lock lk(mu);
  EXPECT_EQ(ctx.Wait(lk, cv, [] { return false; }), ErrCanceled);
}

TEST(Context, WaitEndsAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_EQ(ctx.Wait(lk, cv, [] { return false; }), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, WaitReturnsWhenPredicateHolds) {
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  TaskGroup tasks;
  tasks.Go("setter", [&] {
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  EXPECT_FALSE(ctx.Wait(lk, cv, [&] { return ready; }));
}

TEST(Context, WaitOnAnAlreadyCancelledContext) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lk(mu);
  EXPECT_EQ(ctx.Wait(lk, cv, [] { return false; }), ErrCanceled);
  EXPECT_TRUE(lk.owns_lock());
}

// The waiter's predicate comes true while the cancellation is waking it: the waiter must not
// hold the mutex while it waits for the wake-up callback, which needs that mutex.
TEST(Context, WaitRacingPredicateAndCancel) {
  for (int round = 0; round < 300; round++) {
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<bool> waiting{false};
    TaskGroup tasks;
    tasks.Go("waiter", [&, ctx = ctx] {
      std::unique_lock lk(mu);
      waiting = true;
      Error e = ctx.Wait(lk, cv, [&] { return ready; });
      EXPECT_TRUE(!e || e == ErrCanceled);
      EXPECT_TRUE(lk.owns_lock());
    });
    while (!waiting) std::this_thread::yield();
    tasks.Go("setter", [&] {
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    });
    cancel();
    tasks.Wait();
  }
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  TaskGroup tasks;
  tasks.Go("canceller", [cancel = cancel] { cancel(); });
  EXPECT_EQ(ctx.Sleep(1h), ErrCanceled);
  EXPECT_FALSE(Context().Sleep(1ms));
}

TEST(Context, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<int> fired{0};
    TaskGroup tasks;
    for (int i = 0; i < 4; i++) {
      tasks.Go("reg", [&, ctx = ctx] {
        for (int k = 0; k < 20; k++) {
          CancelRegistration r = ctx.OnCancel([&] { fired++; });
          auto [child, cc] = WithCancel(ctx);
          cc();
        }
      });
    }
    tasks.Go("cancel", [cancel = cancel] { cancel(); });
    tasks.Wait();
    EXPECT_TRUE(ctx.Err());
  }
}

}  // namespace
}  // namespace orvane::base
