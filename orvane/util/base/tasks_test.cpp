#include "orvane/util/base/tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "orvane/util/base/capturelog_test.hpp"
#include "orvane/util/base/chan.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;
using testutil::CaptureLogger;
using ::testing::ElementsAre;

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

TEST(TaskGroup, GoAfterCloseIsRefusedAndDropsTheFunction) {
  TaskGroup tasks;
  std::latch gate(1);
  bool inner_started = true;
  tasks.Go("running", [&] {
    gate.wait();
    inner_started = tasks.Go("inner", [] {});
  });
  tasks.Close();
  tasks.Close();
  EXPECT_TRUE(tasks.Closed());

  auto captured = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(tasks.Go("late", [&ran, captured] { ran = true; }));
  EXPECT_EQ(captured.use_count(), 1);  // not kept either
  gate.count_down();
  tasks.Wait();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(inner_started);
  EXPECT_EQ(tasks.Running(), 0u);
}

// Every waiter must return only once every task is joined, not when the last one has merely
// been taken by another waiter.
TEST(TaskGroup, SeveralWaitersReturnOnlyOnceEveryTaskIsJoined) {
  constexpr int kTasks = 3, kWaiters = 4;
  TaskGroup tasks;
  std::latch gate(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; i++) {
    tasks.Go("blocked", [&] {
      gate.wait();
      finished++;
    });
  }
  std::atomic<int> early{0};
  std::latch waiting(kWaiters);
  TaskGroup waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.Go("waiter", [&] {
      waiting.count_down();
      tasks.Wait();
      if (finished.load() != kTasks || tasks.Running() != 0) early++;
    });
  }
  waiting.wait();
  gate.count_down();
  waiters.Wait();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(TaskGroup, WaitFromOwnTaskJoinsTheOthersAndNotItself) {
  TaskGroup tasks;
  std::latch gate(1), waiting(1);
  std::atomic<bool> other_done{false};
  tasks.Go("other", [&] {
    gate.wait();
    other_done = true;
  });
  bool gave_up_while_blocked = false, saw_other_done = false, nothing_left = false;
  size_t running_after = 0;
  tasks.Go("self", [&] {
    gave_up_while_blocked = !tasks.WaitFor(Duration::zero());
    waiting.count_down();
    tasks.Wait();
    saw_other_done = other_done.load();
    running_after = tasks.Running();
    // Only this task is left: nothing to wait for, even with no time at all.
    nothing_left = tasks.WaitFor(Duration::zero());
  });
  waiting.wait();
  gate.count_down();
  tasks.Wait();
  EXPECT_TRUE(gave_up_while_blocked);
  EXPECT_TRUE(saw_other_done);
  EXPECT_EQ(running_after, 1u);
  EXPECT_TRUE(nothing_left);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroup, WaitForGivesUpAndALaterWaitJoins) {
  TaskGroup tasks;
  std::latch gate(1);
  std::atomic<bool> finished{false};
  tasks.Go("blocked", [&] {
    gate.wait();
    finished = true;
  });
  EXPECT_FALSE(tasks.WaitFor(10ms));
  EXPECT_EQ(tasks.Running(), 1u);
  gate.count_down();
  tasks.Wait();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_TRUE(tasks.WaitFor(Duration::zero()));
}

TEST(TaskGroup, EscapingExceptionIsContainedAndLogged) {
  struct Case {
    const char* what;
    std::function<void()> fn;
    std::string line;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "task thrower crashed: boom"},
      {"non-standard", [] { throw 7; }, "task thrower crashed: unknown exception"},
      {"empty function", nullptr, "task thrower crashed: bad_function_call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto logger = std::make_shared<CaptureLogger>();
    TaskGroup tasks(logger);
    EXPECT_TRUE(tasks.Go("thrower", c.fn));
    tasks.Wait();
    EXPECT_THAT(logger->Lines(), ElementsAre(c.line));
    // The group (and the process) carry on.
    std::atomic<bool> ran{false};
    EXPECT_TRUE(tasks.Go("after", [&] { ran = true; }));
    tasks.Wait();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(logger->Lines().size(), 1u);
  }
}

TEST(TaskGroup, DestroyedFromOwnTaskJoinsTheOthers) {
  auto* tasks = new TaskGroup();
  // Shared: the destroying task outlives this test's frame for a moment.
  auto gate = std::make_shared<std::latch>(1);
  auto destroyed = std::make_shared<Chan<bool>>(1);
  auto other_done = std::make_shared<std::atomic<bool>>(false);
  tasks->Go("other", [gate, other_done] {
    gate->wait();
    *other_done = true;
  });
  tasks->Go("owner", [tasks, gate, other_done, destroyed] {
    gate->count_down();
    delete tasks;
    (void)destroyed->TrySend(other_done->load());
  });
  auto saw_other_done = destroyed->Recv(Context());
  ASSERT_TRUE(saw_other_done.ok());
  EXPECT_TRUE(*saw_other_done);
}

}  // namespace
}  // namespace orvane::base
