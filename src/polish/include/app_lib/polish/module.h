// Registration of the polish module: the shared polish configuration, the hydration
// guard, the context services, and the set-up step that loads the stored configuration
// and hydrates the templates as the start-up service "polish_templates".
#pragma once

#include <memory>

#include "app_lib/run.h"

namespace app_lib::polish_context {
class PolishContextServices;
}  // namespace app_lib::polish_context

namespace app_lib::polish {

inline constexpr std::string_view kTemplatesServiceId = "polish_templates";
inline constexpr std::string_view kTemplatesServiceLabel = "Polish Templates";

// The set-up step's first half: reads "polish_config" into the shared configuration
// and marks it loaded (also when nothing usable is stored: the defaults are then the
// user's).
void load_stored_config(const AppHandle& app);

// `services` null gives the stand-ins that answer as unavailable.
void register_polish_module(AppOptions& options,
                            std::shared_ptr<polish_context::PolishContextServices> services = nullptr);

}  // namespace app_lib::polish
