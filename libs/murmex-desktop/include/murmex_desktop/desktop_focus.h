// The product's platform::DesktopFocus: the desktop layer's focus and activation
// operations over the desktop families.
#pragma once

#include <memory>

#include "murmex_desktop/services.h"
#include "platform/desktop_focus.h"

namespace murmex_desktop {

// The focus layer over `services`; thread-safe (it keeps no state of its own).
[[nodiscard]] std::shared_ptr<platform::DesktopFocus> make_desktop_focus(DesktopServices services);

// This machine's focus layer: on Linux the platform's own answer (desktop focus is
// unsupported), elsewhere the layer over the system's families.
[[nodiscard]] std::shared_ptr<platform::DesktopFocus> system_desktop_focus();

}  // namespace murmex_desktop
