#include "orvane/util/base/gofmt.hpp"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"send", R"("send")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},          {1500ns, "1.5µs"},
      {250ms, "250ms"},    {1500ms, "1.5s"},      {90min, "1h30m0s"},
      {-2h, "-2h0m0s"},    {75s, "1m15s"},        {20s, "20s"},
      {nanoseconds(3723004005006), "1h2m3.004005006s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"1h30m", 90min}, {"90m", 90min},   {"-2h", -2h},
      {"1.5s", 1500ms},  {"+5s", 5s},      {"300ms", 300ms}, {"2h45m10.5s", 2h + 45min + 10500ms},
      {"1us", 1us},      {"1µs", 1us},     {".5m", 30s},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ParseDuration("").error().Message(), R"(time: invalid duration "")");
  EXPECT_EQ(ParseDuration("2").error().Message(), R"(time: missing unit in duration "2")");
  EXPECT_EQ(ParseDuration("2d").error().Message(), R"(time: unknown unit "d" in duration "2d")");
  EXPECT_EQ(ParseDuration("h").error().Message(), R"(time: invalid duration "h")");
  EXPECT_EQ(ParseDuration("-").error().Message(), R"(time: invalid duration "-")");
}

}  // namespace
}  // namespace orvane::base
