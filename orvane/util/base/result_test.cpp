#include "orvane/util/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvane::base {
namespace {

// A failure path that forgot to set its error, as a bug would write it.
Result<std::string> LostError() {
  Error err;
  return err;
}

Result<size_t> LengthOf() {
  ORV_TRY(std::string s, LostError());
  return s.size();
}

Error CheckLength() {
  ORV_CHECK(LengthOf().error());
  return nullptr;
}

TEST(Result, EmptyErrorStillFails) {
  const Result<int> from_default = Error();
  const Result<int> from_null = Error(nullptr);
  const Result<std::unique_ptr<int>> move_only = Error();
  for (const Error& e : {from_default.error(), from_null.error(), move_only.error()}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "failed Result without error");
    EXPECT_TRUE(Is(e, detail::FailedWithoutError()));
  }
  EXPECT_FALSE(from_default.ok());
  EXPECT_FALSE(from_null);
  EXPECT_FALSE(move_only.ok());
  EXPECT_EQ(from_default.value_or(7), 7);
}

TEST(Result, EmptyErrorFailsThroughTheEarlyReturns) {
  auto r = LengthOf();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed Result without error");
  EXPECT_EQ(CheckLength().Message(), "failed Result without error");
}

TEST(Result, RealErrorsAreKeptAsGiven) {
  const Error sentinel = NewError("gone");
  const Result<int> r = sentinel;
  EXPECT_EQ(r.error(), sentinel);
  const Result<int> ok = 3;
  EXPECT_TRUE(ok.error().IsNil());
}

}  // namespace
}  // namespace orvane::base
