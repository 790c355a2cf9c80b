#include "orvane/util/base/gofmt.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace orvane::base {
namespace {

// Close to "graphic or space" for the runes that matter in error texts: controls, surrogates,
// separators and format characters are escaped, everything else is printed.
bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;                          // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;         // separators, bidi controls
  if (r >= 0x200B && r <= 0x200F) return false;         // zero-width and marks
  if (r >= 0x2060 && r <= 0x206F) return false;         // invisible operators
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;         // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;         // tags
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {int32_t((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    const int32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    const int32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [rune, len] = DecodeRune(s, i);
    if (rune < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i++;
      continue;
    }
    const auto cp = static_cast<char32_t>(rune);
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(hex[cp >> 4]);
          out.push_back(hex[cp & 15]);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) removed, as time.Duration does.
std::string FormatFrac(uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + digits;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFrac(u, 3) + "µs";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    std::string secs = FormatFrac(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + secs;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return NewError("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    // Number: digits, optional fraction.
    size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        any = true;
      }
    }
    if (!any) return invalid();
    s.remove_prefix(i);
    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    if (u == 0) return NewError("time: missing unit in duration " + Quote(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return NewError("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    total += value * mult;
    if (total > 9223372036854775807.0L) return invalid();
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace orvane::base
