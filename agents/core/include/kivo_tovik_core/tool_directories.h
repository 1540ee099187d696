// Where the agents' command-line tools live on a Linux machine: the system's and
// Homebrew's directories, the per-user layouts of the usual Node and tool managers, the
// process's PATH and the user's login-shell PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_tovik_core::tool_directories {

// In this order, the first of duplicates kept: /opt/homebrew/bin, /usr/local/bin,
// /usr/bin, /bin, /home/linuxbrew/.linuxbrew/bin; then below `home`: .linuxbrew/bin,
// .local/bin, .bun/bin, .volta/bin, .asdf/shims, .local/share/mise/shims,
// .local/share/pnpm, Library/pnpm, .npm-global/bin, the bin of the "prefix" that
// ~/.npmrc names, every .nvm/versions/node/<version>/bin (newest version first), fnm's
// .local/share/fnm/aliases/default/bin and .local/share/fnm/node-versions/<version>/
// installation/bin (newest first). Directories are listed whether or not they exist.
[[nodiscard]] std::vector<std::filesystem::path> agent_tool_directories(const std::optional<std::filesystem::path>& home);

// The absolute directories of a PATH value, in order (empty and relative entries left out).
[[nodiscard]] std::vector<std::filesystem::path> search_path_directories(std::string_view path);

// A process environment, name to value.
using ShellEnvironment = std::map<std::string, std::string>;

// What the login shell is asked to print before and after its environment.
inline constexpr std::string_view kLoginEnvironmentMarker = "murmex-login-environment";
inline constexpr std::string_view kLoginEnvironmentEndMarker = "murmex-login-environment-end";

// How long a login shell may take to answer before it is killed with its group.
inline constexpr std::chrono::milliseconds kLoginShellTimeout{5000};

// The environment an interactive login shell exports, read as a terminal starts one:
// `shell -lic` printing the start marker, `env -0` and the end marker, with standard input
// on /dev/null, in a session of its own (no controlling terminal) and killed with its
// group after `timeout`. What the start files print around it is ignored. Nothing when
// the shell is missing, fails, hangs or never prints both markers. Blocks.
[[nodiscard]] std::optional<ShellEnvironment> read_login_shell_environment(
    const std::filesystem::path& shell, std::chrono::milliseconds timeout = kLoginShellTimeout);

// The entries between the start marker's own line and the end marker of `output`,
// NUL-separated NAME=value; nothing when either marker is missing.
[[nodiscard]] std::optional<ShellEnvironment> parse_login_shell_environment(std::string_view output);

// Begins reading `shell`'s environment on a thread of its own, unless a read of it (with
// this $HOME, where it finds its start files) has begun already, and returns at once.
// Every later ask for that shell waits for this one read (at most kLoginShellTimeout) and
// shares its answer for the rest of the process.
void begin_login_shell_read(const std::filesystem::path& shell);

// The login shell's environment: the one read of `shell` (begun here if nothing began
// it), waited for. Thread-safe; blocks at most until that read ends.
[[nodiscard]] std::optional<ShellEnvironment> login_shell_environment(const std::filesystem::path& shell);

// One variable of the login shell's environment; nothing when it is unset, empty or the
// shell failed. Thread-safe; blocks as login_shell_environment.
[[nodiscard]] std::optional<std::string> login_shell_variable(const std::filesystem::path& shell,
                                                              const std::string& name);

// The PATH a login shell sets up (`login_shell_variable(shell, "PATH")`). Blocks as above.
[[nodiscard]] std::optional<std::string> login_shell_search_path(const std::filesystem::path& shell);

// The directories a tool is looked for in after its `known` ones: `path_directories`
// (the process's PATH), then the PATH of `login_shell` when one is named; each directory
// once, and none of `known`. Blocks while the login shell runs.
[[nodiscard]] std::vector<std::filesystem::path> searched_directories(
    const std::vector<std::filesystem::path>& known, const std::vector<std::filesystem::path>& path_directories,
    const std::optional<std::filesystem::path>& login_shell);

// The user's login shell: the password database's entry, else $SHELL, else /bin/sh.
[[nodiscard]] std::filesystem::path default_login_shell();

}  // namespace kivo_tovik_core::tool_directories
