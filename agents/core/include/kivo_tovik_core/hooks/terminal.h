// Terminal integrations: which terminal program (and tmux) a terminal context names,
// with its deep link where the terminal has one. Pure functions; never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::terminal {

using kivo_tovik_protocol::TerminalContext;
using kivo_tovik_protocol::TerminalIntegration;

// At most one terminal entry (cmux, iterm2, wezterm, ghostty, apple_terminal,
// windows_terminal, conemu, then the Linux terminals by program name: vscode,
// gnome_terminal, konsole, kitty, alacritty, foot, tilix, vte; the first that matches)
// followed by at most one "tmux".
[[nodiscard]] std::vector<TerminalIntegration> resolve_terminal_integrations(const TerminalContext& context);

// Capabilities [deep_link, api_integration] with the flag, [api_integration] without.
[[nodiscard]] TerminalIntegration integration(std::string id, bool with_deep_link,
                                              std::optional<std::string> deep_link);

// Appends unless an integration with the same id is already listed.
void push_unique(std::vector<TerminalIntegration>& list, TerminalIntegration integration);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode_component(std::string_view text);

// The terminal program is "conemu", ignoring ASCII case.
[[nodiscard]] bool is_conemu(const TerminalContext& context);

// The program of a Linux terminal that sets no TERM_PROGRAM, from what it does set: a
// TERM of its own ("xterm-kitty", "alacritty", "foot...", "xterm-ghostty"), else
// KONSOLE_VERSION ("konsole"), KITTY_WINDOW_ID ("kitty"), ALACRITTY_WINDOW_ID
// ("alacritty"), GNOME_TERMINAL_SCREEN or GNOME_TERMINAL_SERVICE ("gnome-terminal"),
// TILIX_ID ("tilix"), VTE_VERSION (any other VTE terminal: "vte"). Nothing otherwise.
[[nodiscard]] std::optional<std::string> linux_terminal_program(const base::EnvLookup& env);

// The controlling terminal of process `pid` as its device path ("/dev/pts/3",
// "/dev/tty2"), read from <proc_root>/<pid>/stat; nothing without one or when the process
// is gone.
[[nodiscard]] std::optional<std::string> controlling_terminal(std::uint32_t pid,
                                                              const std::filesystem::path& proc_root = "/proc");

// The program that drives the terminal of process `pid`: the first of its parents that
// does not share its controlling terminal (the terminal emulator, or the tmux server),
// by its executable's file name, else its command name; nothing when `pid` has no
// controlling terminal or a parent cannot be read.
[[nodiscard]] std::optional<std::string> terminal_emulator_program(std::uint32_t pid,
                                                                   const std::filesystem::path& proc_root = "/proc");

}  // namespace kivo_tovik_core::hooks::terminal
