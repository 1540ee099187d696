// The delivery profile record of the voice session (what the polish prompt and the
// scenario match read of it) and the JSON forms of the two context records polish reads.
#pragma once

#include <optional>
#include <string>

#include "app_lib/delivery/types.h"
#include "base/json/codec.h"

namespace app_lib::voice_input {

using delivery::FocusedAppProfileContext;

// The delivery profile chosen for the frontmost application. `plan_kind` is "plain",
// "system_smart_key" or "apple_notes_native".
struct DeliveryProfileContext {
  std::string id;
  std::string label;
  std::string prompt_hint;
  std::string plan_kind = "plain";
  std::optional<std::string> system_smart_key_id{};
  friend bool operator==(const DeliveryProfileContext&, const DeliveryProfileContext&) = default;
};
constexpr auto json_record(base::json::Tag<DeliveryProfileContext>) {
  using namespace base::json;
  using D = DeliveryProfileContext;
  return record<D>("DeliveryProfileContext", field("id", &D::id), field("label", &D::label),
                   field("prompt_hint", &D::prompt_hint), field("plan_kind", &D::plan_kind),
                   field("system_smart_key_id", &D::system_smart_key_id));
}

// {"platform_identity", "display_name", "process_id", "executable_path"}; absent values
// are null.
[[nodiscard]] base::json::Value focused_app_json(const FocusedAppProfileContext& app);

}  // namespace app_lib::voice_input
