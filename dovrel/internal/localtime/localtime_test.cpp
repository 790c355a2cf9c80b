#include "dovrel/internal/localtime/localtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dovrel::internal::localtime {
namespace {

// Switches the process's zone for one test and restores the one the test run was given.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LocalTime, ReformatInZones) {
  struct Case {
    const char* zone;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024-05-01T09:30:00Z", "2024-05-01T11:30:00+02:00"},
      {"Europe/Berlin", "2024-01-01T00:00:00Z", "2024-01-01T01:00:00+01:00"},
      {"UTC", "2024-05-01T09:30:00+02:00", "2024-05-01T07:30:00Z"},
      // Zero offset prints Z even when the zone is not UTC.
      {"Europe/London", "2024-01-10T12:00:00Z", "2024-01-10T12:00:00Z"},
      {"America/Sao_Paulo", "2024-05-01T02:00:00Z", "2024-04-30T23:00:00-03:00"},
      // Daylight saving time of earlier years is honoured.
      {"America/Sao_Paulo", "2018-01-15T12:00:00Z", "2018-01-15T10:00:00-02:00"},
      {"Asia/Kolkata", "2024-05-01T00:00:00Z", "2024-05-01T05:30:00+05:30"},
      // Fractions are dropped, not rounded.
      {"UTC", "2024-05-01T09:30:00.999999999Z", "2024-05-01T09:30:00Z"},
      {"UTC", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(Reformat(c.in), c.want) << c.zone << " " << c.in;
  }
}

TEST(LocalTime, UnparsableTextComesBackUnchanged) {
  const char* cases[] = {
      "",
      "yesterday",
      "2024-05-01 09:30:00Z",        // blank instead of T
      "2024-05-01T09:30:00",         // no zone
      "2024-05-01T09:30Z",           // no seconds
      "2024-02-30T00:00:00Z",        // no such day
      "2023-02-29T00:00:00Z",        // not a leap year
      "2024-05-01T24:00:00Z",        // hour out of range
      "2024-05-01T09:30:60Z",        // second out of range
      "2024-05-01T09:30:00.Z",       // dot without digits
      "2024-05-01T09:30:00+0200",    // offset without colon
      "2024-05-01T09:30:00+24:00",   // offset out of range
      "2024-05-01T09:30:00Zjunk",    // trailing text
      "2024-05-01t09:30:00z",        // lower-case letters
  };
  for (const char* in : cases) EXPECT_EQ(Reformat(in), in) << in;
}

TEST(LocalTime, ParseKeepsFractionAndOffset) {
  auto t = ParseRFC3339("2024-01-01T00:00:00.25+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatUTC(*t), "2023-12-31T22:00:00Z");
  EXPECT_EQ((t->time_since_epoch() % std::chrono::seconds(1)).count(), 250000000);
  ASSERT_TRUE(ParseRFC3339("2024-02-29T23:59:59-00:30").has_value());
  EXPECT_EQ(FormatUTC(*ParseRFC3339("2024-02-29T23:59:59-00:30")), "2024-03-01T00:29:59Z");
}

TEST(LocalTime, YearsBeyondTheNanosecondClock) {
  // Whole seconds reach every year the text can name; Time does not, and says so.
  for (const auto& [in, utc] : {std::pair{"5057-05-01T00:00:00+02:00", "5057-04-30T22:00:00Z"},
                                std::pair{"0001-01-01T00:00:00.5Z", "0001-01-01T00:00:00Z"},
                                std::pair{"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"}}) {
    auto secs = ParseRFC3339Seconds(in);
    ASSERT_TRUE(secs.has_value()) << in;
    EXPECT_EQ(FormatUTC(*secs), utc);
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
    EXPECT_EQ(Reformat(in), in);
  }
  EXPECT_TRUE(ParseRFC3339("2262-04-11T23:47:15.999Z").has_value());
  EXPECT_TRUE(ParseRFC3339("1677-09-21T00:12:44Z").has_value());
  EXPECT_FALSE(ParseRFC3339("1677-09-21T00:12:43Z").has_value());
  EXPECT_FALSE(ParseRFC3339Seconds("2024-05-01").has_value());
}

}  // namespace
}  // namespace dovrel::internal::localtime
