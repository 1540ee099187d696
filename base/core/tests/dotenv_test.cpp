#include "base/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace dotenv = base::dotenv;
using Entries = std::vector<dotenv::Entry>;

TEST(Dotenv, ParsesLinesQuotesEscapesAndComments) {
  const struct {
    const char* name;
    const char* text;
    Entries expected;
  } cases[] = {
      {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"blank lines and comments", "\n# comment\n  # indented\nA=1\n\n", {{"A", "1"}}},
      {"crlf", "A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
      {"export and spacing", "export A = 1\n\texport\tB\t=\t2  ", {{"A", "1"}, {"B", "2"}}},
      {"key named export", "export=1", {{"export", "1"}}},
      {"key characters", "_a.b_9=x", {{"_a.b_9", "x"}}},
      {"empty values", "A=\nB=''\nC=\"\"", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"unquoted keeps inner spaces", "A=  hello   world  ", {{"A", "hello   world"}}},
      {"inline comment after whitespace", "A=abc # note\nB=abc#not\nC= # only", {{"A", "abc"}, {"B", "abc#not"}, {"C", ""}}},
      {"single quotes are literal", "A='a\\nb $X ${X} \"q\" # no'", {{"A", "a\\nb $X ${X} \"q\" # no"}}},
      {"double quote escapes", R"(A="a\nb\tc\\d\"e\'f\$g\rh\qi")", {{"A", "a\nb\tc\\d\"e'f$g\rh\\qi"}}},
      {"comment after quotes", "A=\"x y\" # c\nB='z'   ", {{"A", "x y"}, {"B", "z"}}},
      {"multi-line quoted", "A=\"one\ntwo\"\nB='three\r\nfour'\nC=5", {{"A", "one\ntwo"}, {"B", "three\nfour"}, {"C", "5"}}},
      {"substitution from env first, then file, else empty",
       "HOME=/file\nA=${HOME}/x\nB=$B_SRC-$NOPE.\nB_SRC=late\nC=\"$A|${A}|\\$A\"\nD=\\$A\nE=$ {A} ${A\nF='$A'",
       {{"HOME", "/file"},
        {"A", "/env/x"},
        {"B", "-."},
        {"B_SRC", "late"},
        {"C", "/env/x|/env/x|$A"},
        {"D", "$A"},
        {"E", "$ {A} ${A"},
        {"F", "$A"}}},
      {"repeated key kept twice", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
  };
  const auto env = base::map_env({{"HOME", "/env"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = dotenv::parse(c.text, env);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(*entries, c.expected);
  }
}

TEST(Dotenv, ReportsTheLineOfAnErrorWithoutItsText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"A=1\n1A=secret", "line 2: invalid key"},
      {"A=1\n\nB secret", "line 3: expected '=' after the key"},
      {"-A=1", "line 1: invalid key"},
      {"A-B=1", "line 1: expected '=' after the key"},
      {"A=1\nB=\"open\nstill open", "line 2: unterminated double quote"},
      {"A='open", "line 1: unterminated single quote"},
      {"A=\"x\"y", "line 1: unexpected text after the closing quote"},
      {"A=\"x\ny\"\nB='z' w", "line 3: unexpected text after the closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = dotenv::parse(c.text, base::map_env({}));
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), std::string("invalid .env file: ") + c.error);
  }
}

TEST(Dotenv, BoundsTheTextSubstitutionsAddUp) {
  // Each line doubles the one above it: 40 lines would stand for 16 TiB.
  std::string text = "A0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i < 40; ++i) {
    text += "A" + std::to_string(i) + "=${A" + std::to_string(i - 1) + "}$A" + std::to_string(i - 1) + "\n";
  }
  auto refused = dotenv::parse(text, base::map_env({}));
  ASSERT_FALSE(refused);
  // Lines 2 to 18 substitute 16 * (2^18 - 2) bytes in all, line 19 crosses 4 MiB.
  EXPECT_EQ(refused.error(), "invalid .env file: line 19: substitutions expand to more than 4194304 bytes");

  const std::size_t below = text.find("A18=");
  auto kept = dotenv::parse(std::string_view(text).substr(0, below), base::map_env({}));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 18u);
  EXPECT_EQ(kept->back().value, std::string(std::size_t{16} << 17, 'x'));
}

// load() sets variables in the process environment; each test case runs in its own
// process, and the names used here are read by no other test.
class DotenvFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("murmex-dotenv-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path root_;
};

TEST_F(DotenvFiles, LoadSetsOnlyVariablesNotAlreadySet) {
  const std::string path_before = std::getenv("PATH");
  ASSERT_EQ(std::getenv("MURMEX_DOTENV_TEST_NEW"), nullptr);
  write(root_ / ".env", "PATH=/from-file\nMURMEX_DOTENV_TEST_NEW=first\nMURMEX_DOTENV_TEST_NEW=second\n");
  ASSERT_TRUE(dotenv::load(root_ / ".env"));
  EXPECT_EQ(std::getenv("PATH"), path_before);
  EXPECT_STREQ(std::getenv("MURMEX_DOTENV_TEST_NEW"), "first");

  write(root_ / "bad.env", "OK=1\nBROKEN\n");
  auto bad = dotenv::load(root_ / "bad.env");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "load .env " + (root_ / "bad.env").string() + ": invalid .env file: line 2: expected '=' after the key");
  EXPECT_FALSE(dotenv::load(root_ / "missing.env"));
}

TEST_F(DotenvFiles, FindsTheNearestFileInParents) {
  EXPECT_EQ(dotenv::find(root_ / "a" / "b", "murmex-test.env"), std::nullopt);
  write(root_ / "murmex-test.env", "X=1");
  EXPECT_EQ(dotenv::find(root_ / "a" / "b", "murmex-test.env"), root_ / "murmex-test.env");
  write(root_ / "a" / "murmex-test.env", "X=2");
  EXPECT_EQ(dotenv::find(root_ / "a" / "b", "murmex-test.env"), root_ / "a" / "murmex-test.env");
  std::filesystem::create_directory(root_ / "a" / "b" / "murmex-test.env");  // a directory is not a file
  EXPECT_EQ(dotenv::find(root_ / "a" / "b", "murmex-test.env"), root_ / "a" / "murmex-test.env");
}

}  // namespace
