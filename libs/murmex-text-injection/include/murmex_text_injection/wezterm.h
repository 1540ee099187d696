// WezTerm: activate a pane through `wezterm cli`, then bring WezTerm to the front.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace murmex_text_injection::wezterm {

// The carrier woken after a pane is activated.
[[nodiscard]] types::TuiCarrierApp wezterm_carrier();

// Runs "cli --no-auto-start activate-pane --pane-id {pane}" with WEZTERM_UNIX_SOCKET set
// to the socket (removed without one), then wakes WezTerm. Blocks while wezterm runs.
[[nodiscard]] base::Status activate_wezterm_pane(std::string_view pane_id, const std::optional<std::string>& socket_path,
                                                 const Host& host = default_host());

}  // namespace murmex_text_injection::wezterm
