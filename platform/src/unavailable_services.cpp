// The backends of services this desktop does not offer: each call answers the failure.
#include "platform/unavailable_services.h"

#include <utility>

namespace platform {

base::Result<PermissionStatus> UnavailablePermissions::check(Permission) { return PermissionStatus::NotDetermined; }

base::Result<PermissionStatus> UnavailablePermissions::request(Permission permission, std::chrono::milliseconds) {
  return base::fail("request " + std::string(to_string(permission)) + " permission",
                    "no permission prompt on this system");
}

base::Status UnavailablePermissions::open_settings(Permission permission) {
  return base::fail("open " + std::string(to_string(permission)) + " permission settings",
                    "no permission settings on this system");
}

UnavailableGlobalShortcuts::UnavailableGlobalShortcuts(std::string reason)
    : message_("global shortcuts: not available (" + std::move(reason) + ")") {}

base::Status UnavailableGlobalShortcuts::register_shortcut(std::string_view, ShortcutHandler) {
  return base::fail(message_);
}

base::Status UnavailableGlobalShortcuts::unregister_shortcut(std::string_view shortcut) {
  return base::fail("unregister shortcut " + std::string(shortcut) + ": not registered");
}

bool UnavailableGlobalShortcuts::is_registered(std::string_view) const { return false; }

std::vector<std::string> UnavailableGlobalShortcuts::registered() const { return {}; }

UnavailableKeyState::UnavailableKeyState(std::string reason)
    : message_("physical key state: not available (" + std::move(reason) + ")") {}

base::Result<bool> UnavailableKeyState::is_key_down(std::uint16_t) const { return base::fail(message_); }

}  // namespace platform
