// The application's entries in Claude Code's user settings (~/.claude/settings.json):
// one hook group per Claude hook event and the status line, each running the hook
// bridge; how they are built, recognised again and removed; and the install and
// uninstall that write them through the crash-safe writer under the file's lock.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/bridge_program.h"

namespace kivo_tovik_agent_claude::installer {

// The bridge program: its name, where it is found and how a command names it.
using namespace kivo_tovik_core::bridge_program;

inline constexpr std::string_view kNoHomeDir = kivo_tovik_core::agent_homes::kNoHomeDir;

struct ClaudeHookEvent {
  std::string_view claude_event;  // the key under "hooks"
  std::string_view bridge_event;  // the value of --event
  std::string_view matcher;
};

// Written in this order.
inline constexpr std::array<ClaudeHookEvent, 9> CLAUDE_HOOK_EVENTS = {{
    {"PreToolUse", "pre-tool-use", "AskUserQuestion|ExitPlanMode"},
    {"PostToolUse", "post-tool-use", "*"},
    {"SessionStart", "session-start", "*"},
    {"UserPromptSubmit", "user-prompt-submit", "*"},
    {"Stop", "stop", "*"},
    {"SessionEnd", "session-end", "*"},
    {"SubagentStop", "subagent-stop", "*"},
    {"Notification", "notification", "*"},
    {"PermissionRequest", "permission-request", "*"},
}};

// settings.json and kivo-tovik-statusline-backup.json in Claude Code's configuration
// directory (`home`/.claude, or $CLAUDE_CONFIG_DIR); "no home dir" without a home.
[[nodiscard]] base::Result<std::filesystem::path> claude_settings_path(const std::optional<std::filesystem::path>& home);
[[nodiscard]] base::Result<std::filesystem::path> claude_statusline_backup_path(
    const std::optional<std::filesystem::path>& home);

// {"command": bridge + " --provider claude --event " + event, "type": "command"}.
[[nodiscard]] base::json::Value managed_hook_command(std::string_view bridge, std::string_view bridge_event);
// {"command": bridge + " --provider claude --status-line", "refreshInterval": 60,
// "type": "command"}.
[[nodiscard]] base::json::Value managed_statusline_command(std::string_view bridge);

// The executable word of a command (unquoted; '\'' inside single quotes gives a quote)
// and the rest after it; nothing for a blank command or an unclosed quote.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_command(std::string_view command);
// Whether one of the ASCII-white-space-separated words is exactly `flag`.
[[nodiscard]] bool command_flag(std::string_view text, std::string_view flag);
// The value of `flag`: the word after it, or what follows "flag=".
[[nodiscard]] std::optional<std::string> command_argument(std::string_view text, std::string_view flag);
// Whether the last path component is kivo-hook-bridge(.exe), ignoring ASCII case.
[[nodiscard]] bool is_hook_bridge_executable(std::string_view executable);

// A hook entry carrying the marker description, or a command running the bridge with
// provider claude, claudecode or claude-code.
[[nodiscard]] bool is_kivo_claude_hook(const base::json::Value& entry);
// A command running the bridge for Claude with --status-line or --statusline.
[[nodiscard]] bool is_kivo_claude_status_line(const base::json::Value& status_line);
// Removes every managed entry from the groups of every event array; a group left
// without entries goes, event keys stay.
void remove_kivo_claude_hooks(base::json::Value& hooks);

// Where install and uninstall work: the home whose .claude/ is edited, and the
// directory where kivo-hook-bridge is looked for (the executable's by default).
struct InstallTarget {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> bridge_dir = executable_directory();
};

// Adds the managed hook groups and status line (after removing earlier managed ones),
// saving a status line that is not the managed one in the backup file (it is the user's
// newest and replaces an older backup). Blocking. Result: "installed hooks and
// statusLine to <path>". Errors, nothing written: "no home dir", "kivo-hook-bridge not
// found in <dir>" (hooks naming no bridge would run nothing), "read failed: ", "parse
// failed: ", "settings root is not a JSON object", "settings hooks is not a JSON object
// in <path>", "settings hooks.<event> is not a JSON array in <path>"; "statusLine backup
// failed: ", "write failed: " followed by the cause.
[[nodiscard]] base::Result<std::string> install(const InstallTarget& target);

// Removes the managed entries and puts back the backed-up status line (or removes the
// managed one), deleting the backup once the settings are written (a failed write keeps
// it). A missing settings file is success and drops the backup. Blocking.
// Result: "uninstalled hooks and statusLine from <path>". Errors: "no home dir",
// "read failed: ", "parse failed: ", "write failed: " followed by the cause.
[[nodiscard]] base::Result<std::string> uninstall(const InstallTarget& target);

}  // namespace kivo_tovik_agent_claude::installer
