// The displays of the desktop session and the mouse pointer, for a window registry that
// has no window system of its own to ask.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/windows.h"

namespace platform {

// Thread-safe; every call asks the window system afresh.
class Displays {
 public:
  virtual ~Displays() = default;
  // Displays in the window system's order.
  [[nodiscard]] virtual base::Result<std::vector<Monitor>> monitors() const = 0;
  // The primary display, else the first; none without displays.
  [[nodiscard]] virtual base::Result<std::optional<Monitor>> primary() const = 0;
  // The pointer in desktop coordinates.
  [[nodiscard]] virtual base::Result<PhysicalPosition> cursor() const = 0;
};

// The displays of the X11 session installed at start (install_system_x11_desktop);
// without one every call fails with "unsupported: no X11 session".
[[nodiscard]] std::shared_ptr<Displays> system_displays();

}  // namespace platform
