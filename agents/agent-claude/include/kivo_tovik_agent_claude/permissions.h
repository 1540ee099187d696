// Claude Code's permission rules in its user settings (~/.claude/settings.json): allow
// rules appended to `permissions.allow`, written through the crash-safe writer under
// the file's lock, so concurrent answers never lose each other's rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json/codec.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace kivo_tovik_agent_claude::permissions {

inline constexpr std::string_view kHomeUnavailable = "Claude settings home directory is unavailable";

// `home`/.claude/settings.json, or kHomeUnavailable when there is no home.
[[nodiscard]] base::Result<std::filesystem::path> claude_settings_path(
    const std::optional<std::filesystem::path>& home);

// Appends each trimmed rule not already present (as a string with exactly that text)
// to settings.permissions.allow, creating the object and the list where missing; true
// when something was added. Errors: "Claude settings must be a JSON object", "Claude
// settings permissions must be a JSON object", "Claude settings permissions.allow must
// be an array"; the settings are then unchanged.
[[nodiscard]] base::Result<bool> append_scoped_allow_rules(base::json::Value& settings,
                                                           const std::vector<std::string>& rules);

// The settings text as written: pretty JSON, two-space indentation, keys of every object
// in ascending order, no trailing line break.
[[nodiscard]] std::string settings_text(const base::json::Value& settings);

// Adds the rules to the settings file of `home` on the blocking pool: a missing file
// counts as {}; nothing is written when nothing was added. A link stays a link (its
// target is replaced) and the file keeps its mode. Errors: the path's, "read Claude
// settings: ", "parse Claude settings: ", append's texts, "create Claude settings
// directory: ", "write Claude settings: " followed by the cause, "background task
// failed" when the worker failed.
[[nodiscard]] boost::asio::awaitable<base::Status> persist_scoped_allow_rules(
    base::rt::Runtime& runtime, std::optional<std::filesystem::path> home, std::vector<std::string> rules);

// The same, blocking the calling thread.
[[nodiscard]] base::Status persist_scoped_allow_rules_blocking(const std::filesystem::path& path,
                                                               const std::vector<std::string>& rules);

}  // namespace kivo_tovik_agent_claude::permissions
