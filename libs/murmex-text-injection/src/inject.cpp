// inject_text and prepare_target: the backend chosen by the target's kind.
#include "murmex_text_injection/inject.h"

#include "base/text.h"
#include "murmex_text_injection/cmux.h"
#include "murmex_text_injection/platform.h"
#include "murmex_text_injection/tmux.h"

namespace murmex_text_injection {

base::Status inject_text(const types::TuiTarget& target, std::string_view text, bool submit, const Host& host) {
  if (const auto* tmux = std::get_if<types::TmuxBackend>(&target.backend)) {
    return tmux::send_text_to_tmux_pane(tmux->pane_id, text, submit, tmux::on_server(host, *tmux));
  }
  if (std::holds_alternative<types::CmuxBackend>(target.backend)) {
    return cmux::send_text_to_cmux_target(target, text, submit, host);
  }
  return std::unexpected(std::string("Exact session delivery is unavailable for generic terminal windows"));
}

base::Status prepare_target(const types::TuiTarget& target, const Host& host) {
  if (const auto* tmux = std::get_if<types::TmuxBackend>(&target.backend)) {
    return tmux::activate_tmux_pane(tmux->pane_id, tmux::on_server(host, *tmux));
  }
  if (std::holds_alternative<types::CmuxBackend>(target.backend)) return cmux::activate_cmux_target(target, host);
  const auto& window = std::get<types::TerminalWindowBackend>(target.backend);
  if (window.process_id || window.tty) {
#if defined(__linux__)
    // The window whose process is the session's terminal, up the process tree; the
    // desktop layer knows the windows' processes.
    std::optional<std::string> tty;
    if (window.tty && !base::text::is_blank(*window.tty)) tty = std::string(base::text::trim(*window.tty));
    if (!window.process_id && !tty) return std::unexpected(std::string("No terminal process id or tty location hint"));
    if (host.desktop == nullptr) return std::unexpected(std::string("desktop focus layer is not set up"));
    return host.desktop->activate_terminal_window(window.process_id, tty);
#else
    return platform::macos::activate_terminal_app_location(window.process_id, window.tty, host);
#endif
  }
  if (auto woken = platform::wake_carrier_app(window.carrier_app, host); !woken) return woken;
  return platform::verify_frontmost_terminal(window.carrier_app, window.title_keywords, host);
}

}  // namespace murmex_text_injection
