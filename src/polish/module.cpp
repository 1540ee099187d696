// The polish module's managed state and its set-up step.
#include "app_lib/polish/module.h"

#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "app_lib/settings_store.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::polish {
namespace {

constexpr base::log::Target kPolishModuleLog{"app_lib::polish"};

void read_stored_config(const AppHandle& app) {
  auto stored = settings_store::load_config_json(app, "polish_config");
  if (!stored) return;
  auto config = read_polish_config(*stored);
  if (!config) return;
  // The active id may name a user template, which only the hydration brings back: keep it
  // as stored until then (every read normalises, so nobody sees it unresolved).
  auto& state = app.state<PolishConfigState>();
  app.state<PolishHydrationGuard>().while_idle([&](bool hydrated) {
    if (hydrated) {
      // A procedure answered before this step and brought the user's templates back: they
      // stay, and the stored active id resolves against them.
      PolishConfig merged = *config;
      merged.templates = state.get().templates;
      state.replace(normalize_polish_config(std::move(merged)));
      return;
    }
    PolishConfig normalized = normalize_polish_config(*config);
    normalized.active_template_id = config->active_template_id;
    state.replace(std::move(normalized));
  });
}

}  // namespace

void load_stored_config(const AppHandle& app) {
  read_stored_config(app);
  app.state<PolishConfigState>().mark_loaded();
}

namespace {

void start_hydration(const AppHandle& app) {
  using startup_service::StartupServiceStatus;
  startup_service::mark(app, kTemplatesServiceId, kTemplatesServiceLabel, StartupServiceStatus::pending);
  const AppHandle handle = app;
  (void)app.runtime().spawn_blocking_handle([handle] {
    auto outcome = hydrate_polish_templates(handle);
    if (outcome) {
      startup_service::mark(handle, kTemplatesServiceId, kTemplatesServiceLabel, StartupServiceStatus::ready);
    } else {
      kPolishModuleLog.error("[Polish] Startup template hydration failed: {}", outcome.error());
      startup_service::mark(handle, kTemplatesServiceId, kTemplatesServiceLabel, StartupServiceStatus::failed,
                            outcome.error());
    }
  });
}

}  // namespace

void register_polish_module(AppOptions& options, std::shared_ptr<polish_context::PolishContextServices> services) {
  options.modules.push_back([services](const AppHandle& app) {
    app.manage<PolishConfigState>(std::make_shared<PolishConfigState>());
    app.manage<PolishHydrationGuard>(std::make_shared<PolishHydrationGuard>());
    app.manage<PolishSaveLock>(std::make_shared<PolishSaveLock>());
    app.manage<std::shared_ptr<polish_context::PolishContextServices>>(
        std::make_shared<std::shared_ptr<polish_context::PolishContextServices>>(
            services ? services : polish_context::desktop_context_services()));
    app.state<SetupSteps>().fill("polish_config_and_templates", [](const AppHandle& a) {
      load_stored_config(a);
      start_hydration(a);
    });
  });
}

}  // namespace app_lib::polish
