#include "orvane/util/base/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "orvane/util/base/capturelog_test.hpp"
#include "orvane/util/base/chan.hpp"
#include "orvane/util/base/event.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;
using testutil::CaptureLogger;
using ::testing::ElementsAre;

// A bound on waits that only a broken pool reaches, so a fault fails instead of hanging.
constexpr Duration kHang = 60s;

TEST(WorkerPool, FloodStaysWithinTheThreadLimitAndRunsEverything) {
  constexpr size_t kMax = 4;
  constexpr int kItems = 10000;
  WorkerPool pool("flood", kMax);
  std::latch gate(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < kItems; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      gate.wait();
      ran++;
    }));
  }
  EXPECT_EQ(pool.Threads(), kMax);
  EXPECT_GE(pool.Queued(), kItems - kMax);
  gate.count_down();
  pool.Wait();
  EXPECT_EQ(ran.load(), kItems);
  EXPECT_EQ(pool.Queued(), 0u);
  EXPECT_EQ(pool.Peak(), kMax);
}

TEST(WorkerPool, CloseRefusesNewWorkButRunsWhatIsQueued) {
  WorkerPool pool("close", 1);
  std::latch gate(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    gate.wait();
    ran++;
  }));
  ASSERT_TRUE(pool.Submit([&] { ran++; }));  // waits for the only worker
  pool.Close();
  pool.Close();
  EXPECT_TRUE(pool.Closed());
  auto captured = std::make_shared<int>(0);
  EXPECT_FALSE(pool.Submit([&ran, captured] { ran += 100; }));
  EXPECT_EQ(captured.use_count(), 1);
  gate.count_down();
  pool.Wait();
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, WaitCoversWorkSubmittedByWork) {
  WorkerPool pool("chain", 1);
  std::atomic<int> ran{0};
  std::function<void()> step = [&] {
    if (++ran < 100) {
      ASSERT_TRUE(pool.Submit(step));
    }
  };
  ASSERT_TRUE(pool.Submit(step));
  pool.Wait();
  EXPECT_EQ(ran.load(), 100);
}

// On a full pool, work that submits more work and waits for it must not wait for its own thread.
TEST(WorkerPool, WaitFromPoolWorkRunsQueuedItemsItself) {
  WorkerPool pool("self", 1);
  std::atomic<bool> inner_ran{false};
  bool waited = false, inner_seen = false;
  ASSERT_TRUE(pool.Submit([&] {
    ASSERT_TRUE(pool.Submit([&] { inner_ran = true; }));
    waited = pool.WaitFor(kHang);
    inner_seen = inner_ran.load();
  }));
  pool.Wait();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(inner_seen);
}

TEST(WorkerPool, TwoItemsWaitingForThePoolDoNotWaitForEachOther) {
  WorkerPool pool("pair", 2);
  std::latch both_running(2);
  std::atomic<int> waited{0};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.Submit([&] {
      both_running.arrive_and_wait();
      if (pool.WaitFor(kHang)) waited++;
    }));
  }
  pool.Wait();
  EXPECT_EQ(waited.load(), 2);
}

TEST(WorkerPool, WaitForGivesUpWhileWorkRuns) {
  WorkerPool pool("waitfor", 1);
  std::latch gate(1);
  ASSERT_TRUE(pool.Submit([&] { gate.wait(); }));
  EXPECT_FALSE(pool.WaitFor(10ms));
  gate.count_down();
  EXPECT_TRUE(pool.WaitFor(kHang));
}

TEST(WorkerPool, EscapingExceptionIsContainedAndLogged) {
  auto logger = std::make_shared<CaptureLogger>();
  WorkerPoolOptions opts;
  opts.log = logger;
  WorkerPool pool("handlers", 1, opts);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran = true; }));
  pool.Wait();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.Peak(), 1u);  // the same worker carried on
  EXPECT_THAT(logger->Lines(), ElementsAre("task handlers crashed: boom"));
}

TEST(WorkerPool, IdleWorkersExitAfterTheIdlePeriod) {
  FakeTime clock;
  auto [bound, cancel] = WithTimeout(Context(), kHang);
  WorkerPoolOptions opts;
  opts.idle_exit = 10s;
  opts.time = &clock;
  WorkerPool pool("idle", 2, opts);
  std::latch gate(1);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(pool.Submit([&] { gate.wait(); }));
  gate.count_down();
  pool.Wait();
  ASSERT_EQ(clock.AwaitWaiters(bound, 2), nullptr);  // both workers idle
  clock.Advance(9s);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1s);
  // The workers leave on their own threads; nothing to wait on but the count.
  while (pool.Threads() > 0 && !bound.Done()) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 0u);
  // Work after that starts a fresh worker.
  Event ran;
  ASSERT_TRUE(pool.Submit([&] { ran.Set(); }));
  EXPECT_EQ(ran.Wait(bound), nullptr);
  EXPECT_EQ(pool.Peak(), 2u);
  cancel();
}

TEST(WorkerPool, DestroyedFromItsOwnWorkFinishesTheRest) {
  auto* pool = new WorkerPool("owner", 2);
  // Shared: the destroying worker outlives this test's frame for a moment.
  auto gate = std::make_shared<std::latch>(1);
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto destroyed = std::make_shared<Chan<int>>(1);
  ASSERT_TRUE(pool->Submit([gate, ran] {
    gate->wait();
    (*ran)++;
  }));
  ASSERT_TRUE(pool->Submit([pool, gate, ran, destroyed] {
    gate->count_down();
    delete pool;
    (void)destroyed->TrySend(ran->load());
  }));
  auto seen = destroyed->Recv(Context());
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, 1);
}

}  // namespace
}  // namespace orvane::base
