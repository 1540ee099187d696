// The X11 desktop installed at start for this process's system_* factories.
#pragma once

#include "platform/x11/desktop.h"

namespace platform::x11::detail {

// The desktop `install_system_x11_desktop` installed; null when none was.
[[nodiscard]] const Desktop* installed_x11_desktop();

}  // namespace platform::x11::detail
