// Time stamps as the host sees them: RFC 3339 at whole seconds in the process's local time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::internal::localtime {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant in the local time zone at whole seconds: "2024-05-01T11:30:00+02:00", or with the
// suffix Z when the local offset at that instant is zero. A fraction of a second is dropped.
std::string Format(Time t);

// The instant in UTC at whole seconds with the suffix Z, the form the archive stores.
std::string FormatUTC(Time t);
// The same for an instant given in seconds, whose range reaches past what Time can hold.
std::string FormatUTC(std::chrono::sys_seconds t);

// Parses an RFC 3339 time stamp ("2024-05-01T09:30:00Z", "2024-01-01T00:00:00.25+02:00").
// Fractions of a second are kept; nullopt for anything else, including impossible dates and
// instants that Time cannot hold (before 1677 or after 2262).
std::optional<Time> ParseRFC3339(std::string_view s);
// The same at whole seconds (a fraction is dropped), for any year the text can name.
std::optional<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view s);

// Format of the parsed text; an empty or unparsable text comes back unchanged.
std::string Reformat(std::string_view text);

}  // namespace dovrel::internal::localtime
