#include "base/check.h"
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return base::fail("parse digit", std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Error, FailWordsStepAndCause) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = base::context(parse_digit('x'), "read config");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "read config: parse digit: not a digit: x");
}

TEST(CheckDeathTest, PanicAbortsWithMessage) {
  EXPECT_DEATH(base::check(false, "slot missing"), "fatal: slot missing");
  base::check(true, "never printed");
}

}  // namespace
