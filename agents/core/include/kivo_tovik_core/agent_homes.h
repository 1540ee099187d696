// Where the agents keep their own files, honouring the variables they relocate them by.
#pragma once

#include <filesystem>

namespace kivo_tovik_core::agent_homes {

// Claude Code's configuration directory: $CLAUDE_CONFIG_DIR when it is an absolute
// path, else `home`/.claude (settings.json, projects/, sessions/ live there).
[[nodiscard]] std::filesystem::path claude_config_dir(const std::filesystem::path& home);

// Codex's directory: $CODEX_HOME when it is an absolute path, else `home`/.codex
// (hooks.json, sessions/, the global state file).
[[nodiscard]] std::filesystem::path codex_home(const std::filesystem::path& home);

// The XDG configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// `home`/.config.
[[nodiscard]] std::filesystem::path xdg_config_home(const std::filesystem::path& home);

}  // namespace kivo_tovik_core::agent_homes
