// RFC 3339 formatting and parsing with the C++20 calendar types; no locale, no tz
// database and no allocation beyond the returned string.
#include "base/time.h"

#include <limits>

#include "base/check.h"

namespace base::time {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

int fraction_digits(SecondsFormat format, std::int64_t nanos) {
  switch (format) {
    case SecondsFormat::secs: return 0;
    case SecondsFormat::millis: return 3;
    case SecondsFormat::micros: return 6;
    case SecondsFormat::nanos: return 9;
    case SecondsFormat::auto_si:
      if (nanos == 0) return 0;
      if (nanos % 1'000'000 == 0) return 3;
      if (nanos % 1'000 == 0) return 6;
      return 9;
  }
  return 9;
}

// Writes the local date and time of `local` (already shifted by the offset).
void append_local(std::string& out, Timestamp local, SecondsFormat format) {
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = local - day;
  const auto secs = std::chrono::floor<seconds>(in_day);
  const std::int64_t nanos = (in_day - secs).count();
  const std::int64_t s = secs.count();
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, s / 3600, 2);
  out.push_back(':');
  append_digits(out, s / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, s % 60, 2);
  const int digits = fraction_digits(format, nanos);
  if (digits > 0) {
    std::int64_t scaled = nanos;
    for (int i = digits; i < 9; ++i) scaled /= 10;
    out.push_back('.');
    append_digits(out, scaled, digits);
  }
}

std::unexpected<std::string> invalid(std::string_view reason) {
  return fail("invalid rfc 3339 timestamp", reason);
}

// Reads exactly `width` ASCII digits at text[pos].
bool read_digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(Timestamp t, SecondsFormat format, UtcMark utc) {
  std::string out;
  out.reserve(36);
  append_local(out, t, format);
  out.append(utc == UtcMark::z ? "Z" : "+00:00");
  return out;
}

std::string format_rfc3339(Timestamp t, std::chrono::minutes offset, SecondsFormat format) {
  check(offset > std::chrono::hours(-24) && offset < std::chrono::hours(24),
        "rfc 3339 offset must be within 24 hours");
  std::string out;
  out.reserve(36);
  append_local(out, t + offset, format);
  const auto magnitude = offset.count() < 0 ? -offset.count() : offset.count();
  out.push_back(offset.count() < 0 ? '-' : '+');
  append_digits(out, magnitude / 60, 2);
  out.push_back(':');
  append_digits(out, magnitude % 60, 2);
  return out;
}

Result<ParsedTimestamp> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!read_digits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
      !read_digits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
      !read_digits(text, 8, 2, day)) {
    return invalid("expected a date as YYYY-MM-DD");
  }
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return invalid("expected 'T' between date and time");
  }
  if (!read_digits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
      !read_digits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return invalid("expected a time as hh:mm:ss");
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (month < 1 || month > 12) return invalid("month out of range");
  if (!ymd.ok()) return invalid("day out of range");
  if (hour > 23) return invalid("hour out of range");
  if (minute > 59) return invalid("minute out of range");
  if (second > 60) return invalid("second out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return invalid("expected digits after '.'");
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }

  std::chrono::minutes offset{0};
  if (pos >= text.size()) return invalid("missing offset ('Z' or +hh:mm)");
  const char mark = text[pos];
  if (mark == 'Z' || mark == 'z') {
    ++pos;
  } else if (mark == '+' || mark == '-') {
    int oh, om;
    if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, om)) {
      return invalid("expected offset as +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return invalid("offset out of range");
    offset = std::chrono::minutes(oh * 60 + om);
    if (mark == '-') offset = -offset;
    pos += 6;
  } else {
    return invalid("missing offset ('Z' or +hh:mm)");
  }
  if (pos != text.size()) return invalid("unexpected text after the offset");

  // Whole seconds first, so that years outside the nanosecond range are caught
  // before they overflow.
  const std::int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs =
      day_count * 86400 + hour * 3600 + minute * 60 + second - offset.count() * 60;
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return invalid("year outside the supported range");
  return ParsedTimestamp{Timestamp(nanoseconds(secs * 1'000'000'000 + nanos)), offset};
}

std::int64_t to_unix_millis(Timestamp t) noexcept {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Timestamp from_unix_millis(std::int64_t millis) noexcept {
  return Timestamp(std::chrono::milliseconds(millis));
}

}  // namespace base::time
