// The on-screen window list: every window the window server shows, front to back, with
// the facts the desktop layer reads (layer, owning process, title, bounds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// A window's frame in global display points, as the window server gives it.
struct WindowBounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// One entry of the window list. A field the window server left out, or gave in a form
// that cannot be read as its type, is absent.
struct WindowListEntry {
  // False for an entry that is not a window description at all (it carries nothing).
  bool is_description = true;
  std::optional<std::int32_t> layer{};
  std::optional<std::int32_t> owner_pid{};
  std::optional<std::int32_t> window_number{};
  std::optional<std::string> owner_name{};  // X11: the WM_CLASS class (else instance)
  std::optional<std::string> title{};
  std::optional<WindowBounds> bounds{};  // absent when it does not read as a rectangle
  friend bool operator==(const WindowListEntry&, const WindowListEntry&) = default;
};

// Synchronous, thread-safe.
class WindowList {
 public:
  virtual ~WindowList() = default;
  // The on-screen windows without desktop elements, front to back. An error when the
  // window server gives no list.
  [[nodiscard]] virtual base::Result<std::vector<WindowListEntry>> on_screen_windows() = 0;
};

// This machine's window list: on an X11 session the window manager's managed windows;
// without one "Window list is unsupported on Linux".
[[nodiscard]] std::shared_ptr<WindowList> system_window_list();

}  // namespace platform
