#include "orvane/util/base/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "orvane/util/base/context.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

struct Box {
  Mutex mu;
  std::condition_variable cv;
  bool ready ORV_GUARDED_BY(mu) = false;
  int count ORV_GUARDED_BY(mu) = 0;
};

TEST(Mutex, ExcludesAndSteppingOutLetsOthersIn) {
  Box box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        MutexLock lk(box.mu);
        box.count++;
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    MutexLock lk(box.mu);
    EXPECT_EQ(box.count, 4000);
    lk.Unlock();
    std::thread other([&] {
      if (box.mu.TryLock()) {
        box.count++;
        box.mu.Unlock();
      }
    });
    other.join();
    lk.Lock();
    EXPECT_EQ(box.count, 4001);
  }
  const bool free = box.mu.TryLock();
  EXPECT_TRUE(free);
  if (free) box.mu.Unlock();
}

TEST(Mutex, ConditionWaitThroughTheNativeLock) {
  Box box;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    MutexLock lk(box.mu);
    box.ready = true;
    box.cv.notify_all();
  });
  {
    MutexLock lk(box.mu);
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    EXPECT_EQ(ctx.Wait(lk.Native(), box.cv,
                       [&] {
                         box.mu.AssertHeld();
                         return box.ready;
                       }),
              nullptr);
    EXPECT_TRUE(box.ready);
    cancel();
  }
  setter.join();
}

TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
  SharedMutex mu;
  std::atomic<int> readers{0};
  std::atomic<bool> release{false}, wrote{false}, overlapped{false};
  auto reader = [&] {
    ReaderLock lk(mu);
    readers++;
    for (int i = 0; i < 20000 && !release; i++) std::this_thread::sleep_for(1ms);
    if (wrote) overlapped = true;
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < 20000 && readers < 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(readers, 2);  // both inside at once
  std::thread writer([&] {
    WriterLock lk(mu);
    wrote = true;
  });
  // Time for a writer that wrongly got in to show itself; a right one waits whatever the delay.
  std::this_thread::sleep_for(10ms);
  release = true;
  a.join();
  b.join();
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(overlapped);
}

TEST(ContextMutex, AWaiterLeavesWhenItsContextEndsAndTheNextStillGetsIn) {
  ContextMutex mu;
  if (!mu.LockFor(Context())) FAIL() << "a free lock is taken at once";
  auto [leaving, cancel] = WithCancel(Context());
  std::atomic<int> gotIn{0};
  std::thread patient([&] {
    if (mu.LockFor(Context())) {
      gotIn++;
      mu.Unlock();
    }
  });
  std::thread impatient([&, ctx = leaving] {
    if (mu.LockFor(ctx)) {
      gotIn += 100;
      mu.Unlock();
    }
  });
  cancel();
  impatient.join();
  EXPECT_EQ(gotIn, 0) << "the lock is still held";
  auto [expired, stop] = WithTimeout(Context(), 5ms);
  EXPECT_FALSE(mu.LockFor(expired));
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded);
  stop();
  mu.Unlock();
  patient.join();
  EXPECT_EQ(gotIn, 1);
  if (!mu.LockFor(Context())) FAIL() << "free again";
  mu.Unlock();
}

}  // namespace
}  // namespace orvane::base
