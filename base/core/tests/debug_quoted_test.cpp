#include "base/debug_quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "com.apple.Notes", "\"com.apple.Notes\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"NUL is \\0, not \\u{0}", std::string("com.apple\0Notes", 15), "\"com.apple\\0Notes\""},
      {"named controls", "a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {"other controls without leading zeros", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"non-ASCII kept, single quote kept", "caf\u00e9 'x'", "\"caf\u00e9 'x'\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::text::debug_quoted(c.in), c.out);
    std::string appended = "x=";
    base::text::append_debug_quoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.out);
  }
}

}  // namespace
