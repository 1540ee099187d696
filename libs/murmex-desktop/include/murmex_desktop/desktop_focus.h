// The product's platform::DesktopFocus: the desktop layer's focus and activation
// operations over the desktop families.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "murmex_desktop/services.h"
#include "platform/desktop_focus.h"

namespace murmex_desktop {

// The focus layer over `services`; thread-safe (it keeps no state of its own).
[[nodiscard]] std::shared_ptr<platform::DesktopFocus> make_desktop_focus(DesktopServices services);

// The platform's own focus layer with the focused element from the accessibility of
// `services`. Its selected text is read without a key sent: the selection of the
// frontmost application's focused element where accessibility tells one (an empty one is
// no selection), else that application's own selection where the platform keeps one
// (X11's PRIMARY).
[[nodiscard]] std::shared_ptr<platform::DesktopFocus> make_platform_desktop_focus(
    std::shared_ptr<platform::DesktopFocus> platform, DesktopServices services);

// The names this program's windows and its helper processes' (a page shown as a window of
// its own, the pet) carry: the installed desktop entry's id "murmex" (a Wayland app id, a
// GTK program name, so the accessible application name and the X11 class instance) and
// the application identifier "com.murmex.app".
[[nodiscard]] const std::vector<std::string>& own_app_ids();
// Whether `name` is one of them, ignoring ASCII case.
[[nodiscard]] bool is_own_app_id(std::string_view name);

// This machine's focus layer: on Linux the platform's own (the X11 session's) with the
// selection read as above, elsewhere the layer over the system's families.
[[nodiscard]] std::shared_ptr<platform::DesktopFocus> system_desktop_focus();

}  // namespace murmex_desktop
