// Claude Code's settings through the shipped `murmex` and its loopback API, called by the
// real curl: the user's own status line survives the integration going on, a second
// surface going on and the integration going off, and a settings write that fails on the
// way off loses nothing.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/codec.h"
#include "base/process/child.h"
#include "base/process/run.h"
#include "base/testing/free_port.h"
#include "base/testing/shipped_program.h"

namespace murmex_claude_settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Value parsed(const std::string& text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

using base::testing::free_port;

// The user's status lines: the first set before the integration, the second while it is
// on (quoting, escapes and text beyond ASCII, keys in the order the settings writer keeps).
const std::string kFirstLine = R"({"command":"~/bin/line-a","type":"command"})";
const std::string kSecondLine =
    R"({"command":"printf '\\033[1m%s\\033[0m' \"$(git branch --show-current)\" # zweite Zeile ✓","padding":2,"type":"command"})";

class MurmexClaudeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mxcs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    fs::create_directories(claude_dir());
    // The user's own settings, as they wrote them.
    spit(settings(), "{\n    \"model\": \"opus\",\n    \"permissions\": {\"allow\": [\"Bash(ls:*)\"]},\n"
                     "    \"statusLine\": " + kFirstLine + "\n}\n");
  }
  void TearDown() override {
    if (child_ && !child_->exit_status()) {
      (void)::kill(child_->pid(), SIGTERM);
      auto status = child_->wait(15s);
      EXPECT_TRUE(status && status->code == 0)
          << (status ? status->describe() : status.error()) << "\n"
          << base::testing::sanitizer_reports(home_);
    }
    fs::remove_all(home_);
  }

  // Claude Code's folder where CLAUDE_CONFIG_DIR puts it.
  fs::path claude_dir() const { return home_ / "claude-config"; }
  fs::path settings() const { return claude_dir() / "settings.json"; }
  fs::path backup() const { return claude_dir() / "kivo-tovik-statusline-backup.json"; }
  std::string status_line() const { return parsed(slurp(settings()))["statusLine"].dump(); }

  void start() {
    const std::uint16_t port = free_port();
    base::process::Command command{.program = MURMEX_BINARY, .working_dir = home_};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home_.string())
        .set("PATH", "/usr/bin:/bin")
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_DATA_HOME", (home_ / ".local" / "share").string())
        .set("CLAUDE_CONFIG_DIR", claude_dir().string())
        .set("KIVO_HOOK_BRIDGE_PATH", KIVO_HOOK_BRIDGE_BINARY)
        .set("MURMEX_LOCAL_API_PORT", std::to_string(port));
    base::testing::pass_sanitizer_options(command.env, home_);
    auto started = base::process::Child::start(command);
    ASSERT_TRUE(started) << started.error();
    child_.emplace(std::move(*started));
    // The endpoint file is written once the API listens.
    const fs::path endpoint = home_ / ".config" / "com.murmex.app" / "local-api.json";
    for (int i = 0; i < 400 && !fs::exists(endpoint) && !child_->exit_status(); ++i) {
      (void)child_->read_chunk(50ms);
    }
    ASSERT_TRUE(fs::exists(endpoint)) << slurp(log_file()) << base::testing::sanitizer_reports(home_);
    const Value where = parsed(slurp(endpoint));
    token_ = where["token"].get<std::string>();
    base_url_ = where["url"].get<std::string>();
  }

  fs::path log_file() const { return home_ / ".local" / "share" / "murmex" / "logs" / "murmex.log"; }

  // One procedure call: the HTTP status and the body. The token goes in on standard input.
  std::pair<int, std::string> rpc(const std::string& procedure, const std::string& input) {
    base::process::Command command{.program = "/usr/bin/curl",
                                   .args = {"-sS", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H", "@-", "-H",
                                            "Content-Type: application/json", "--data-binary",
                                            R"({"json":)" + input + "}", base_url_ + "/rpc/" + procedure},
                                   .working_dir = "/"};
    command.env = base::process::Environment::clean();
    command.input = "Authorization: Bearer " + token_ + "\n";
    auto out = base::process::run(command, {.timeout = 60s});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error());
    if (!out) return {0, {}};
    const auto newline = out->stdout_data.rfind('\n');
    if (newline == std::string::npos) return {0, out->stdout_data};
    return {std::atoi(out->stdout_data.c_str() + newline + 1), out->stdout_data.substr(0, newline)};
  }
  void ok(const std::string& procedure, const std::string& input) {
    auto [status, body] = rpc(procedure, input);
    EXPECT_EQ(status, 200) << procedure << " " << input << ": " << body;
  }

  // Integration on, the user's newer line set meanwhile, the Desktop surface on as well.
  void enable_then_set_the_second_line_then_a_second_surface() {
    ok("agentIntegrations/setProviderEnabled", R"({"provider":"claude-code","enabled":true})");
    ASSERT_NE(status_line().find("--status-line"), std::string::npos) << status_line();
    // The user changes the line in the file meanwhile.
    Value edited = parsed(slurp(settings()));
    edited["statusLine"] = parsed(kSecondLine);
    spit(settings(), edited.dump(2));
    ok("agentIntegrations/setSurfaceEnabled", R"({"provider":"claude-code","surface":"desktop","enabled":true})");
    ASSERT_NE(status_line().find("--status-line"), std::string::npos) << status_line();
  }

  void expect_the_users_settings_back() {
    const Value now = parsed(slurp(settings()));
    EXPECT_EQ(now["statusLine"].dump(), kSecondLine);
    EXPECT_EQ(now["model"], "opus");
    EXPECT_EQ(now["permissions"].dump(), R"j({"allow":["Bash(ls:*)"]})j");
    EXPECT_EQ(slurp(settings()).find("kivo-hook-bridge"), std::string::npos) << slurp(settings());
    EXPECT_FALSE(fs::exists(backup()));
  }

  fs::path home_;
  std::optional<base::process::Child> child_;
  std::string token_;
  std::string base_url_;
};

TEST_F(MurmexClaudeSettings, StatusLineSetWhileOnIsTheOneBackAfterASecondSurfaceAndDisable) {
  start();
  enable_then_set_the_second_line_then_a_second_surface();
  ok("agentIntegrations/setProviderEnabled", R"({"provider":"claude-code","enabled":false})");
  expect_the_users_settings_back();
}

TEST_F(MurmexClaudeSettings, FailedSettingsWriteOnDisableKeepsTheUsersLineForTheNextDisable) {
  start();
  enable_then_set_the_second_line_then_a_second_surface();
  // settings.json links to a file whose name leaves no room for the temporary file a
  // replacement writes beside it: the write fails whatever the account's rights.
  const std::string managed = slurp(settings());
  const fs::path real = home_ / "elsewhere" / std::string(250, 's');
  fs::create_directories(real.parent_path());
  spit(real, managed);
  fs::remove(settings());
  fs::create_symlink(real, settings());
  auto [status, body] = rpc("agentIntegrations/setProviderEnabled", R"({"provider":"claude-code","enabled":false})");
  EXPECT_EQ(status, 500) << body;
  EXPECT_NE(body.find("write failed"), std::string::npos) << body;
  // Nothing written, and the user's line still kept beside it.
  EXPECT_EQ(slurp(real), managed);
  EXPECT_EQ(parsed(slurp(backup()))["statusLine"].dump(), kSecondLine);

  // Once the file can be written, the next disable brings the user's line back.
  fs::remove(settings());
  fs::copy_file(real, settings());
  ok("agentIntegrations/setProviderEnabled", R"({"provider":"claude-code","enabled":false})");
  expect_the_users_settings_back();
}

}  // namespace
}  // namespace murmex_claude_settings
