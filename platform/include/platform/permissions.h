// Privacy permissions the product needs: their current status and the system request.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class Permission { Microphone, Accessibility, InputMonitoring, ScreenCapture };

enum class PermissionStatus { NotDetermined, Denied, Granted, Restricted };

// "microphone", "accessibility", "input_monitoring", "screen_capture".
[[nodiscard]] std::string_view to_string(Permission permission);
// "not_determined", "denied", "granted", "restricted".
[[nodiscard]] std::string_view to_string(PermissionStatus status);
[[nodiscard]] std::optional<Permission> parse_permission(std::string_view text);

// Permission checks and requests.
//
// Safe from any thread. `check` never prompts and does not block. `request` shows the
// system prompt where the system has one and the status is still undetermined, blocks the
// caller until the user answers or `timeout` passes, and answers the status after the
// request. A status already decided (denied, restricted, granted) is answered without a
// prompt: the system asks only once. Errors: a request that got no answer in time fails
// with "request <permission> permission: timed out after <n> ms"; a machine without the
// service fails with an "unsupported" error.
class Permissions {
 public:
  virtual ~Permissions() = default;

  [[nodiscard]] virtual base::Result<PermissionStatus> check(Permission permission) = 0;
  [[nodiscard]] virtual base::Result<PermissionStatus> request(Permission permission,
                                                               std::chrono::milliseconds timeout) = 0;
  // Opens the system settings page where the user can change the permission.
  [[nodiscard]] virtual base::Status open_settings(Permission permission) = 0;
};

}  // namespace platform
