// Finding the tmux pane of an agent session from the terminal context its hooks carry.
#pragma once

#include <optional>

#include "base/error.h"
#include "kivo_tovik_protocol/hook.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace app_lib::tui_targets::tmux {

// True when the context names this pane by pane identifier, session name, process or
// tty (a /dev/ path equals its bare device name).
[[nodiscard]] bool pane_matches_context(const murmex_text_injection::types::TmuxPaneInfo& pane,
                                        const kivo_tovik_protocol::TerminalContext& context);

// The pane of the session, ranked over all panes: a pane-identifier match first, then a
// process match, then a tty match; a session name alone decides only when the session
// has exactly one pane. None when nothing decides; the listing's error is returned.
[[nodiscard]] base::Result<std::optional<murmex_text_injection::types::TuiTarget>> resolve_tmux_target_by_context(
    const kivo_tovik_protocol::TerminalContext& context,
    const murmex_text_injection::Host& host = murmex_text_injection::default_host());

}  // namespace app_lib::tui_targets::tmux
