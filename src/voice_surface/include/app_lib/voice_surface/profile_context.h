// The two records through which the focused application and its chosen delivery profile
// reach prompts, delivery and other modules, with their JSON forms. Plain values,
// header-only except `FocusedAppProfileContext::from`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace platform {
struct FocusedApp;
}  // namespace platform

namespace app_lib::voice_surface {

// How delivery puts a profile's text into its target. Wire form "plain",
// "system_smart_key", "apple_notes_native" (YAML and JSON).
enum class DeliveryProfilePlanKind : std::uint8_t { Plain, SystemSmartKey, AppleNotesNative };

constexpr auto json_enum(base::json::Tag<DeliveryProfilePlanKind>) {
  using namespace base::json;
  using K = DeliveryProfilePlanKind;
  return enumeration<K>("DeliveryProfilePlanKind", enumerator(K::Plain, "plain"),
                        enumerator(K::SystemSmartKey, "system_smart_key"),
                        enumerator(K::AppleNotesNative, "apple_notes_native"));
}

// "plain", "system_smart_key", "apple_notes_native".
[[nodiscard]] constexpr std::string_view wire_name(DeliveryProfilePlanKind kind) noexcept {
  switch (kind) {
    case DeliveryProfilePlanKind::Plain: return "plain";
    case DeliveryProfilePlanKind::SystemSmartKey: return "system_smart_key";
    case DeliveryProfilePlanKind::AppleNotesNative: return "apple_notes_native";
  }
  return "plain";
}

// "Plain", "SystemSmartKey", "AppleNotesNative".
[[nodiscard]] constexpr std::string_view debug_name(DeliveryProfilePlanKind kind) noexcept {
  switch (kind) {
    case DeliveryProfilePlanKind::Plain: return "Plain";
    case DeliveryProfilePlanKind::SystemSmartKey: return "SystemSmartKey";
    case DeliveryProfilePlanKind::AppleNotesNative: return "AppleNotesNative";
  }
  return "Plain";
}

// The delivery profile chosen for an application, without its match rules.
// JSON {"id", "label", "prompt_hint", "plan_kind", "system_smart_key_id"} in that order;
// "system_smart_key_id" is left out when absent. `prompt_hint` is the last member so
// that positional initialisers written before it existed still compile.
struct DeliveryProfileContext {
  std::string id;
  std::string label;
  DeliveryProfilePlanKind plan_kind = DeliveryProfilePlanKind::Plain;
  std::optional<std::string> system_smart_key_id{};
  std::string prompt_hint{};
  friend bool operator==(const DeliveryProfileContext&, const DeliveryProfileContext&) = default;
};

constexpr auto json_record(base::json::Tag<DeliveryProfileContext>) {
  using namespace base::json;
  using D = DeliveryProfileContext;
  return record<D>("DeliveryProfileContext", field("id", &D::id), field("label", &D::label),
                   field("prompt_hint", &D::prompt_hint), field("plan_kind", &D::plan_kind),
                   field("system_smart_key_id", &D::system_smart_key_id).skip_if_none());
}

// The focused application as delivery profiles see it. JSON {"platform_identity",
// "display_name", "process_id", "executable_path"} in that order; absent texts are null,
// an absent "process_id" is left out. The window id stays out of the JSON.
struct FocusedAppProfileContext {
  std::optional<std::string> platform_identity{};  // the bundle identifier on macOS
  std::optional<std::string> display_name{};
  std::optional<std::uint32_t> process_id{};
  std::optional<std::string> executable_path{};
  // The window in front (X11): what tells the target apart when no process id is known.
  std::optional<std::uint32_t> window_id{};

  // Copies the platform identity, display name, process id, executable path and window.
  [[nodiscard]] static FocusedAppProfileContext from(const platform::FocusedApp& app);
  friend bool operator==(const FocusedAppProfileContext&, const FocusedAppProfileContext&) = default;
};

constexpr auto json_record(base::json::Tag<FocusedAppProfileContext>) {
  using namespace base::json;
  using F = FocusedAppProfileContext;
  return record<F>("FocusedAppProfileContext", field("platform_identity", &F::platform_identity),
                   field("display_name", &F::display_name), field("process_id", &F::process_id).skip_if_none(),
                   field("executable_path", &F::executable_path));
}

}  // namespace app_lib::voice_surface
