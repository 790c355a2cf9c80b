#include "dovrel/internal/localtime/localtime.hpp"

#include <fmt/format.h>

#include <ctime>

namespace dovrel::internal::localtime {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

std::string FormatWithOffset(std::chrono::sys_seconds t, long offset_seconds) {
  const auto secs = t + seconds(offset_seconds);
  const auto days = floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(secs - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  // Offsets with seconds (old local mean times) lose them, as RFC 3339 has no place for them.
  const long minutes = offset_seconds / 60;
  if (minutes == 0) {
    out += 'Z';
  } else {
    const long m = minutes < 0 ? -minutes : minutes;
    out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

// Reads exactly n digits at s[pos...]; -1 when they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string Format(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(floor<seconds>(t).time_since_epoch()));
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return FormatUTC(t);
  return FormatWithOffset(floor<seconds>(t), tm.tm_gmtoff);
}

std::string FormatUTC(Time t) { return FormatWithOffset(floor<seconds>(t), 0); }

std::string FormatUTC(std::chrono::sys_seconds t) { return FormatWithOffset(t, 0); }

namespace {

struct Parsed {
  std::chrono::sys_seconds secs;
  std::chrono::nanoseconds frac;
};

std::optional<Parsed> Parse(std::string_view s) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    const size_t start = pos;
    int64_t ns = 0;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     seconds(second);
  return Parsed{local - seconds(offset), frac};
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  const auto p = Parse(s);
  if (!p) return std::nullopt;
  // In seconds, where every year fits: nanoseconds since 1970 overflow 292 years away.
  constexpr auto kMin = std::chrono::ceil<seconds>(Time::min()).time_since_epoch();
  constexpr auto kMax = floor<seconds>(Time::max()).time_since_epoch() - seconds(1);
  const auto since = p->secs.time_since_epoch();
  if (since < kMin || since > kMax) return std::nullopt;
  return Time(p->secs) + p->frac;
}

std::optional<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view s) {
  const auto p = Parse(s);
  if (!p) return std::nullopt;
  return p->secs;
}

std::string Reformat(std::string_view text) {
  if (auto t = ParseRFC3339(text)) return Format(*t);
  return std::string(text);
}

}  // namespace dovrel::internal::localtime
