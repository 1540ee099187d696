// Tests of PATH lookup and child environment resolution.
#include "base/process/command.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace base::process {
namespace {

using testing::TempDir;

TEST(ProcessFindExecutable, TakesFirstExecutableInAbsoluteEntries) {
  TempDir first;
  TempDir second;
  first.write("tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  std::filesystem::create_directory(first.path() / "dir");
  std::filesystem::permissions(first.path() / "dir", std::filesystem::perms::all);
  const auto found = second.write("tool", "#!/bin/sh\n", 0755);
  const std::string dirs = first.path().string() + ":" + second.path().string();

  EXPECT_EQ(find_executable("tool", dirs), found);
  EXPECT_EQ(find_executable("dir", dirs), std::nullopt) << "directories are not programs";
  EXPECT_EQ(find_executable("missing", dirs), std::nullopt);
  EXPECT_EQ(find_executable("", dirs), std::nullopt);
  EXPECT_EQ(find_executable(second.path().string() + "/tool", dirs), std::nullopt) << "paths are not searched";
}

TEST(ProcessFindExecutable, NeverSearchesTheCurrentDirectory) {
  TempDir dir;
  dir.write("tool", "#!/bin/sh\n", 0755);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  EXPECT_EQ(find_executable("tool", ":/nonexistent"), std::nullopt);
  EXPECT_EQ(find_executable("tool", "."), std::nullopt);
  EXPECT_EQ(find_executable("tool", "/nonexistent::"), std::nullopt);
  std::filesystem::current_path(previous);
}

TEST(ProcessEnvironment, ResolvesInheritedOverriddenAndRemovedEntries) {
  const char* parent[] = {"HOME=/home/u", "PATH=/bin", "HOME=/second", "BROKEN", "LANG=C", nullptr};

  const auto inherited = Environment().set("LANG", "fr_FR").set("NEW", "a=b").remove("HOME").resolve(parent);
  EXPECT_EQ(inherited, (std::vector<std::string>{"PATH=/bin", "LANG=fr_FR", "NEW=a=b"}));

  EXPECT_EQ(Environment::inherit().resolve(parent),
            (std::vector<std::string>{"HOME=/home/u", "PATH=/bin", "LANG=C"}));
  EXPECT_EQ(Environment::clean().set("A", "1").set("A", "2").resolve(parent), (std::vector<std::string>{"A=2"}));

  const auto env = Environment().set("PATH", "/opt/bin");
  EXPECT_EQ(env.get("PATH", parent), "/opt/bin");
  EXPECT_EQ(env.get("HOME", parent), "/home/u");
  EXPECT_EQ(Environment::clean().get("HOME", parent), std::nullopt);
  EXPECT_EQ(Environment().remove("HOME").get("HOME", parent), std::nullopt);
}

TEST(ProcessEnvironment, ReportsInvalidEntries) {
  EXPECT_EQ(Environment().set("A", "1").invalid_entry(), std::nullopt);
  EXPECT_EQ(Environment().set("A=B", "1").invalid_entry(), "invalid environment variable name `A=B`");
  EXPECT_EQ(Environment().set("", "1").invalid_entry(), "invalid environment variable name ``");
  EXPECT_EQ(Environment().set("A", std::string("x\0y", 3)).invalid_entry(),
            "environment variable A contains a NUL byte");
}

}  // namespace
}  // namespace base::process
