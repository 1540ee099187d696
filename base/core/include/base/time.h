// RFC 3339 timestamps in and out over std::chrono::system_clock, and Unix
// millisecond helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::time {

// Nanosecond resolution; covers the years 1678 to 2261.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// How many digits of second fractions to write. `auto_si` writes none, 3, 6 or 9
// digits: the fewest that keep the value exact.
enum class SecondsFormat { secs, millis, micros, nanos, auto_si };

// How UTC is marked: "Z" or "+00:00".
enum class UtcMark { z, offset };

// "2024-03-09T14:05:07.250Z". Fractions are truncated, never rounded.
[[nodiscard]] std::string format_rfc3339(Timestamp t, SecondsFormat format = SecondsFormat::auto_si,
                                         UtcMark utc = UtcMark::z);

// The local time at a fixed `offset` east of UTC ("2024-03-09T16:05:07+02:00"); a zero
// offset is written "+00:00". The offset is truncated to whole minutes and must be
// within (-24 h, +24 h), else the call aborts (a programming error).
[[nodiscard]] std::string format_rfc3339(Timestamp t, std::chrono::minutes offset,
                                         SecondsFormat format = SecondsFormat::auto_si);

// A parsed timestamp: the instant and the offset it was written with.
struct ParsedTimestamp {
  Timestamp instant;
  std::chrono::minutes offset{0};
  friend bool operator==(const ParsedTimestamp&, const ParsedTimestamp&) = default;
};

// Parses "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|+hh:mm|-hh:mm)". Fractions may have
// any number of digits (beyond nanoseconds they are truncated); a leap second ":60" is
// folded into the first second of the next minute, as POSIX time does. Errors read
// "invalid rfc 3339 timestamp: <reason>".
[[nodiscard]] Result<ParsedTimestamp> parse_rfc3339(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z, rounded toward negative infinity.
// `from_unix_millis` expects a value inside the Timestamp range (about +-292 years).
[[nodiscard]] std::int64_t to_unix_millis(Timestamp t) noexcept;
[[nodiscard]] Timestamp from_unix_millis(std::int64_t millis) noexcept;

}  // namespace base::time
