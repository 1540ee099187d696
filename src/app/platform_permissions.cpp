#include "app_lib/platform_permissions.h"

namespace app_lib::permissions {
namespace {

platform::Permission to_platform(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return platform::Permission::Microphone;
    case PermissionKind::accessibility: return platform::Permission::Accessibility;
    case PermissionKind::input_monitoring: return platform::Permission::InputMonitoring;
    case PermissionKind::screen_capture: return platform::Permission::ScreenCapture;
  }
  return platform::Permission::Microphone;
}

base::Result<PermissionStatus> from_platform(base::Result<platform::PermissionStatus> status) {
  if (!status) return base::fail(std::move(status.error()));
  switch (*status) {
    case platform::PermissionStatus::NotDetermined: return PermissionStatus::not_determined;
    case platform::PermissionStatus::Denied: return PermissionStatus::denied;
    case platform::PermissionStatus::Granted: return PermissionStatus::granted;
    case platform::PermissionStatus::Restricted: return PermissionStatus::restricted;
  }
  return PermissionStatus::denied;
}

}  // namespace

base::Result<PermissionStatus> PlatformPermissionService::check(PermissionKind kind) {
  return from_platform(backend_->check(to_platform(kind)));
}

base::Result<PermissionStatus> PlatformPermissionService::request(PermissionKind kind) {
  return from_platform(backend_->request(to_platform(kind), request_timeout_));
}

}  // namespace app_lib::permissions
