// The Wayland families' openers (one a family, each filling its members of the desktop
// or answering why the compositor cannot serve it) and their failure wording.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/wayland/desktop.h"
#include "wayland/connection.h"

namespace platform::wayland::detail {

using FamilyOpener = base::Status (*)(const std::shared_ptr<Connection>& conn, const DesktopOptions& options,
                                      Desktop& desktop);

// "<family>: the compositor offers no <interface> (<protocol>)".
[[nodiscard]] std::string missing_protocol(std::string_view family, std::string_view interface,
                                           std::string_view protocol);
// "<family>: the compositor withdrew <interface>".
[[nodiscard]] std::string withdrawn_protocol(std::string_view family, std::string_view interface);

// The virtual keyboard: `keys` and `synthesis`.
[[nodiscard]] base::Status open_virtual_keyboard(const std::shared_ptr<Connection>& conn, const DesktopOptions& options,
                                                 Desktop& desktop);

}  // namespace platform::wayland::detail
