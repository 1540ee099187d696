// Where the agents keep their own files, honouring the variables they relocate them by.
#pragma once

#include <filesystem>
#include <string>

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

// One agent's directory and where it was taken from.
struct HomeChoice {
  std::filesystem::path dir;
  std::string source;  // "$CODEX_HOME", "$CODEX_HOME of the login shell /bin/zsh", "default"
};

struct AdoptedHomes {
  HomeChoice claude;
  HomeChoice codex;
  // "Claude Code <dir> (<source>), Codex <dir> (<source>)", for the start-up log.
  [[nodiscard]] std::string describe() const;
};

// A program started by the desktop does not see what the user's shell start files
// export: CLAUDE_CONFIG_DIR and CODEX_HOME missing from this process's environment are
// taken from `login_shell`'s (an absolute path only) and exported here, so the functions
// above and the agents this process starts agree with the agents the user runs. Call it
// once at start, before other threads read the environment; runs the login shell (at most
// 5 s) unless both are set already.
AdoptedHomes adopt_login_shell_homes(const std::filesystem::path& home, const std::filesystem::path& login_shell);

}  // namespace kivo_tovik_core::agent_homes
