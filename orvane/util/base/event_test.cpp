#include "orvane/util/base/event.hpp"

#include <gtest/gtest.h>

#include "orvane/util/base/tasks.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetClearAndLevelTriggeredWait) {
  Event ev;
  auto [done, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(ev.IsSet());
  EXPECT_EQ(ev.Wait(done), ErrCanceled);
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.IsSet());
  // A set flag wins over a context that has ended.
  EXPECT_EQ(ev.Wait(done), nullptr);
  EXPECT_EQ(ev.WaitFor(done, RealTime(), Duration::zero()), nullptr);
  ev.Clear();
  EXPECT_FALSE(ev.IsSet());
  EXPECT_EQ(ev.Wait(done), ErrCanceled);
}

TEST(Event, WaitWakesOnSetFromAnotherThread) {
  Event ev, waiting;
  auto [bound, cancel] = WithTimeout(Context(), 60s);
  Error got = ErrCanceled;
  TaskGroup tasks;
  tasks.Go("waiter", [&, b = bound] {
    waiting.Set();
    got = ev.Wait(b);
  });
  ASSERT_EQ(waiting.Wait(bound), nullptr);
  ev.Set();
  tasks.Wait();
  EXPECT_EQ(got, nullptr);
  cancel();
}

TEST(Event, WaitForEndsOnSetTimeoutOrCancel) {
  struct Case {
    const char* name;
    std::function<void(Event&, FakeTime&, const CancelFunc&)> end;
    Error want;
  };
  const Case cases[] = {
      {"set", [](Event& ev, FakeTime&, const CancelFunc&) { ev.Set(); }, nullptr},
      {"time passes", [](Event&, FakeTime& t, const CancelFunc&) { t.Advance(5s); }, ErrTimedOut},
      {"cancelled", [](Event&, FakeTime&, const CancelFunc& cancel) { cancel(); }, ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev;
    FakeTime clock;
    auto [bound, c1] = WithTimeout(Context(), 60s);
    auto [ctx, cancel] = WithCancel(Context());
    Error got;
    TaskGroup tasks;
    tasks.Go("waiter", [&, ctx = ctx] { got = ev.WaitFor(ctx, clock, 5s); });
    ASSERT_EQ(clock.AwaitWaiters(bound, 1), nullptr);
    clock.Advance(4s);  // short of the wait
    c.end(ev, clock, cancel);
    tasks.Wait();
    EXPECT_EQ(got, c.want);
    cancel();
    c1();
  }
}

}  // namespace
}  // namespace orvane::base
