#include "base/time.h"

#include <gtest/gtest.h>

namespace {

using namespace base::time;
using namespace std::chrono;

Timestamp at(sys_days day, nanoseconds in_day) { return Timestamp(day.time_since_epoch() + in_day); }

TEST(Rfc3339, FormatsEachSecondsFormat) {
  const Timestamp t = at(2024y / March / 9, 14h + 5min + 7s + 250ms + 40us);
  const struct {
    SecondsFormat format;
    const char* expected;
  } cases[] = {
      {SecondsFormat::secs, "2024-03-09T14:05:07Z"},
      {SecondsFormat::millis, "2024-03-09T14:05:07.250Z"},
      {SecondsFormat::micros, "2024-03-09T14:05:07.250040Z"},
      {SecondsFormat::nanos, "2024-03-09T14:05:07.250040000Z"},
      {SecondsFormat::auto_si, "2024-03-09T14:05:07.250040Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(t, c.format), c.expected);
  EXPECT_EQ(format_rfc3339(t, SecondsFormat::secs, UtcMark::offset), "2024-03-09T14:05:07+00:00");
  EXPECT_EQ(format_rfc3339(at(2024y / March / 9, 1s)), "2024-03-09T00:00:01Z");
  EXPECT_EQ(format_rfc3339(at(2024y / March / 9, 1s + 5ms)), "2024-03-09T00:00:01.005Z");
  EXPECT_EQ(format_rfc3339(at(2024y / March / 9, 1ns)), "2024-03-09T00:00:00.000000001Z");
}

TEST(Rfc3339, FormatsFixedOffsetsAcrossDayBoundaries) {
  const Timestamp t = at(2024y / January / 1, 1h + 30min);
  EXPECT_EQ(format_rfc3339(t, minutes(-150), SecondsFormat::secs), "2023-12-31T23:00:00-02:30");
  EXPECT_EQ(format_rfc3339(t, hours(23), SecondsFormat::secs), "2024-01-02T00:30:00+23:00");
  EXPECT_EQ(format_rfc3339(t, minutes(0), SecondsFormat::secs), "2024-01-01T01:30:00+00:00");
  // Before 1970 the date and the fraction both floor.
  EXPECT_EQ(format_rfc3339(Timestamp(-1ms), SecondsFormat::millis), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesAndRoundTrips) {
  const struct {
    const char* text;
    Timestamp instant;
    int offset_minutes;
  } cases[] = {
      {"2024-03-09T14:05:07Z", at(2024y / March / 9, 14h + 5min + 7s), 0},
      {"2024-03-09t14:05:07.5z", at(2024y / March / 9, 14h + 5min + 7s + 500ms), 0},
      {"2024-03-09 14:05:07.123456789+02:00", at(2024y / March / 9, 12h + 5min + 7s + 123456789ns), 120},
      {"2024-03-09T14:05:07.1234567891234-00:30", at(2024y / March / 9, 14h + 35min + 7s + 123456789ns), -30},
      {"2024-02-29T00:00:00+23:59", at(2024y / February / 28, 1min), 23 * 60 + 59},
      {"1969-12-31T23:59:59.999Z", Timestamp(-1ms), 0},
      {"2016-12-31T23:59:60Z", at(2017y / January / 1, 0s), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->instant, c.instant);
    EXPECT_EQ(parsed->offset, minutes(c.offset_minutes));
    auto again = parse_rfc3339(format_rfc3339(parsed->instant, parsed->offset, SecondsFormat::nanos));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "expected a date as YYYY-MM-DD"},
      {"2024-3-09T14:05:07Z", "expected a date as YYYY-MM-DD"},
      {"2024-03-09X14:05:07Z", "expected 'T' between date and time"},
      {"2024-03-09", "expected 'T' between date and time"},
      {"2024-03-09T14:05Z", "expected a time as hh:mm:ss"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-03-09T24:00:00Z", "hour out of range"},
      {"2024-03-09T23:60:00Z", "minute out of range"},
      {"2024-03-09T23:59:61Z", "second out of range"},
      {"2024-03-09T14:05:07.Z", "expected digits after '.'"},
      {"2024-03-09T14:05:07", "missing offset ('Z' or +hh:mm)"},
      {"2024-03-09T14:05:07 Z", "missing offset ('Z' or +hh:mm)"},
      {"2024-03-09T14:05:07+0200", "expected offset as +hh:mm or -hh:mm"},
      {"2024-03-09T14:05:07+24:00", "offset out of range"},
      {"2024-03-09T14:05:07Zjunk", "unexpected text after the offset"},
      {"9999-12-31T23:59:59Z", "year outside the supported range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), std::string("invalid rfc 3339 timestamp: ") + c.error);
  }
}

TEST(Rfc3339, UnixMillisFloorTowardNegativeInfinity) {
  EXPECT_EQ(to_unix_millis(Timestamp(1'700'000'000'123'999'999ns)), 1'700'000'000'123);
  EXPECT_EQ(to_unix_millis(Timestamp(-1ns)), -1);
  EXPECT_EQ(from_unix_millis(1'700'000'000'123), Timestamp(1'700'000'000'123ms));
  EXPECT_EQ(format_rfc3339(from_unix_millis(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
