// Managed entries in Claude Code's settings: the command quoting read back both ways,
// what counts as ours, removal that keeps the user's hooks, and install / uninstall
// round trips over real files (the user's status line saved once and put back, a moved
// bridge recognised, nothing written on a failure).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kivo_tovik_agent_claude/installer.h"
#include "kivo_tovik_agent_claude/permissions.h"

namespace kivo_tovik_agent_claude::installer {
namespace {

namespace fs = std::filesystem;
using Value = base::json::Value;

Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error() << "\n" << text;
  return value ? *value : Value();
}

// Object members compared in key order: ordered JSON values compare member order too.
std::string canon(const Value& value) { return permissions::settings_text(value); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "claude-inst-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

TEST(ClaudeCommandWords, SplitReadsBackEveryQuotingStyle) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"bare", "  /usr/bin/kivo-hook-bridge --provider claude", {{"/usr/bin/kivo-hook-bridge", " --provider claude"}}},
      {"unicode space ends the word", "bridge\u00a0--x", {{"bridge", "\u00a0--x"}}},
      {"double quotes", "\"/a b/kivo-hook-bridge\" --event stop", {{"/a b/kivo-hook-bridge", " --event stop"}}},
      {"unclosed double", "\"/a b/x --event", std::nullopt},
      {"single quotes", "'/a b/x' rest", {{"/a b/x", " rest"}}},
      {"our quote escape", shell_quote("/Users/O'Neil/kivo-hook-bridge") + " --provider claude",
       {{"/Users/O'Neil/kivo-hook-bridge", " --provider claude"}}},
      {"unclosed single", "'/a/b --x", std::nullopt},
      {"blank", " \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_command(c.command), c.want);
  }
  EXPECT_EQ(shell_quote("/Users/O'Neil/b"), "'/Users/O'\\''Neil/b'");
}

TEST(ClaudeCommandWords, FlagsAndArguments) {
  EXPECT_EQ(command_argument(" --provider claude --event stop", "--provider"), "claude");
  EXPECT_EQ(command_argument("--provider=claude-code", "--provider"), "claude-code");
  EXPECT_EQ(command_argument("--provider= x", "--provider"), "");
  EXPECT_EQ(command_argument("--event stop --provider", "--provider"), std::nullopt);
  EXPECT_EQ(command_argument("--providers claude", "--provider"), std::nullopt);
  EXPECT_TRUE(command_flag("a\t--status-line\n", "--status-line"));
  EXPECT_FALSE(command_flag("--status-lines", "--status-line"));
  EXPECT_TRUE(is_hook_bridge_executable("C:\\Tools\\KIVO-HOOK-BRIDGE.EXE"));
  EXPECT_FALSE(is_hook_bridge_executable("/usr/bin/kivo-hook-bridge2"));
}

TEST(ClaudeManagedEntries, RecognisesOursOnly) {
  struct Case {
    const char* name;
    const char* entry;
    bool hook;
    bool status_line;
  };
  const Case cases[] = {
      {"ours", R"({"type":"command","command":"'/x/kivo-hook-bridge' --provider claude --event stop"})", true, false},
      {"other dir, capitals, equals form",
       R"({"type":"command","command":"/old/place/KIVO-HOOK-BRIDGE --provider=claude-code --event stop"})", true,
       false},
      {"codex provider", R"({"type":"command","command":"kivo-hook-bridge --provider codex --event stop"})", false,
       false},
      {"marker", R"({"description":"kivo-hooks managed","command":"anything"})", true, false},
      {"not a command type", R"({"type":"prompt","command":"kivo-hook-bridge --provider claude"})", false, false},
      {"another program", R"({"type":"command","command":"my-hook --provider claude"})", false, false},
      {"status line", R"({"type":"command","command":"'/x/kivo-hook-bridge' --provider claude --status-line"})", true,
       true},
      {"status line without hyphen", R"({"type":"command","command":"kivo-hook-bridge --provider claude --statusline"})",
       true, true},
      {"status line marker is not enough", R"({"description":"kivo-hooks managed","type":"command","command":"x"})",
       true, false},
      {"not an object", R"("kivo-hook-bridge --provider claude --status-line")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_kivo_claude_hook(json(c.entry)), c.hook);
    EXPECT_EQ(is_kivo_claude_status_line(json(c.entry)), c.status_line);
  }
}

TEST(ClaudeManagedEntries, RemovalKeepsForeignHooksAndEventKeys) {
  Value hooks = json(R"({
    "Stop": [
      {"matcher": "*", "hooks": [
        {"type": "command", "command": "kivo-hook-bridge --provider claude --event stop"},
        {"type": "command", "command": "my-own-hook"}]},
      {"matcher": "*", "hooks": [{"type": "command", "command": "kivo-hook-bridge --provider claude --event stop"}]},
      {"matcher": "*", "hooks": []},
      {"matcher": "none"}
    ],
    "SessionEnd": [{"hooks": [{"type": "command", "command": "kivo-hook-bridge --provider claude --event x"}]}],
    "Custom": "left alone"
  })");
  remove_kivo_claude_hooks(hooks);
  EXPECT_EQ(hooks, json(R"({
    "Stop": [
      {"matcher": "*", "hooks": [{"type": "command", "command": "my-own-hook"}]},
      {"matcher": "*", "hooks": []},
      {"matcher": "none"}
    ],
    "SessionEnd": [],
    "Custom": "left alone"
  })"));
}

TEST(ClaudeBridgePath, QuotedWhenPresentBareOtherwise) {
  TempDir tmp;
  const auto dir = tmp.dir / "O'Neil";
  fs::create_directories(dir);
  EXPECT_EQ(bridge_binary_path(dir), "kivo-hook-bridge");
  EXPECT_EQ(bridge_command_in(dir), std::nullopt);
  spit(dir / "kivo-hook-bridge", "");
  const auto word = bridge_binary_path(dir);
  EXPECT_EQ(word, shell_quote((dir / "kivo-hook-bridge").string()));
  auto split = split_command(managed_hook_command(word, "stop")["command"].get<std::string>());
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, (dir / "kivo-hook-bridge").string());
  EXPECT_EQ(bridge_binary_path(std::nullopt), "kivo-hook-bridge");
}

class ClaudeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_dir_ = tmp_.dir / "app";
    spit(bridge_dir_ / "kivo-hook-bridge", "");
    target_ = {.home = tmp_.dir / "home", .bridge_dir = bridge_dir_};
  }
  fs::path settings() const { return tmp_.dir / "home/.claude/settings.json"; }
  fs::path backup() const { return tmp_.dir / "home/.claude/kivo-tovik-statusline-backup.json"; }
  std::string bridge() const { return shell_quote((bridge_dir_ / "kivo-hook-bridge").string()); }

  TempDir tmp_;
  fs::path bridge_dir_;
  InstallTarget target_;
};

TEST_F(ClaudeInstall, FreshHomeGetsExactlyOurEntriesAndUninstallLeavesEmptyEvents) {
  auto done = install(target_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "installed hooks and statusLine to " + settings().string());
  // The file as written: keys sorted at every depth, two-space indentation, no final
  // line feed.
  std::string expected = "{\n  \"hooks\": {\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : CLAUDE_HOOK_EVENTS) rows.emplace_back(row.claude_event, std::string(row.bridge_event));
  std::sort(rows.begin(), rows.end());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string matcher = rows[i].first == "PreToolUse" ? "AskUserQuestion|ExitPlanMode" : "*";
    std::string command = bridge() + " --provider claude --event " + rows[i].second;
    std::string escaped;
    for (char c : command) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    expected += "    \"" + rows[i].first + "\": [\n      {\n        \"hooks\": [\n          {\n" +
                "            \"command\": \"" + escaped + "\",\n            \"type\": \"command\"\n          }\n" +
                "        ],\n        \"matcher\": \"" + matcher + "\"\n      }\n    ]" +
                (i + 1 < rows.size() ? ",\n" : "\n");
  }
  std::string status = bridge() + " --provider claude --status-line";
  expected += "  },\n  \"statusLine\": {\n    \"command\": \"" + status +
              "\",\n    \"refreshInterval\": 60,\n    \"type\": \"command\"\n  }\n}";
  EXPECT_EQ(slurp(settings()), expected);
  EXPECT_EQ(json(slurp(backup())), json(R"({"hadStatusLine": false})"));

  done = uninstall(target_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, "uninstalled hooks and statusLine from " + settings().string());
  Value empty_events = Value::object();
  for (const auto& row : CLAUDE_HOOK_EVENTS) empty_events[std::string(row.claude_event)] = Value::array();
  EXPECT_EQ(canon(json(slurp(settings()))), canon(Value({{"hooks", empty_events}})));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ClaudeInstall, UsersHooksAndStatusLineSurviveReinstallMoveAndUninstall) {
  const char* user = R"({
    "model": "opus",
    "hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-stop-hook"},
        {"type": "command", "command": "/gone/kivo-hook-bridge --provider claude --event stop"}]}]},
    "statusLine": {"type": "command", "command": "my-status", "padding": 2}
  })";
  spit(settings(), user);
  ASSERT_TRUE(install(target_));
  const auto first_backup = slurp(backup());
  EXPECT_EQ(canon(json(first_backup)), canon(json(R"({"hadStatusLine": true,
      "statusLine": {"type": "command", "command": "my-status", "padding": 2}})")));

  // The application moved: a second install replaces entries naming the old place and
  // leaves the first backup alone.
  const auto moved = tmp_.dir / "moved";
  spit(moved / "kivo-hook-bridge", "");
  InstallTarget again = target_;
  again.bridge_dir = moved;
  ASSERT_TRUE(install(again));
  EXPECT_EQ(slurp(backup()), first_backup);
  const Value installed = json(slurp(settings()));
  EXPECT_EQ(installed["model"], "opus");
  ASSERT_EQ(installed["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(canon(installed["hooks"]["Stop"][0]), canon(json(R"({"matcher": "*", "hooks": [{"type": "command",
      "command": "my-stop-hook"}]})")));
  EXPECT_EQ(installed["hooks"]["Stop"][1]["hooks"][0]["command"],
            shell_quote((moved / "kivo-hook-bridge").string()) + " --provider claude --event stop");
  EXPECT_EQ(installed["statusLine"], managed_statusline_command(shell_quote((moved / "kivo-hook-bridge").string())));

  ASSERT_TRUE(uninstall(target_));
  Value want = json(user);
  want["hooks"]["Stop"][0]["hooks"].erase(1);
  for (const auto& row : CLAUDE_HOOK_EVENTS) {
    if (!want["hooks"].contains(row.claude_event)) want["hooks"][std::string(row.claude_event)] = Value::array();
  }
  EXPECT_EQ(canon(json(slurp(settings()))), canon(want));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ClaudeInstall, ForeignStatusLineIsLeftAloneByUninstall) {
  spit(settings(), R"({"statusLine": {"type": "command", "command": "mine"}})");
  spit(backup(), R"({"hadStatusLine": false})");
  ASSERT_TRUE(uninstall(target_));
  EXPECT_EQ(canon(json(slurp(settings()))["statusLine"]), canon(json(R"({"type": "command", "command": "mine"})")));
  EXPECT_FALSE(fs::exists(backup()));
}

// The user changes the status line between two installs: the old backup must not survive
// the first uninstall, or the second install keeps it and the second uninstall brings the
// first line back over the user's newer one.
TEST_F(ClaudeInstall, StatusLineSetWhileUninstalledComesBackAfterTheNextRound) {
  const Value first = json(R"({"type": "command", "command": "first-status"})");
  const Value second = json(R"({"type": "command", "command": "second-status"})");
  spit(settings(), permissions::settings_text(Value({{"statusLine", first}})));
  ASSERT_TRUE(install(target_));
  Value edited = json(slurp(settings()));
  edited["statusLine"] = second;
  spit(settings(), permissions::settings_text(edited));
  ASSERT_TRUE(uninstall(target_));
  EXPECT_EQ(canon(json(slurp(settings()))["statusLine"]), canon(second));
  EXPECT_FALSE(fs::exists(backup()));
  ASSERT_TRUE(install(target_));
  EXPECT_EQ(canon(json(slurp(backup()))), canon(Value({{"hadStatusLine", true}, {"statusLine", second}})));
  ASSERT_TRUE(uninstall(target_));
  EXPECT_EQ(canon(json(slurp(settings()))["statusLine"]), canon(second));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ClaudeInstall, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // file content, or none
    bool with_bridge;
    std::string error;
  };
  const Case cases[] = {
      {"no bridge beside the application", std::nullopt, false,
       "kivo-hook-bridge not found in " + (tmp_.dir / "nowhere").string()},
      {"not JSON", "{oops", true, "parse failed: "},
      {"root not an object", "[1]", true, "settings root is not a JSON object"},
      {"hooks not an object", R"({"hooks": []})", true,
       "settings hooks is not a JSON object in " + settings().string()},
      {"event not an array", R"({"hooks": {"Stop": {"mine": 1}}, "statusLine": "x"})", true,
       "settings hooks.Stop is not a JSON array in " + settings().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(tmp_.dir / "home", ignored);
    if (c.settings) spit(settings(), *c.settings);
    InstallTarget target = target_;
    if (!c.with_bridge) target.bridge_dir = tmp_.dir / "nowhere";
    auto done = install(target);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    EXPECT_EQ(fs::exists(settings()), c.settings.has_value());
    if (c.settings) {
      EXPECT_EQ(slurp(settings()), *c.settings);
    }
    EXPECT_FALSE(fs::exists(backup()));
  }
  EXPECT_EQ(install({.home = std::nullopt, .bridge_dir = bridge_dir_}).error(), "no home dir");
  EXPECT_EQ(uninstall({.home = std::nullopt}).error(), "no home dir");
  // Uninstall of a home without settings writes nothing and drops a backup that no
  // settings file needs any more.
  std::error_code ignored;
  fs::remove_all(tmp_.dir / "home", ignored);
  EXPECT_TRUE(uninstall(target_));
  EXPECT_FALSE(fs::exists(tmp_.dir / "home"));
  spit(backup(), R"({"hadStatusLine": true, "statusLine": "stale"})");
  EXPECT_TRUE(uninstall(target_));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(settings()));
}

// A second install while the integration is on (another surface switched on) after the
// user set a new status line: the new line is the one that comes back.
TEST_F(ClaudeInstall, StatusLineSetWhileInstalledComesBackAfterASecondInstall) {
  const Value first = json(R"({"type": "command", "command": "first-status"})");
  const Value second = json(R"({"type": "command", "command": "second-status", "padding": 1})");
  spit(settings(), permissions::settings_text(Value({{"model", "opus"}, {"statusLine", first}})));
  ASSERT_TRUE(install(target_));
  Value edited = json(slurp(settings()));
  edited["statusLine"] = second;
  spit(settings(), permissions::settings_text(edited));
  ASSERT_TRUE(install(target_));
  EXPECT_EQ(canon(json(slurp(backup()))), canon(Value({{"hadStatusLine", true}, {"statusLine", second}})));
  // A third install sees the managed line and keeps that backup.
  ASSERT_TRUE(install(target_));
  EXPECT_EQ(canon(json(slurp(backup()))), canon(Value({{"hadStatusLine", true}, {"statusLine", second}})));
  ASSERT_TRUE(uninstall(target_));
  EXPECT_EQ(canon(json(slurp(settings()))["statusLine"]), canon(second));
  EXPECT_EQ(json(slurp(settings()))["model"], "opus");
  EXPECT_FALSE(fs::exists(backup()));
}

// The settings write of an uninstall fails: the backup is the only copy of the user's
// line and stays until a write succeeds.
TEST_F(ClaudeInstall, FailedUninstallWriteKeepsTheBackup) {
  const Value mine = json(R"({"type": "command", "command": "my-status"})");
  // settings.json links to a file whose name leaves no room for the temporary file that
  // a replacement writes beside it, so that write fails whatever the user's rights.
  spit(settings(), permissions::settings_text(Value({{"statusLine", mine}})));
  ASSERT_TRUE(install(target_));
  const auto installed = slurp(settings());
  const auto real = tmp_.dir / "elsewhere" / std::string(250, 's');
  spit(real, installed);
  fs::remove(settings());
  fs::create_symlink(real, settings());
  auto done = uninstall(target_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("write failed: ")) << done.error();
  EXPECT_EQ(slurp(real), installed);
  EXPECT_EQ(canon(json(slurp(backup()))), canon(Value({{"hadStatusLine", true}, {"statusLine", mine}})));
  // Once the file can be written, the user's line comes back.
  fs::remove(settings());
  fs::copy_file(real, settings());
  ASSERT_TRUE(uninstall(target_));
  EXPECT_EQ(canon(json(slurp(settings()))["statusLine"]), canon(mine));
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace kivo_tovik_agent_claude::installer
