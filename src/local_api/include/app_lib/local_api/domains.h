// The procedures of the local API by namespace, and the top-level table built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_lib/local_api/router.h"
#include "app_lib/pet_floating/pet_config.h"

namespace app_lib::local_api::domains {

// All procedures of the local API (58), in namespace order. Cheap and side-effect free.
[[nodiscard]] ProcedureTable router();

// An owner's result as a procedure's: its error text becomes INTERNAL_SERVER_ERROR.
template <class T>
[[nodiscard]] ProcResult<T> owner(base::Result<T> result) {
  if (!result) return std::unexpected(ErrorRecord::internal(std::move(result.error())));
  return std::move(*result);
}

struct SetLocaleInput {
  std::string locale;
};
struct SetThemeInput {
  std::string theme;
};
struct SetSidebarVisibilityInput {
  bool show_devices = false;
  bool show_pet = false;
};
struct SetOnboardingCompletedInput {
  bool completed = false;
};
struct SetOnboardingStepInput {
  std::uint8_t step = 0;
};

constexpr auto json_record(base::json::Tag<SetLocaleInput>) {
  using namespace base::json;
  return record<SetLocaleInput>("SetLocaleInput", field("locale", &SetLocaleInput::locale));
}
constexpr auto json_record(base::json::Tag<SetThemeInput>) {
  using namespace base::json;
  return record<SetThemeInput>("SetThemeInput", field("theme", &SetThemeInput::theme));
}
constexpr auto json_record(base::json::Tag<SetSidebarVisibilityInput>) {
  using namespace base::json;
  using S = SetSidebarVisibilityInput;
  return record<S>("SetSidebarVisibilityInput", field("showDevices", &S::show_devices), field("showPet", &S::show_pet));
}
constexpr auto json_record(base::json::Tag<SetOnboardingCompletedInput>) {
  using namespace base::json;
  return record<SetOnboardingCompletedInput>("SetOnboardingCompletedInput",
                                             field("completed", &SetOnboardingCompletedInput::completed));
}
constexpr auto json_record(base::json::Tag<SetOnboardingStepInput>) {
  using namespace base::json;
  return record<SetOnboardingStepInput>("SetOnboardingStepInput", field("step", &SetOnboardingStepInput::step));
}

inline constexpr std::string_view kOnboardingCompletedKey = "onboarding_completed";
inline constexpr std::string_view kOnboardingStepKey = "onboarding_step";

namespace system {
[[nodiscard]] ProcedureTable router();
}  // namespace system
namespace app_settings {
[[nodiscard]] ProcedureTable router();
}  // namespace app_settings
namespace pet {
[[nodiscard]] ProcedureTable router();
}  // namespace pet

}  // namespace app_lib::local_api::domains
