// The token file (modes, atomic replacement, reading, removal), the run's token of an
// application, and the parsing and comparison of presented tokens.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../tests/app_fixture.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/run.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::local_api {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

class AccessTokenFile : public ::testing::Test {
 protected:
  app_lib::testing::TempHome home;
  fs::path dir = home.dir / "config" / "com.murmex.app";
};

TEST_F(AccessTokenFile, WrittenPrivateAndReplacedWholeAtEachWrite) {
  auto first = write_access_token_file(dir);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->file, dir / "local-api.token");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(first->file), 0600u);
  EXPECT_EQ(first->value.size(), 64u);
  EXPECT_EQ(first->value.find_first_not_of("0123456789abcdef"), std::string::npos) << first->value;
  auto read = read_access_token_file(dir);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, first->value);
  const ino_t before = inode_of(first->file);

  auto second = write_access_token_file(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->value, first->value);
  EXPECT_NE(inode_of(second->file), before);  // a new file renamed over the old one
  EXPECT_EQ(mode_of(second->file), 0600u);
  EXPECT_EQ(read_access_token_file(dir).value_or(""), second->value);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"local-api.token"});  // no temporary left behind

  // The first run's removal leaves the file the second run wrote; the second's removes it.
  remove_access_token_file(*first);
  EXPECT_TRUE(fs::exists(second->file));
  remove_access_token_file(*second);
  EXPECT_FALSE(fs::exists(second->file));
  remove_access_token_file(*second);  // already gone: nothing to do
}

TEST_F(AccessTokenFile, AWiderDirectoryOfOursIsNarrowed) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(write_access_token_file(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AccessTokenFile, ADirectoryOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another account";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto written = write_access_token_file(dir);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "prepare local API token directory " + dir.string() + ": owned by another account");
  EXPECT_FALSE(fs::exists(dir / "local-api.token"));
}

TEST_F(AccessTokenFile, ReadingWhatIsNotATokenFails) {
  const fs::path file = dir / "local-api.token";
  auto missing = read_access_token_file(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read local API token " + file.string() + ": No such file or directory");
  fs::create_directories(dir);
  for (std::string text : {std::string(""), std::string(63, 'a'), std::string(64, 'g'), std::string(64, 'A'),
                           std::string(64, 'a') + " ", std::string(65, 'a')}) {
    std::ofstream(file, std::ios::trunc) << text;
    auto read = read_access_token_file(dir);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "read local API token " + file.string() + ": not a token");
  }
  std::ofstream(file, std::ios::trunc) << std::string(64, 'b') << "\n";  // a line end from an editor
  EXPECT_EQ(read_access_token_file(dir).value_or(""), std::string(64, 'b'));
}

TEST(AccessTokenCheck, PresentedTokensAndTheirPlaces) {
  const std::string token(64, 'c');
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches(token, std::string(63, 'c')));
  EXPECT_FALSE(token_matches(token, std::string(63, 'c') + "d"));
  EXPECT_FALSE(token_matches("", ""));  // no token is never a match

  struct Case {
    std::string_view header;
    std::optional<std::string_view> credentials;
  };
  for (const Case& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"bearer abc", "abc"},
                                         {"BEARER   abc  ", "abc"},
                                         {"Bearer", std::nullopt},
                                         {"Bearer ", std::nullopt},
                                         {"Bearerabc", std::nullopt},
                                         {"Basic abc", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(bearer_credentials(c.header), c.credentials) << c.header;
  }

  EXPECT_EQ(query_access_token("/events/local-agent?access_token=ab%63"), "abc");
  EXPECT_EQ(query_access_token("/e?x=1&access_token=abc&access_token=def"), "abc");
  EXPECT_EQ(query_access_token("/e?xaccess_token=abc"), std::nullopt);
  EXPECT_EQ(query_access_token("/e?access_token"), std::nullopt);
  EXPECT_EQ(query_access_token("/e"), std::nullopt);
  EXPECT_EQ(query_access_token("/e?access_token="), "");
}

class RunAccessToken : public app_lib::testing::AppTest {};

TEST_F(RunAccessToken, OneTokenPerRunLoggedByItsPathAndRemovedAtExit) {
  base::log::testing::CaptureSink sink;
  auto first = run_access_token(handle());
  ASSERT_TRUE(first) << first.error();
  auto again = run_access_token(handle());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ((*first)->file, home.config_dir() / "local-api.token");
  EXPECT_TRUE(sink.contains("[LocalApi] access token written to " + (*first)->file.string()));
  for (const auto& line : sink.lines()) EXPECT_EQ(line.message.find((*first)->value), std::string::npos);

  app->exit();
  EXPECT_FALSE(fs::exists((*first)->file));
}

TEST_F(RunAccessToken, WithoutUserDirectoriesThereIsNoToken) {
  app->exit();
  start({.paths_error = "resolve home directory: HOME is not set"});
  auto token = run_access_token(handle());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "write local API token: resolve config dir: resolve home directory: HOME is not set");
}

}  // namespace
}  // namespace app_lib::local_api
