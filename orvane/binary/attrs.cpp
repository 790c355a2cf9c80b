#include "orvane/binary/attrs.hpp"

#include <fmt/format.h>

#include "orvane/util/base/gofmt.hpp"

namespace orvane::binary {
namespace {

// Decimal parsing with one fixed error wording: the failing conversion, the offending text quoted,
// and whether it was malformed or too large. Every number read from a stanza or an address
// (types/jid.cpp) fails with the same form, so one log line says which value was bad and why,
// and tests and log searches can match the text exactly.
base::Error SyntaxError(const char* fn, std::string_view s) {
  return base::Errorf("strconv.{}: parsing {}: invalid syntax", fn, base::Quote(s));
}
base::Error RangeError(const char* fn, std::string_view s) {
  return base::Errorf("strconv.{}: parsing {}: value out of range", fn, base::Quote(s));
}

// Digits only; sets *overflow when the value does not fit 64 bits.
bool ParseDigits(std::string_view s, uint64_t* out, bool* overflow) {
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) *overflow = true;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(digits, &v, &overflow)) return SyntaxError("ParseInt", s);
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return RangeError("ParseInt", s);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

base::Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(s, &v, &overflow)) return SyntaxError("ParseUint", s);
  if (overflow) return RangeError("ParseUint", s);
  return v;
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("ParseBool", s);
}

// A count of Unit since 1970 as a time point, saturated to the clock's range (a peer can send any
// number, and the clock's nanosecond count would overflow past the year 2262).
template <class Unit>
Time TimeFromCount(int64_t n) {
  using Fine = Time::duration;
  constexpr int64_t kPer = std::chrono::duration_cast<Fine>(Unit(1)).count();
  constexpr int64_t kMax = Fine::max().count() / kPer;
  if (n > kMax) return Time::max();
  if (n < -kMax) return Time::min();
  return Time(std::chrono::duration_cast<Fine>(Unit(n)));
}

}  // namespace

std::string ErrorList::Message() const {
  std::string out = "[";
  for (size_t i = 0; i < errors_.size(); i++) {
    if (i) out += ' ';
    out += errors_[i].Message();
  }
  return out + "]";
}

const Value* AttrUtility::Lookup(std::string_view key, bool require, const char* missing_text) {
  const Value* v = Attrs->Find(key);
  if (v == nullptr && require) {
    Errors.push_back(base::Errorf("didn't find required {}attribute '{}'", missing_text, key));
  }
  return v;
}

std::pair<std::string_view, bool> AttrUtility::TextOf(std::string_view key, bool require) {
  const Value* v = Lookup(key, require, "");
  if (v == nullptr) return {{}, false};
  if (const Text* s = v->Get<Text>()) return {s->view(), true};
  Errors.push_back(
      base::Errorf("expected attribute '{}' to be string, but was {}", key, TypeName(*v)));
  return {{}, false};
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  auto [s, ok] = TextOf(key, require);
  return {std::string(s), ok};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = Lookup(key, require, "JID ");
  if (v == nullptr) return {{}, false};
  if (const types::JID* j = v->Get<types::JID>()) return {*j, true};
  Errors.push_back(
      base::Errorf("expected attribute '{}' to be JID, but was {}", key, TypeName(*v)));
  return {{}, false};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  // Nodes built in code may carry numbers as numbers.
  if (const Value* v = Attrs->Find(key)) {
    if (const int64_t* i = v->Get<int64_t>()) return {*i, true};
  }
  auto [s, ok] = TextOf(key, require);
  if (!ok) return {0, false};
  auto parsed = ParseInt(s);
  if (!parsed.ok()) {
    Errors.push_back(base::Errorf("failed to parse int in attribute '{}': {}", key, parsed.error()));
    return {0, false};
  }
  return {*parsed, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  if (const Value* v = Attrs->Find(key)) {
    if (const uint64_t* u = v->Get<uint64_t>()) return {*u, true};
  }
  auto [s, ok] = TextOf(key, require);
  if (!ok) return {0, false};
  auto parsed = ParseUint(s);
  if (!parsed.ok()) {
    Errors.push_back(
        base::Errorf("failed to parse uint in attribute '{}': {}", key, parsed.error()));
    return {0, false};
  }
  return {*parsed, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  if (const Value* v = Attrs->Find(key)) {
    if (const bool* b = v->Get<bool>()) return {*b, true};
  }
  auto [s, ok] = TextOf(key, require);
  if (!ok) return {false, false};
  auto parsed = ParseBool(s);
  if (!parsed.ok()) {
    Errors.push_back(
        base::Errorf("failed to parse bool in attribute '{}': {}", key, parsed.error()));
    return {false, false};
  }
  return {*parsed, true};
}

std::pair<Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok || n == 0) return {Time{}, ok};
  return {TimeFromCount<std::chrono::seconds>(n), true};
}

std::pair<Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok || n == 0) return {Time{}, ok};
  return {TimeFromCount<std::chrono::milliseconds>(n), true};
}

std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

types::JID AttrUtility::OptionalJIDOrEmpty(std::string_view key) {
  return GetJID(key, false).first;
}

base::Error AttrUtility::Error() const {
  if (Errors.empty()) return nullptr;
  return base::MakeError<ErrorList>(Errors);
}

}  // namespace orvane::binary
