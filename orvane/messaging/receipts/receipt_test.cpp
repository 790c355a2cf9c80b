// The counters that bound retries.
#include "orvane/messaging/receipts/receipt.hpp"

#include <gtest/gtest.h>

namespace orvane::messaging {
namespace {

TEST(BoundedCounter, ForgetsTheOldestBeyondItsCapacityAndWhatIsTooOld) {
  base::FakeTime clock;
  BoundedCounter c(2, std::chrono::hours(1));
  EXPECT_EQ(c.Increment("a", clock.Now()), 1);
  EXPECT_EQ(c.Increment("a", clock.Now()), 2);
  EXPECT_EQ(c.Increment("b", clock.Now()), 1);
  EXPECT_EQ(c.Increment("c", clock.Now()), 1);  // "a" goes
  EXPECT_EQ(c.Get("a", clock.Now()), 0);
  EXPECT_EQ(c.Size(), 2u);
  clock.Advance(std::chrono::minutes(30));
  c.Set("d", 7, clock.Now());  // "b" goes
  EXPECT_EQ(c.Get("c", clock.Now()), 1);
  clock.Advance(std::chrono::minutes(31));  // "c" is now too old; "d" is not
  EXPECT_EQ(c.Get("c", clock.Now()), 0);
  EXPECT_EQ(c.Get("d", clock.Now()), 7);
  EXPECT_EQ(c.Size(), 1u);
}

}  // namespace
}  // namespace orvane::messaging
