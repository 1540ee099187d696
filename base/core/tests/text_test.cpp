#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace base::text;

// Every White_Space code point, UTF-8 encoded.
const std::vector<std::string> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// Characters that look like or sit next to spaces but are not White_Space.
const std::vector<std::string> kLookalikes = {"\u200B", "\uFEFF", "\u180E", "\u2060", "\u200C", "\u00AD", "\x1F"};

TEST(Text, TrimRemovesEveryWhiteSpaceKindAtBothEnds) {
  for (const auto& ws : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(ws));
    const std::string s = ws + ws + "a" + ws + "b" + ws;
    EXPECT_EQ(trim(s), "a" + ws + "b");
    EXPECT_EQ(trim_start(s), "a" + ws + "b" + ws);
    EXPECT_EQ(trim_end(s), ws + ws + "a" + ws + "b");
    EXPECT_TRUE(is_blank(ws + ws));
  }
}

TEST(Text, TrimKeepsLookalikesAndInvalidBytes) {
  for (const auto& c : kLookalikes) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(trim(" " + c + " "), c);
    EXPECT_FALSE(is_blank(c));
  }
  // A lone lead byte of U+00A0, and U+2000 cut short, are not White_Space.
  EXPECT_EQ(trim(" \xC2"), "\xC2");
  EXPECT_EQ(trim("\xE2\x80 "), "\xE2\x80");
  EXPECT_EQ(trim("\x80\x80 x"), "\x80\x80 x");
  EXPECT_TRUE(is_blank(""));
}

TEST(Text, SplitsAtWhiteSpaceRuns) {
  EXPECT_EQ(split_white_space("  a \u3000\tb\u00A0c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("one"), (std::vector<std::string_view>{"one"}));
  EXPECT_TRUE(split_white_space(" \u2028 ").empty());
  EXPECT_EQ(split_white_space("x\u200By z"), (std::vector<std::string_view>{"x\u200By", "z"}));
}

TEST(Text, CountsAndTruncatesByScalars) {
  const std::string s = "a\u00E9\u4E2D\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(scalar_count(s), 5u);
  EXPECT_EQ(scalar_count(std::string(100, 'x') + s), 105u);  // crosses the 8-byte fast path
  EXPECT_EQ(truncate_scalars(s, 0), "");
  EXPECT_EQ(truncate_scalars(s, 3), "a\u00E9\u4E2D");
  EXPECT_EQ(truncate_scalars(s, 4), "a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(truncate_scalars(s, 9), s);
}

TEST(Text, TruncatesBytesAtCharacterBoundaries) {
  const std::string s = "a\u00E9\u4E2D\U0001F600";  // boundaries at 0, 1, 3, 6, 10
  const struct {
    std::size_t max;
    std::size_t expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {50, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(truncate_bytes(s, c.max), s.substr(0, c.expected));
  }
}

// The classic malformed sequences, with one U+FFFD per maximal invalid subpart.
TEST(Text, LossyConversionReplacesMaximalSubparts) {
  const std::string r = "\uFFFD";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid mix", "a\u00E9\u4E2D\U0001F600", "a\u00E9\u4E2D\U0001F600"},
      {"unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"lone continuation", "\x80", r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four byte", "\xF0\x80\x80\xAF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 lead", "\xF5\x80", r + r},
      {"FE FF", "\xFE\xFF", r + r},
      {"truncated three byte", "\xE2\x82", r},
      {"truncated four byte then ascii", "\xF0\x9F\x98x", r + "x"},
      {"lead then lead", "\xC3\xC3\xA9", r + "\u00E9"},
      {"max scalar", "\xF4\x8F\xBF\xBF", "\U0010FFFF"},
      {"ascii after long run", std::string(17, 'z') + "\xFF", std::string(17, 'z') + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.in)));
  }
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(to_ascii_lower("HeLLo \u00C9"), "hello \u00C9");
  EXPECT_EQ(to_ascii_upper("hello \u00E9"), "HELLO \u00E9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("\u00E9", "\u00C9"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer abc", "bearer "));
  EXPECT_FALSE(starts_with_ignore_ascii_case("Be", "bearer"));
}

}  // namespace
