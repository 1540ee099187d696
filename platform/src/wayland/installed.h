// The Wayland desktop installed at start for this process's system_* factories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wayland/desktop.h"

namespace platform::wayland::detail {

// The desktop `install_system_wayland_desktop` installed; null when none was.
[[nodiscard]] const Desktop* installed_wayland_desktop();

// Why the installed Wayland desktop does not serve `family`; none when it does or when
// no Wayland desktop was installed.
[[nodiscard]] std::optional<std::string> wayland_unavailable(std::string_view family);

}  // namespace platform::wayland::detail
