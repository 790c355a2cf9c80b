// Text forms that the program's messages share with the service's conventions: quoted strings
// (%q), durations ("1h30m0s") and their parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>

#include "orvane/util/base/result.hpp"

namespace orvane::base {

// Double-quoted with backslash escapes; non-printable runes as \x, \u or \U escapes and bytes of
// invalid UTF-8 as \x escapes.
std::string Quote(std::string_view s);

// "1h30m0s", "1.5s", "250ms", "0s", "-2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "300ms", "-1.5h", "2h45m", "0"; units ns, us (µs, μs), ms, s, m, h.
// Errors: time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "u" in duration "x".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Decodes the UTF-8 sequence at s[pos] (pos < s.size()): the code point and its length, or
// (-1, 1) for a byte that does not begin a valid, shortest-form sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t pos);

}  // namespace orvane::base
