#include "base/semver.h"

#include <gtest/gtest.h>

namespace {

namespace semver = base::semver;

semver::Version v(std::string_view text) {
  auto parsed = semver::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(semver::Version{});
}

TEST(Semver, ParsesAllParts) {
  const auto full = v("1.20.300-rc.1.x-y+build.005.sha-1");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 20u);
  EXPECT_EQ(full.patch, 300u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(full.build, "build.005.sha-1");
  EXPECT_EQ(full.to_string(), "1.20.300-rc.1.x-y+build.005.sha-1");
  EXPECT_EQ(v("0.0.0+b").to_string(), "0.0.0+b");
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(Semver, RejectsInvalidVersions) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "expected MAJOR.MINOR.PATCH"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"v1.2.3", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "unexpected character after the version numbers"},
      {"01.2.3", "leading zero or overflow in a version number"},
      {"18446744073709551616.0.0", "leading zero or overflow in a version number"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-01", "leading zero in a numeric pre-release identifier"},
      {"1.2.3-a_b", "invalid character in pre-release"},
      {"1.2.3+", "empty build metadata identifier"},
      {"1.2.3+a+b", "invalid character in build metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = semver::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), std::string("invalid version: ") + c.error);
  }
}

// The precedence examples of SemVer 2.0.0 section 11, each lower than the next.
TEST(Semver, OrdersByPrecedence) {
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_EQ(semver::precedence(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less);
    EXPECT_EQ(semver::precedence(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
  }
  EXPECT_EQ(semver::precedence(v("1.0.0-2"), v("1.0.0-10")), std::strong_ordering::less);
  EXPECT_EQ(semver::precedence(v("1.0.0-99999999999999999999"), v("1.0.0-a")), std::strong_ordering::less);
  // Build metadata has no precedence, but keeps == and <=> consistent.
  EXPECT_EQ(semver::precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+x"), v("1.0.0-rc.1+x"));
}

TEST(Semver, LenientParseReadsToolVersionLines) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"claude 2.1.3 (Claude Code)", "2.1.3"},
      {"v1.2", "1.2.0"},
      {"V7", "7.0.0"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"python3 3.11.2", "3.11.2"},
      {"tmux 3.3a", "3.3.0"},
      {"git version 2.39.2.windows.1", "2.39.2"},
      {"tool 2.0.0-beta.1, built today", "2.0.0-beta.1"},
      {"tool 2.0.0-beta.01", "2.0.0"},
      {"tool 1.2.3+abc.5 extra", "1.2.3+abc.5"},
      {"node v20.011.1", "20.11.1"},
      {"1.2.", "1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = semver::parse_lenient(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->to_string(), c.expected);
  }
  for (const char* text : {"", "no digits here", "version-2", "v"}) {
    SCOPED_TRACE(text);
    auto parsed = semver::parse_lenient(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "invalid version: no version number in the text");
  }
}

}  // namespace
