#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kivo_tovik_agent_codex/installer.h"

namespace {

namespace fs = std::filesystem;
namespace installer = kivo_tovik_agent_codex::installer;
using Value = base::json::Value;

// What the installer writes for a bridge at @BRIDGE@, byte for byte.
constexpr std::string_view kInstalled = R"({
  "hooks": {
    "PermissionRequest": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event permission-request",
            "description": "kivo-hooks managed",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PostToolUse": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event post-tool-use",
            "description": "kivo-hooks managed",
            "timeout": 1,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event pre-tool-use",
            "description": "kivo-hooks managed",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event session-start",
            "description": "kivo-hooks managed",
            "timeout": 1,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event stop",
            "description": "kivo-hooks managed",
            "timeout": 1,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "SubagentStop": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event subagent-stop",
            "description": "kivo-hooks managed",
            "timeout": 1,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "command": "@BRIDGE@ --provider codex --event user-prompt-submit",
            "description": "kivo-hooks managed",
            "timeout": 1,
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ]
  }
})";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  return out;
}

// The text as a JSON string holds it, without the quotes.
std::string json_escaped(const std::string& text) {
  const std::string quoted = Value(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

class CodexInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/codex-installer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    home_ = root_ / "home";
    bridge_dir_ = root_ / "it's an app";
    fs::create_directories(home_);
    write_file(bridge_dir_ / "kivo-hook-bridge", "#!/bin/sh\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  installer::InstallTarget target() const { return {home_, bridge_dir_}; }
  fs::path hooks_file() const { return home_ / ".codex" / "hooks.json"; }
  Value hooks() const { return base::json::parse(read_file(hooks_file())).value(); }

  fs::path root_, home_, bridge_dir_;
};

TEST_F(CodexInstallerTest, InstallWritesTheSevenGroupsOnceAndUninstallLeavesEmptyEvents) {
  auto done = installer::install(target());
  ASSERT_TRUE(done.has_value()) << done.error();
  const std::string bridge = installer::shell_quote((bridge_dir_ / "kivo-hook-bridge").string());
  EXPECT_EQ(bridge, "'" + root_.string() + "/it'\\''s an app/kivo-hook-bridge'");
  EXPECT_EQ(read_file(hooks_file()), replaced(kInstalled, "@BRIDGE@", json_escaped(bridge)));
  EXPECT_EQ(done->message, "installed hooks to " + hooks_file().string() + "; removed 0 legacy hook files");
  EXPECT_EQ(done->hooks_file, hooks_file());
  ASSERT_EQ(done->commands.size(), 7u);
  EXPECT_EQ(done->commands.front(), bridge + " --provider codex --event pre-tool-use");
  EXPECT_EQ(installer::read_managed_commands(hooks_file()).value().size(), 7u);

  ASSERT_TRUE(installer::install(target()).has_value());
  EXPECT_EQ(read_file(hooks_file()), replaced(kInstalled, "@BRIDGE@", json_escaped(bridge)));

  auto removed = installer::uninstall(target());
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, "removed 7 hooks from " + hooks_file().string() + "; removed 0 legacy hook files");
  for (const auto& row : installer::CODEX_HOOK_EVENTS) {
    EXPECT_EQ(hooks()["hooks"][std::string(row.codex_event)], Value::array());
  }
}

TEST_F(CodexInstallerTest, HooksFileEdits) {
  const Value user_group{{"hooks", Value::array({Value{{"command", "echo mine"}, {"type", "command"}}})},
                         {"matcher", "Bash"}};
  const Value old_location{{"hooks", Value::array({Value{{"command", "/old/kivo-hook-bridge --provider codex --event stop"},
                                                         {"type", "command"}}})},
                           {"matcher", "*"}};
  const Value mixed{{"hooks", Value::array({Value{{"command", "echo x"}, {"description", "kivo-hooks managed"}}})}};
  const Value shared{{"hooks", Value::array({Value{{"command", "echo mine"}, {"type", "command"}},
                                             Value{{"command", "/old/kivo-hook-bridge --provider codex --event stop"},
                                                   {"type", "command"}}})},
                     {"matcher", "Bash"}};
  const struct {
    const char* name;
    std::string before;
    std::string event;
    Value expected_first;  // the first group of `event` afterwards
    std::size_t groups;
  } cases[] = {
      {"user group kept, ours appended", Value{{"hooks", {{"PreToolUse", Value::array({user_group})}}}}.dump(),
       "PreToolUse", user_group, 2},
      {"old bridge location replaced", Value{{"hooks", {{"Stop", Value::array({old_location})}}}}.dump(), "Stop",
       Value(), 1},
      {"group of marked entries only removed", Value{{"hooks", {{"Stop", Value::array({mixed, user_group})}}}}.dump(),
       "Stop", user_group, 2},
      {"user's entry beside ours kept in its group", Value{{"hooks", {{"Stop", Value::array({shared})}}}}.dump(), "Stop",
       user_group, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(hooks_file(), c.before);
    ASSERT_TRUE(installer::install(target()).has_value());
    const Value groups = hooks()["hooks"][c.event];
    ASSERT_EQ(groups.size(), c.groups);
    if (!c.expected_first.is_null()) {
      EXPECT_EQ(groups[0], c.expected_first);
    }
    EXPECT_TRUE(installer::is_managed_hook_entry(groups.back()));
    EXPECT_EQ(hooks()["hooks"].size(), 7u);
  }
  EXPECT_EQ(hooks()["hooks"]["Stop"].size(), 2u);  // the last case: the user's entry and ours

  // Uninstall keeps the user's groups and the user's entries of a shared group.
  write_file(hooks_file(),
             Value{{"hooks", {{"PreToolUse", Value::array({user_group, old_location})}, {"Stop", Value::array({shared})}}}}
                 .dump());
  auto removed = installer::uninstall(target());
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->starts_with("removed 2 hooks from ")) << *removed;
  EXPECT_EQ(hooks()["hooks"]["PreToolUse"], Value::array({user_group}));
  EXPECT_EQ(hooks()["hooks"]["Stop"], Value::array({user_group}));
  EXPECT_EQ(installer::read_managed_commands(hooks_file()).value().size(), 0u);
}

TEST_F(CodexInstallerTest, RefusalsWriteNothing) {
  const struct {
    const char* name;
    std::string before;
    std::string error_start;
  } cases[] = {
      {"not JSON", "{broken", "parse failed: "},
      {"root not an object", "[1]", "hooks.json root is not an object"},
      {"hooks not an object", R"({"hooks":"text","other":1})",
       "\"hooks\" is not a JSON object in " + hooks_file().string()},
      {"event not an array", R"({"hooks":{"Stop":{"a":1}}})",
       "\"hooks.Stop\" is not a JSON array in " + hooks_file().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(hooks_file(), c.before);
    auto done = installer::install(target());
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    EXPECT_EQ(read_file(hooks_file()), c.before);
  }
  fs::remove(hooks_file());
  auto no_bridge = installer::install({home_, root_ / "nowhere"});
  ASSERT_FALSE(no_bridge.has_value());
  EXPECT_EQ(no_bridge.error(), "kivo-hook-bridge not found in " + (root_ / "nowhere").string());
  EXPECT_FALSE(fs::exists(hooks_file()));
  EXPECT_EQ(installer::install({std::nullopt, bridge_dir_}).error(), "no home dir");
  // Uninstall of a missing file creates none.
  ASSERT_TRUE(installer::uninstall(target()).has_value());
  EXPECT_FALSE(fs::exists(hooks_file()));
}

TEST(CodexHookEntries, ManagedEntriesAndRecognition) {
  EXPECT_EQ(installer::managed_hook_command("kivo-hook-bridge", "stop", 1),
            (Value{{"command", "kivo-hook-bridge --provider codex --event stop"},
                   {"description", "kivo-hooks managed"},
                   {"timeout", 1},
                   {"type", "command"}}));
  EXPECT_FALSE(installer::managed_hook_command("b", "pre-tool-use", std::nullopt).contains("timeout"));
  EXPECT_EQ(installer::bridge_binary_path(fs::path("/nonexistent-dir")), "kivo-hook-bridge");

  const struct {
    const char* name;
    Value group;
    bool managed;
  } cases[] = {
      {"claude bridge", {{"hooks", Value::array({Value{{"command", "kivo-hook-bridge --provider claude --event stop"}}})}}, false},
      {"other bridge copy for codex", {{"hooks", Value::array({Value{{"command", "/x/kivo-hook-bridge --provider codex"}}})}}, true},
      {"marker only", {{"hooks", Value::array({Value{{"description", "kivo-hooks managed"}}})}}, true},
      {"empty hooks", {{"hooks", Value::array()}}, false},
      {"no hooks", {{"matcher", "*"}}, false},
      {"not an object", Value::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer::is_managed_hook_entry(c.group), c.managed);
  }
}

TEST_F(CodexInstallerTest, LegacyScriptsWithTheMarkerGo) {
  const fs::path dir = home_ / ".codex" / "hooks";
  write_file(dir / "ours.sh", "#!/bin/sh\n# kivo-hooks managed\n");
  write_file(dir / "stuck" / "inner.sh", "# kivo-hooks managed\n");  // a directory: skipped
  write_file(dir / "mine.sh", "#!/bin/sh\necho mine\n");
  write_file(dir / "binary.bin", std::string("\xff\xfe kivo-hooks managed", 22));
  EXPECT_EQ(installer::remove_legacy_managed_hook_scripts(dir), 1u);
  EXPECT_FALSE(fs::exists(dir / "ours.sh"));
  EXPECT_TRUE(fs::exists(dir / "mine.sh"));
  EXPECT_TRUE(fs::exists(dir / "binary.bin"));
  EXPECT_EQ(installer::remove_legacy_managed_hook_scripts(home_ / "absent"), 0u);

  write_file(dir / "again.sh", "kivo-hooks managed");
  auto done = installer::install(target());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->message.ends_with("; removed 1 legacy hook files")) << done->message;
}

}  // namespace
