#include "orvane/util/base/error.hpp"

#include <gtest/gtest.h>

#include "orvane/util/base/result.hpp"

namespace orvane::base {
namespace {

const Error ErrSentinel = NewError("sentinel");
const Error ErrOther = NewError("sentinel");  // same text, different value

struct CodeError : ErrorValue {
  CodeError(int c, std::string t) : code(c), text(std::move(t)) {}
  int code;
  std::string text;
  std::string Message() const override { return fmt::format("code {}: {}", code, text); }
  bool Is(const ErrorValue& target) const override {
    auto* t = dynamic_cast<const CodeError*>(&target);
    return t && t->code == code;
  }
};

TEST(Error, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_TRUE(Is(nil, Error()));
  EXPECT_FALSE(Is(ErrSentinel, Error()));
  EXPECT_EQ(ErrSentinel.Message(), "sentinel");
}

TEST(Error, WrapKeepsIdentityThroughChain) {
  Error inner = Errorf("failed to read: {}", ErrSentinel);
  Error outer = Wrap(inner, "noise handshake failed");
  EXPECT_EQ(outer.Message(), "noise handshake failed: failed to read: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrOther)) << "sentinels match by identity, not text";
}

TEST(Error, JoinsSeveralCauses) {
  Error joined = Errorf("{}: {}", ErrSentinel, ErrOther);
  EXPECT_EQ(joined.Message(), "sentinel: sentinel");
  EXPECT_TRUE(Is(joined, ErrSentinel));
  EXPECT_TRUE(Is(joined, ErrOther));
}

TEST(Error, TypesFoundWithAsAndCustomIs) {
  Error err = Wrap(MakeError<CodeError>(404, "item-not-found"), "failed to get");
  const CodeError* ce = As<CodeError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 404);
  EXPECT_EQ(As<CodeError>(ErrSentinel), nullptr);
  EXPECT_TRUE(Is(err, MakeError<CodeError>(404, "other text")));
  EXPECT_FALSE(Is(err, MakeError<CodeError>(500, "item-not-found")));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  ORV_TRY_WRAP(int h, Half(v), "first half");
  ORV_TRY(int q, Half(h));
  return q;
}

Error CheckQuarter(int v) {
  ORV_CHECK_WRAP(Quarter(v).error(), "quarter");
  return nullptr;
}

TEST(Result, EarlyReturnMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error().Message(), "first half: odd value 3");
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_FALSE(CheckQuarter(8));
  EXPECT_EQ(CheckQuarter(6).Message(), "quarter: odd value 3");
  EXPECT_EQ(Quarter(6).value_or(-1), -1);
}

}  // namespace
}  // namespace orvane::base
