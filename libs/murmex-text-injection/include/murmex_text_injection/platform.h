// Carrier applications and terminal windows: the desktop identity of a carrier, waking
// it, checking the front window (once or retrying), and bringing an iTerm2 session or a
// Terminal.app tab to the front. Every call blocks its thread; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace murmex_text_injection::platform {

[[nodiscard]] DesktopAppIdentity desktop_focus_target(const types::TuiCarrierApp& carrier);

// activate_app of the desktop layer; its focus error's text on failure.
[[nodiscard]] base::Status wake_carrier_app(const types::TuiCarrierApp& carrier, const Host& host = default_host());

// One check: the carrier is in front and, with keywords, the front window's title
// (read through osascript) contains one of them, ignoring case.
[[nodiscard]] base::Status platform_verify_frontmost(const types::TuiCarrierApp& carrier,
                                                     const std::vector<std::string>& title_keywords,
                                                     const Host& host = default_host());

// Up to 10 checks 100 ms apart; focus errors that cannot change stop at once.
[[nodiscard]] base::Status verify_frontmost_terminal(const types::TuiCarrierApp& carrier,
                                                     const std::vector<std::string>& title_keywords,
                                                     const Host& host = default_host());

// As verify_frontmost_terminal within `limit_ms` (the last pause cut to what is left).
[[nodiscard]] base::Status verify_frontmost_terminal_with_timeout(const types::TuiCarrierApp& carrier,
                                                                  const std::vector<std::string>& title_keywords,
                                                                  std::uint64_t limit_ms,
                                                                  const Host& host = default_host());

// Accepts "[w{n}t{n}p{n}:]GUID"; returns the upper-case GUID once the session is selected.
[[nodiscard]] base::Result<std::string> activate_iterm2_session(std::string_view identity,
                                                                const Host& host = default_host());

namespace macos {

// The Terminal.app tab of `tty`, else the application owning `process_id` or one of
// its ancestors (found with `ps -o ppid= -p`), up to 16 processes.
[[nodiscard]] base::Status activate_terminal_app_location(std::optional<std::uint32_t> process_id,
                                                          const std::optional<std::string>& tty,
                                                          const Host& host = default_host());

namespace iterm2 {

[[nodiscard]] base::Status activate_iterm2_session(std::string_view guid, const Host& host = default_host());

// False for a missing session or an unreadable id; else byte-for-byte equality.
[[nodiscard]] bool session_guid_matches(const std::optional<std::string>& session_id, std::string_view guid);

}  // namespace iterm2
}  // namespace macos
}  // namespace murmex_text_injection::platform
