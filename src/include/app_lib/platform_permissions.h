// The permission service over the platform layer's permission checks and requests.
#pragma once

#include <chrono>
#include <memory>

#include "app_lib/permissions.h"
#include "platform/permissions.h"

namespace app_lib::permissions {

// Forwards checks and requests to platform::Permissions. A request waits at most
// `request_timeout` for the user's answer. Thread-safe.
class PlatformPermissionService final : public PermissionService {
 public:
  explicit PlatformPermissionService(std::shared_ptr<platform::Permissions> backend,
                                     std::chrono::milliseconds request_timeout = std::chrono::seconds(60))
      : backend_(std::move(backend)), request_timeout_(request_timeout) {}

  [[nodiscard]] base::Result<PermissionStatus> check(PermissionKind kind) override;
  [[nodiscard]] base::Result<PermissionStatus> request(PermissionKind kind) override;

 private:
  std::shared_ptr<platform::Permissions> backend_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace app_lib::permissions
