#include "orvane/util/base/chan.hpp"

#include <gtest/gtest.h>

#include "orvane/util/base/tasks.hpp"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, DeliversInOrderThenReportsClosed) {
  Chan<int> ch;
  ASSERT_FALSE(ch.Send(Context(), 1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  EXPECT_EQ(ch.Send(Context(), 3), ErrChanClosed);
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(*ch.Recv(Context()), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(Context()).error(), ErrChanClosed);
}

TEST(Chan, BoundedSendWaitsForRoomOrContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(ch.Send(ctx, 2), ErrDeadlineExceeded);
  cancel();
  TaskGroup tasks;
  tasks.Go("reader", [&] { EXPECT_EQ(*ch.Recv(Context()), 1); });
  EXPECT_FALSE(ch.Send(Context(), 2));
  tasks.Wait();
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Chan, RecvWakesOnCloseAndCancel) {
  Chan<std::string> ch;
  TaskGroup tasks;
  tasks.Go("closer", [&] { ch.Close(); });
  EXPECT_EQ(ch.Recv(Context()).error(), ErrChanClosed);

  Chan<std::string> ch2;
  auto [ctx, cancel] = WithCancel(Context());
  tasks.Go("canceller", [cancel = cancel] { cancel(); });
  EXPECT_EQ(ch2.Recv(ctx).error(), ErrCanceled);
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch(8);
  TaskGroup tasks;
  constexpr int kProducers = 4, kEach = 500;
  for (int p = 0; p < kProducers; p++) {
    tasks.Go("producer", [&] {
      for (int i = 0; i < kEach; i++) ASSERT_FALSE(ch.Send(Context(), i));
    });
  }
  long sum = 0;
  for (int i = 0; i < kProducers * kEach; i++) sum += *ch.Recv(Context());
  tasks.Wait();
  EXPECT_EQ(sum, kProducers * (kEach * (kEach - 1L) / 2));
}

}  // namespace
}  // namespace orvane::base
