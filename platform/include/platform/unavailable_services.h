// Backends for a desktop that offers no such service: privacy permissions without a
// permission service, global shortcuts without a shortcut service and a physical key
// state nobody can read. Each answers the service's failure and keeps nothing.
#pragma once

#include <string>

#include "platform/permissions.h"
#include "platform/shortcuts.h"

namespace platform {

// Every permission reads "not determined" (nothing was ever granted or refused) and a
// request shows no prompt: it fails with "request <permission> permission: no
// permission prompt on this system", as does opening the settings page. Stateless;
// safe from any thread.
class UnavailablePermissions final : public Permissions {
 public:
  [[nodiscard]] base::Result<PermissionStatus> check(Permission permission) override;
  [[nodiscard]] base::Result<PermissionStatus> request(Permission permission,
                                                       std::chrono::milliseconds timeout) override;
  [[nodiscard]] base::Status open_settings(Permission permission) override;
};

// Registration fails with "global shortcuts: not available (<reason>)", so no shortcut
// is taken for registered when it could never fire. Nothing is ever registered;
// unregistering fails as for any text that is not registered. Stateless apart from the
// reason; safe from any thread.
class UnavailableGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableGlobalShortcuts(std::string reason);
  [[nodiscard]] base::Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override;
  [[nodiscard]] base::Status unregister_shortcut(std::string_view shortcut) override;
  [[nodiscard]] bool is_registered(std::string_view shortcut) const override;
  [[nodiscard]] std::vector<std::string> registered() const override;
  // "global shortcuts: not available (<reason>)".
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Every read fails with "physical key state: not available (<reason>)". Safe from any thread.
class UnavailableKeyState final : public PhysicalKeyState {
 public:
  explicit UnavailableKeyState(std::string reason);
  [[nodiscard]] base::Result<bool> is_key_down(std::uint16_t keycode) const override;

 private:
  std::string message_;
};

}  // namespace platform
