#include "orvane/util/base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "orvane/util/base/chan.hpp"

namespace orvane::base {
namespace {

TEST(TaskGroup, WaitJoinsNestedTasks) {
  std::atomic<int> ran{0};
  TaskGroup tasks;
  tasks.Go("outer", [&] {
    ran++;
    tasks.Go("inner", [&] { ran++; });
  });
  tasks.Wait();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroup, DestructorJoinsAndFinishedThreadsAreReaped) {
  std::atomic<int> ran{0};
  {
    TaskGroup tasks;
    Chan<int> done;
    for (int i = 0; i < 100; i++) {
      tasks.Go("short", [&] {
        ran++;
        (void)done.TrySend(1);
      });
      (void)done.Recv(Context());
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskGroup, LongTaskStopsThroughItsContext) {
  auto [ctx, cancel] = WithCancel(Context());
  TaskGroup tasks;
  std::atomic<bool> stopped{false};
  tasks.Go("loop", [&, ctx = ctx] {
    while (!ctx.Sleep(std::chrono::hours(1))) {
    }
    stopped = true;
  });
  cancel();
  tasks.Wait();
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace orvane::base
