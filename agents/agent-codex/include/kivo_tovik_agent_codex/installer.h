// The application's entries in Codex's hooks file (~/.codex/hooks.json): one group per
// Codex hook event running the hook bridge; how they are built and recognised again;
// the clean-up of hook scripts earlier versions left in ~/.codex/hooks; and the install
// and uninstall that write the file through the crash-safe writer under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/bridge_program.h"

namespace kivo_tovik_agent_codex::installer {

// The bridge program: its name, where it is found and how a command names it.
using namespace kivo_tovik_core::bridge_program;

inline constexpr std::string_view kManagedMarker = "kivo-hooks managed";
inline constexpr std::string_view kNoHomeDir = kivo_tovik_core::agent_homes::kNoHomeDir;

struct CodexHookEvent {
  std::string_view codex_event;   // the key under "hooks"
  std::string_view bridge_event;  // the value of --event
  std::optional<std::uint64_t> timeout;
};

// Written in this order. The two events that may wait for the user have no time-out.
inline constexpr std::array<CodexHookEvent, 7> CODEX_HOOK_EVENTS = {{
    {"PreToolUse", "pre-tool-use", std::nullopt},
    {"PostToolUse", "post-tool-use", 1},
    {"SessionStart", "session-start", 1},
    {"UserPromptSubmit", "user-prompt-submit", 1},
    {"Stop", "stop", 1},
    {"SubagentStop", "subagent-stop", 1},
    {"PermissionRequest", "permission-request", std::nullopt},
}};

// hooks.json and hooks/ in Codex's directory (`home`/.codex, or $CODEX_HOME); "no home
// dir" without a home.
[[nodiscard]] base::Result<std::filesystem::path> codex_hooks_json_path(const std::optional<std::filesystem::path>& home);
[[nodiscard]] base::Result<std::filesystem::path> legacy_codex_hooks_dir(const std::optional<std::filesystem::path>& home);

// {"command": bridge + " --provider codex --event " + event, "description": the marker,
// "timeout": the time-out when given, "type": "command"}.
[[nodiscard]] base::json::Value managed_hook_command(std::string_view bridge, std::string_view bridge_event,
                                                     std::optional<std::uint64_t> timeout);
// A group whose non-empty "hooks" holds an entry with the marker description or a
// command containing both "kivo-hook-bridge" and "--provider codex".
[[nodiscard]] bool is_managed_hook_entry(const base::json::Value& group);

// Deletes every file of `dir` whose UTF-8 text holds the marker; the number deleted.
// Unreadable directories and files are passed over. Blocks.
[[nodiscard]] std::size_t remove_legacy_managed_hook_scripts(const std::filesystem::path& dir);

// The document as written: keys in ascending byte order at every depth, two-space
// indentation, no final line feed.
[[nodiscard]] std::string hooks_text(const base::json::Value& document);

// The commands of the managed entries in the hooks file, in file order; none when the
// file is missing. Errors: "read failed: ", "parse failed: " and the cause. Blocking.
[[nodiscard]] base::Result<std::vector<std::string>> read_managed_commands(const std::filesystem::path& hooks_file);

struct InstallTarget {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> bridge_dir = executable_directory();
};

struct InstallOutcome {
  std::string message;           // "installed hooks to <path>; removed <n> legacy hook files"
  std::filesystem::path hooks_file;
  std::vector<std::string> commands;  // the managed commands written, in table order
};

// Replaces the managed group of each of the seven events (the user's groups, and the
// user's entries in a group that also held ours, stay) and removes legacy scripts.
// Blocking. Errors, nothing written: "no home dir", "kivo-hook-bridge not found in
// <dir>" (hooks naming no bridge would run nothing), "mkdir failed: ", "read failed: ",
// "parse failed: ", "hooks.json root is not an object", "\"hooks\" is not a JSON object
// in <path>", "\"hooks.<event>\" is not a JSON array in <path>"; "write failed: "
// followed by the cause.
[[nodiscard]] base::Result<InstallOutcome> install(const InstallTarget& target);

// Removes every managed entry, and each group left empty by that (emptied event arrays
// stay), and legacy scripts; a missing file is left missing. The count is of entries. Blocking. Result: "removed <n> hooks from <path>; removed <m>
// legacy hook files". Errors: "no home dir", "read failed: ", "parse failed: ",
// "write failed: " followed by the cause.
[[nodiscard]] base::Result<std::string> uninstall(const InstallTarget& target);

}  // namespace kivo_tovik_agent_codex::installer
