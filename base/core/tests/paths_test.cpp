#include "base/paths.h"

#include <gtest/gtest.h>

namespace {

using base::Paths;

std::optional<std::filesystem::path> no_passwd() { return std::nullopt; }
std::optional<std::filesystem::path> passwd_home() { return std::filesystem::path("/home/pw"); }

TEST(Paths, FollowsXdgRulesOverAnInjectedEnvironment) {
  const struct {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    Paths expected;
  } cases[] = {
      {"defaults under HOME", {{"HOME", "/home/u"}},
       Paths("/home/u", "/home/u/.config", "/home/u/.local/share", "/home/u/.cache")},
      {"absolute XDG values win",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/c"}},
       Paths("/home/u", "/cfg", "/data", "/c")},
      {"relative and empty XDG values are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "./c"}},
       Paths("/home/u", "/home/u/.config", "/home/u/.local/share", "/home/u/.cache")},
      {"password database when HOME is unset", {{"XDG_CACHE_HOME", "/c"}},
       Paths("/home/pw", "/home/pw/.config", "/home/pw/.local/share", "/c")},
      {"password database when HOME is empty", {{"HOME", ""}},
       Paths("/home/pw", "/home/pw/.config", "/home/pw/.local/share", "/home/pw/.cache")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = Paths::from_env(base::map_env(c.env), passwd_home);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, c.expected);
  }
}

TEST(Paths, FailsWithoutAnyHome) {
  auto paths = Paths::from_env(base::map_env({{"XDG_CONFIG_HOME", "/cfg"}}), no_passwd);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "resolve home directory: HOME is not set and the user has no password entry");
}

TEST(Paths, RootedAtPutsEverythingUnderOneDirectory) {
  const Paths paths = Paths::rooted_at("/tmp/t1");
  EXPECT_EQ(paths.home(), "/tmp/t1");
  EXPECT_EQ(paths.config_dir(), "/tmp/t1/.config");
  EXPECT_EQ(paths.data_dir(), "/tmp/t1/.local/share");
  EXPECT_EQ(paths.cache_dir(), "/tmp/t1/.cache");
}

TEST(Paths, RealEnvironmentAndPasswordDatabaseResolve) {
  // The test user exists in the password database; from_environment must succeed.
  EXPECT_TRUE(Paths::password_database_home().has_value());
  auto paths = Paths::from_environment();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_TRUE(paths->config_dir().is_absolute());
}

}  // namespace
