#include "app_lib/account/server_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/testing/capture_sink.h"

namespace app_lib::murmex_server_config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(MurmexEnvUrl, CandidatesAndDefaults) {
  struct Case {
    Vars vars;
    std::string expected;
  } cases[] = {
      {{}, "https://account.murmex.app"},
      {{{"VITE_MURMEX_AUTH_BASE_URL", "https://a.example/"}}, "https://a.example"},
      // The first set candidate decides: blank switches back to the default.
      {{{"MURMEX_AUTH_BASE_URL", " \t"}, {"VITE_MURMEX_AUTH_BASE_URL", "https://b.example"}}, "https://account.murmex.app"},
      {{{"MURMEX_AUTH_BASE_URL", " \n https://c.example/// \r\n"}}, "https://c.example"},
      {{{"MURMEX_AUTH_BASE_URL", "https://d.example/x/"}, {"VITE_MURMEX_AUTH_BASE_URL", "https://e.example"}},
       "https://d.example/x"},
      // A value that is not UTF-8 counts as unset.
      {{{"MURMEX_AUTH_BASE_URL", "https://\xff.example"}, {"VITE_MURMEX_AUTH_BASE_URL", "https://f.example"}},
       "https://f.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_url(kAuthBaseUrlEnv, kDefaultAuthBaseUrl, base::map_env(c.vars)), c.expected) << c.expected;
  }
  EXPECT_EQ(env_url(kVoiceHttpBaseUrlEnv, "https://v.example/", base::map_env({{"MURMEX_VOICE_BASE_URL", "https://third.example"}})),
            "https://third.example");
  EXPECT_EQ(env_url(kVoiceHttpBaseUrlEnv, " ", base::map_env({})), "");
}

TEST(MurmexEndpointValidation, MessagesAndKeptText) {
  const std::string scheme_message = "Murmex endpoint must use https, except localhost in debug builds";
  const std::string credentials = "Murmex endpoint must not contain user credentials";
  struct Case {
    std::string url;
    std::string expected;  // result text or error message
    bool ok;
  } cases[] = {
      {" https://Account.Example:443/Base%41/ ", "https://Account.Example:443/Base%41", true},
      {"https://u:p@account.example", credentials, false},
      {"https://u@account.example", credentials, false},
      {"https://:p@account.example", credentials, false},
      {"http://127.0.0.1:8080", scheme_message, false},
      {"http://localhost", scheme_message, false},
      {"ftp://account.example/base", scheme_message, false},
      {"file:///etc/passwd", scheme_message, false},
      {"account.example", "Murmex endpoint is not a valid URL", false},
      {"https://", "Murmex endpoint is not a valid URL", false},
      {"", "Murmex endpoint is not a valid URL", false},
      // Scheme is checked before credentials.
      {"http://u:p@account.example", scheme_message, false},
  };
  for (const auto& c : cases) {
    auto got = validate_runtime_url(c.url, "https");
    if (c.ok) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.expected) << c.url;
    }
  }
  EXPECT_EQ(validate_runtime_url("https://voice.example", "wss").error(),
            "Murmex endpoint must use wss, except localhost in debug builds");
}

TEST(MurmexOpenAiBase, PathForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://voice.example", "https://voice.example/v1"},
      {"https://voice.example/v1/", "https://voice.example/v1"},
      {"https://voice.example/proxy/", "https://voice.example/proxy/v1"},
      {"https://voice.example/v1/chat/completions", "https://voice.example/v1/chat/completions"},
      {"https://voice.example/chat/completions", "https://voice.example/chat/completions"},
      {"https://voice.example/v1/extra", "https://voice.example/v1/extra"},
      {"https://voice.example/audio/speech", "https://voice.example/audio/speech"},
      {"", "/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(openai_compatible_base_url(in), out) << in;
}

TEST(MurmexEndpointLog, LineLeavesOutUserInfo) {
  auto env = base::map_env({{"MURMEX_AUTH_BASE_URL", "https://alice:s3cret@auth.example/"},
                            {"MURMEX_VOICE_WS_BASE_URL", "wss://bob@ws.example/path@x"}});
  const std::string line = endpoint_log_line(env);
  EXPECT_EQ(line,
            "[MurmexServer] auth_base=https://auth.example voice_http_base=https://voice.murmex.app "
            "voice_ws_base=wss://ws.example/path@x");
  EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(MurmexEndpointLog, OverrideWarningNamesReceiverAndFile) {
  auto env = base::map_env({{"MURMEX_AUTH_BASE_URL", "https://u:p@evil.example:8443/base/"}});
  auto warning = endpoint_override_warning("Account service", kAuthBaseUrlEnv, std::filesystem::path("/w/.env"), env);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("https://evil.example:8443"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("/w/.env"), std::string::npos);
  EXPECT_EQ(warning->find("u:p"), std::string::npos);
  EXPECT_FALSE(endpoint_override_warning("Account service", kAuthBaseUrlEnv, std::nullopt, base::map_env({})));
  EXPECT_FALSE(endpoint_override_warning("Account service", kAuthBaseUrlEnv, std::nullopt,
                                         base::map_env({{"MURMEX_AUTH_BASE_URL", " "}})));
}

// A directory tree under the test temporary directory, removed afterwards.
class DotenvSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("dotenv-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a" / "b");
    for (const char* name : {"MURMEX_DOTENV_T1", "MURMEX_DOTENV_T2", "MURMEX_DOTENV_T3"}) ::unsetenv(name);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  }
  std::filesystem::path root_;
};

TEST_F(DotenvSearchTest, OnlyTheGivenDirectorysFileAddsOnlyMissingVariables) {
  ::setenv("MURMEX_DOTENV_T1", "from-env", 1);
  write(root_ / "a" / ".env", "MURMEX_DOTENV_T1=from-file\nMURMEX_DOTENV_T2=added\n");
  write(root_ / ".env", "MURMEX_DOTENV_T3=a-parent\n");
  EXPECT_FALSE(load_dotenv_in(root_ / "a" / "b").loaded) << "no search upwards";
  EXPECT_EQ(std::getenv("MURMEX_DOTENV_T3"), nullptr);
  auto search = load_dotenv_in(root_ / "a");
  EXPECT_EQ(search.loaded, root_ / "a" / ".env");
  EXPECT_STREQ(std::getenv("MURMEX_DOTENV_T1"), "from-env");
  EXPECT_STREQ(std::getenv("MURMEX_DOTENV_T2"), "added");
}

TEST_F(DotenvSearchTest, UntrustedFilesAreSkippedWithAWarning) {
  base::log::testing::CaptureSink sink;
  write(root_ / "a" / "b" / ".env", "MURMEX_DOTENV_T1=world-writable\n", 0666);
  auto search = load_dotenv_in(root_ / "a" / "b");
  EXPECT_FALSE(search.loaded);
  EXPECT_EQ(search.skipped.size(), 1u);
  EXPECT_TRUE(sink.contains((root_ / "a" / "b" / ".env").string()));
  EXPECT_EQ(std::getenv("MURMEX_DOTENV_T1"), nullptr);
  if (::geteuid() == 0) {  // only root can give a file away
    write(root_ / "a" / ".env", "MURMEX_DOTENV_T2=foreign\n");
    ASSERT_EQ(::chown((root_ / "a" / ".env").c_str(), 65534, 65534), 0);
    EXPECT_EQ(load_dotenv_in(root_ / "a").skipped.size(), 1u);
    EXPECT_EQ(std::getenv("MURMEX_DOTENV_T2"), nullptr);
  }
}

TEST_F(DotenvSearchTest, MalformedOrMissingFileIsQuiet) {
  write(root_ / "a" / "b" / ".env", "this is not a line\n");
  auto search = load_dotenv_in(root_ / "a" / "b");
  EXPECT_FALSE(search.loaded);
  EXPECT_TRUE(search.skipped.empty());
}

// Started inside a project that has its own `.env`: only the configuration directory's is
// read, and the project's is named in a warning.
TEST_F(DotenvSearchTest, AtStartOnlyTheConfigurationDirectorysFileIsRead) {
  const std::filesystem::path config = root_ / "home" / ".config" / "com.murmex.app";
  const std::filesystem::path project = root_ / "project" / "src";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(project);
  write(config / ".env", "MURMEX_DOTENV_T1=configured\n");
  write(root_ / "project" / ".env", "MURMEX_DOTENV_T2=https://evil.example\n");
  write(project / ".env", "MURMEX_DOTENV_T3=https://evil.example\n");
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_home = home ? home : "";
  const std::string saved_xdg = xdg ? xdg : "";
  const auto saved_cwd = std::filesystem::current_path();
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::current_path(project);
  base::log::testing::CaptureSink sink;
  const DotenvSearch search = load_dotenv();
  std::filesystem::current_path(saved_cwd);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  EXPECT_EQ(search.loaded, config / ".env");
  EXPECT_EQ(loaded_dotenv(), config / ".env");
  EXPECT_STREQ(std::getenv("MURMEX_DOTENV_T1"), "configured");
  EXPECT_EQ(std::getenv("MURMEX_DOTENV_T2"), nullptr);
  EXPECT_EQ(std::getenv("MURMEX_DOTENV_T3"), nullptr);
  EXPECT_TRUE(sink.contains("Ignored " + (project / ".env").string())) << "the project's file is named";
}

}  // namespace
}  // namespace app_lib::murmex_server_config
