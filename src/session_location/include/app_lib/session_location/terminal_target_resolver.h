// Terminal targets of agent sessions: a hook's terminal context turned into a cmux
// surface, a tmux pane or the terminal application's window; the exact iTerm2 and
// WezTerm identities of a context; and a session's terminal target through its route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"
#include "kivo_tovik_protocol/hook.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace app_lib::session_location {

using kivo_tovik_protocol::TerminalContext;
using murmex_text_injection::types::CmuxSurfaceInfo;
using murmex_text_injection::types::TuiTarget;
using TargetResult = base::Result<std::optional<TuiTarget>>;

namespace terminal_target_resolver {

// One kind of terminal. Stateless; `resolve` blocks while the terminal's tools run.
class TerminalTargetResolver {
 public:
  virtual ~TerminalTargetResolver() = default;
  [[nodiscard]] virtual std::string_view kind() const = 0;
  // None when the context does not concern this kind or nothing matches; an error when
  // discovery itself failed.
  [[nodiscard]] virtual TargetResult resolve(const TerminalContext& context,
                                             const murmex_text_injection::Host& host) const = 0;
};

class CmuxTerminalTargetResolver final : public TerminalTargetResolver {
 public:
  [[nodiscard]] std::string_view kind() const override { return "cmux"; }
  [[nodiscard]] TargetResult resolve(const TerminalContext& context,
                                     const murmex_text_injection::Host& host) const override;
};
class TmuxTerminalTargetResolver final : public TerminalTargetResolver {
 public:
  [[nodiscard]] std::string_view kind() const override { return "tmux"; }
  [[nodiscard]] TargetResult resolve(const TerminalContext& context,
                                     const murmex_text_injection::Host& host) const override;
};
class TerminalWindowTargetResolver final : public TerminalTargetResolver {
 public:
  [[nodiscard]] std::string_view kind() const override { return "terminal_window"; }
  [[nodiscard]] TargetResult resolve(const TerminalContext& context,
                                     const murmex_text_injection::Host& host) const override;
};

inline const CmuxTerminalTargetResolver CMUX_RESOLVER{};
inline const TmuxTerminalTargetResolver TMUX_RESOLVER{};
inline const TerminalWindowTargetResolver TERMINAL_WINDOW_RESOLVER{};

// cmux, then tmux, then the terminal window; the first target wins, the first error
// ends the search. A target without a working directory gets the context's.
[[nodiscard]] TargetResult resolve_terminal_target(const TerminalContext& context,
                                                   const murmex_text_injection::Host& host);
// Exactly "cmux" or "tmux" asks that resolver; anything else answers none.
[[nodiscard]] TargetResult resolve_terminal_api_target(const TerminalContext& context, std::string_view integration,
                                                       const murmex_text_injection::Host& host);
// Same surface id (also through the surface's raw JSON), same workspace and panel,
// same process, or the same tty once "/dev/" is dropped.
[[nodiscard]] bool cmux_surface_matches_context(const CmuxSurfaceInfo& surface, const TerminalContext& context);
// The terminal application's window by process and tty; none without both. Never fails.
[[nodiscard]] TargetResult terminal_app_target_by_context(const TerminalContext& context);
// The panel a listed surface names in its raw JSON ("panel_id", "panelId", "panel_ref",
// "panelRef"), if any.
[[nodiscard]] std::optional<std::string> cmux_surface_panel(const CmuxSurfaceInfo& surface);

}  // namespace terminal_target_resolver

namespace iterm2 {
// The trimmed iTerm2 session id when the context advertises iTerm2's API integration.
[[nodiscard]] std::optional<std::string> context_session_identity(const TerminalContext& context);
}  // namespace iterm2

namespace wezterm {
using delivery::WezTermIdentity;
// The trimmed pane id (none when blank) and the trimmed socket; none when the context
// carries tmux's pane (TMUX and TMUX_PANE): the agent runs in tmux, whose panes inherit
// WezTerm's variables from the tmux server's start.
[[nodiscard]] std::optional<WezTermIdentity> context_identity(const TerminalContext& context);
// "pane=<pane>;socket=<socket or nothing>".
[[nodiscard]] std::string identity_generation_value(const WezTermIdentity& identity);
// Activates the pane on the runtime's blocking pool; the pane activation's error, or
// "join WezTerm activation: <cause>".
[[nodiscard]] boost::asio::awaitable<base::Status> activate_identity(AppHandle app, WezTermIdentity identity);
}  // namespace wezterm

// The session's terminal target: none without a route or terminal context, and none for
// a Codex session inside the Codex desktop application; resolution errors as they are.
// Blocks while discovery runs.
[[nodiscard]] TargetResult resolve_session_target(std::string_view provider_key, std::string_view session_id,
                                                  const murmex_text_injection::Host& host);
// The body of the command of that name: none for an unrouted provider or a blank session.
[[nodiscard]] TargetResult resolve_session_location_target(std::string provider, std::string session_id,
                                                           const murmex_text_injection::Host& host);

// The injection host of the process-wide delivery services (the product's tools, its
// desktop focus layer).
[[nodiscard]] const murmex_text_injection::Host& injection_host();

}  // namespace app_lib::session_location
