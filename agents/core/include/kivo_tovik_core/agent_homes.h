// Where the agents keep their own files, honouring the variables they relocate them by.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process/command.h"

namespace kivo_tovik_core::agent_homes {

// Claude Code's configuration directory: $CLAUDE_CONFIG_DIR when it is an absolute
// path, else the followed login shell's absolute $CLAUDE_CONFIG_DIR (see
// follow_login_shell), else `home`/.claude (settings.json, projects/, sessions/ live there).
// Thread-safe; while the login shell is still being read, waits for it (bounded).
[[nodiscard]] std::filesystem::path claude_config_dir(const std::filesystem::path& home);

// Codex's directory: $CODEX_HOME, else the followed login shell's, else `home`/.codex
// (hooks.json, sessions/, the global state file); as claude_config_dir.
[[nodiscard]] std::filesystem::path codex_home(const std::filesystem::path& home);

// What an agent's file path is without a home.
inline constexpr std::string_view kNoHomeDir = "no home dir";

// `name` in the directory `dir_of` (claude_config_dir, codex_home) gives for `home`;
// kNoHomeDir when there is no home or it is empty.
[[nodiscard]] base::Result<std::filesystem::path> agent_file(
    const std::optional<std::filesystem::path>& home, std::filesystem::path (*dir_of)(const std::filesystem::path&),
    std::string_view name);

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
  // "Claude Code <dir> (<source>), Codex <dir> (<source>)", for the log.
  [[nodiscard]] std::string describe() const;
};

// A program started by the desktop does not see what the user's shell start files
// export: CLAUDE_CONFIG_DIR and CODEX_HOME missing from this process's environment are
// taken from `login_shell`'s (read as a terminal reads it, once, on a thread of its own,
// begun here unless this process names both itself). Returns at once; the environment of
// this process is never changed. No shell (nullopt): the process's own values and the
// defaults only. Thread-safe.
void follow_login_shell(const std::optional<std::filesystem::path>& login_shell);

// Both homes and where each was taken from. Waits for the login shell as above.
[[nodiscard]] AdoptedHomes adopted_homes(const std::filesystem::path& home);

// Sets in `env` the homes taken from the login shell, so that the agents this process
// starts agree with the agents the user runs. Waits for the login shell as above.
void export_login_shell_homes(base::process::Environment& env);

}  // namespace kivo_tovik_core::agent_homes
