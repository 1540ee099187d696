// Copies the polish context's delivery profile and focused application into the records
// delivery takes, whichever record types the polish context carries.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "app_lib/delivery/types.h"

namespace app_lib::voice_input::detail {

inline delivery::DeliveryProfilePlanKind plan_kind_of(delivery::DeliveryProfilePlanKind kind) { return kind; }
inline delivery::DeliveryProfilePlanKind plan_kind_of(std::string_view wire) {
  if (wire == "system_smart_key") return delivery::DeliveryProfilePlanKind::SystemSmartKey;
  if (wire == "apple_notes_native") return delivery::DeliveryProfilePlanKind::AppleNotesNative;
  return delivery::DeliveryProfilePlanKind::Plain;
}
// Another plan-kind enumeration, through its wire name.
template <class E>
  requires std::is_enum_v<E>
delivery::DeliveryProfilePlanKind plan_kind_of(E kind) {
  return plan_kind_of(std::string_view(wire_name(kind)));
}

template <class P>
std::optional<delivery::DeliveryProfileContext> as_delivery_profile(const std::optional<P>& profile) {
  if (!profile) return std::nullopt;
  if constexpr (std::is_same_v<P, delivery::DeliveryProfileContext>) {
    return *profile;
  } else {
    delivery::DeliveryProfileContext out;
    out.id = profile->id;
    out.label = profile->label;
    out.plan_kind = plan_kind_of(profile->plan_kind);
    out.system_smart_key_id = profile->system_smart_key_id;
    return out;
  }
}

template <class F>
std::optional<delivery::FocusedAppProfileContext> as_delivery_focused_app(const std::optional<F>& app) {
  if (!app) return std::nullopt;
  if constexpr (std::is_same_v<F, delivery::FocusedAppProfileContext>) {
    return *app;
  } else {
    return delivery::FocusedAppProfileContext{app->platform_identity, app->display_name, app->process_id,
                                              app->executable_path};
  }
}

}  // namespace app_lib::voice_input::detail
