// The privacy permissions the application checks and requests, behind a small
// interface the platform layer implements.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::permissions {

enum class PermissionKind { microphone, accessibility, input_monitoring, screen_capture };
constexpr auto json_enum(base::json::Tag<PermissionKind>) {
  using namespace base::json;
  using K = PermissionKind;
  return enumeration<K>("PermissionKind", enumerator(K::microphone, "microphone"),
                        enumerator(K::accessibility, "accessibility"),
                        enumerator(K::input_monitoring, "inputMonitoring"),
                        enumerator(K::screen_capture, "screenCapture"));
}

enum class PermissionStatus { granted, denied, not_determined, restricted };
constexpr auto json_enum(base::json::Tag<PermissionStatus>) {
  using namespace base::json;
  using S = PermissionStatus;
  return enumeration<S>("PermissionStatus", enumerator(S::granted, "granted"), enumerator(S::denied, "denied"),
                        enumerator(S::not_determined, "notDetermined"), enumerator(S::restricted, "restricted"));
}

// Managed under PermissionService by whoever provides a backend. Calls
// may block (a request can wait for the user's answer); thread-safe.
class PermissionService {
 public:
  virtual ~PermissionService() = default;
  [[nodiscard]] virtual base::Result<PermissionStatus> check(PermissionKind kind) = 0;
  [[nodiscard]] virtual base::Result<PermissionStatus> request(PermissionKind kind) = 0;
};

}  // namespace app_lib::permissions
