// Helpers shared by every window registry.
#include "platform/windows.h"

namespace platform {

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string window_not_found(std::string_view label) {
  return "window not found: " + std::string(label);
}

std::string no_native_window(std::string_view what) {
  return "unsupported: " + std::string(what) + " has no native window on this machine";
}

base::Result<NativeFrame> Windows::native_frame(std::string_view label) const {
  return base::fail(no_native_window(label));
}
base::Status Windows::set_native_frame(std::string_view label, NativeFrame, bool, bool) {
  return base::fail(no_native_window(label));
}
base::Status Windows::order_front(std::string_view label) { return base::fail(no_native_window(label)); }
base::Status Windows::set_panel_properties(std::string_view label, const PanelProperties&) {
  return base::fail(no_native_window(label));
}
base::Status Windows::set_ignore_cursor_events(std::string_view label, bool) {
  return base::fail(no_native_window(label));
}

}  // namespace platform
