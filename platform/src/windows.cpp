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

}  // namespace platform
