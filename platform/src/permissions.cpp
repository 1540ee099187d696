// Names of permissions and their status values.
#include "platform/permissions.h"

namespace platform {

std::string_view to_string(Permission permission) {
  switch (permission) {
    case Permission::Microphone: return "microphone";
    case Permission::Accessibility: return "accessibility";
    case Permission::InputMonitoring: return "input_monitoring";
    case Permission::ScreenCapture: return "screen_capture";
  }
  return "unknown";
}

std::string_view to_string(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::NotDetermined: return "not_determined";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Restricted: return "restricted";
  }
  return "unknown";
}

std::optional<Permission> parse_permission(std::string_view text) {
  for (Permission p : {Permission::Microphone, Permission::Accessibility, Permission::InputMonitoring,
                       Permission::ScreenCapture}) {
    if (to_string(p) == text) return p;
  }
  return std::nullopt;
}

}  // namespace platform
