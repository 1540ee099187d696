// Terminal integrations: which terminal program (and tmux) a terminal context names,
// with its deep link where the terminal has one. Pure functions; never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_tovik_protocol/hook.h"

namespace kivo_tovik_core::hooks::terminal {

using kivo_tovik_protocol::TerminalContext;
using kivo_tovik_protocol::TerminalIntegration;

// At most one terminal entry (cmux, iterm2, wezterm, ghostty, apple_terminal,
// windows_terminal, conemu: the first that matches) followed by at most one "tmux".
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

}  // namespace kivo_tovik_core::hooks::terminal
