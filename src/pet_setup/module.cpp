// The pet module: managed state, IPC commands, set-up steps and the local data reset.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/pet_setup/module.h"

#include "app_lib/floater/floater.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_data.h"
#include "app_lib/overlay_window/overlay_window.h"
#include "app_lib/pet_activity/companion.h"
#include "app_lib/pet_activity/tracker.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/pet_floating/user_spritesheet_packs.h"
#include "app_lib/pet_floating/window.h"
#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "app_lib/window_host/host.h"

namespace app_lib::pet_floating {
namespace {

constexpr std::string_view kNoCompanionWindow = "No window backend on this machine: no companion page can report in";

struct PointArgs {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
constexpr auto json_record(base::json::Tag<PointArgs>) {
  using namespace base::json;
  return record<PointArgs>("PointArgs", field("x", &PointArgs::x), field("y", &PointArgs::y));
}

struct ModeArgs {
  std::string mode;
};
constexpr auto json_record(base::json::Tag<ModeArgs>) {
  using namespace base::json;
  return record<ModeArgs>("ModeArgs", field("mode", &ModeArgs::mode));
}

struct ContentSizeArgs {
  PetFloatingContentSizeRequest request;
};
constexpr auto json_record(base::json::Tag<ContentSizeArgs>) {
  using namespace base::json;
  return record<ContentSizeArgs>("ContentSizeArgs", field("request", &ContentSizeArgs::request));
}

using ipc::CommandContext;
using ipc::NoArgs;

boost::asio::awaitable<base::Result<PetFloatingContentSizeResult>> content_size(CommandContext context,
                                                                                ContentSizeArgs args) {
  co_return co_await sync_pet_floating_content_size(context.app, args.request);
}

void register_commands(ipc::CommandTable& table) {
  table.add_sync<PointArgs>("snap_pet_floating_anchor", [](const CommandContext& c, PointArgs a) {
    return snap_pet_floating_anchor(c.app, a.x, a.y);
  });
  table.add_sync<PointArgs>("move_pet_floating_window", [](const CommandContext& c, PointArgs a) -> base::Status {
    move_pet_window(c.app, a.x, a.y);
    return {};
  });
  table.add_sync<NoArgs>("list_pet_floating_monitors", [](const CommandContext& c, NoArgs) {
    return base::Result<std::vector<PetFloatingMonitor>>(pet_floating_monitors(c.app));
  });
  table.add_sync<ModeArgs>("set_pet_floating_presentation_mode", [](const CommandContext& c, ModeArgs a) {
    return set_pet_floating_presentation_mode(c.app, a.mode);
  });
  table.add_sync<NoArgs>("get_pet_floating_presentation", [](const CommandContext& c, NoArgs) {
    return base::Result<PetFloatingPresentationRequest>(pet_presentation_snapshot(c.app));
  });
  table.add_async<ContentSizeArgs>("sync_pet_floating_content_size", content_size);
  table.add_sync<NoArgs>("list_user_spritesheet_pet_packs", [](const CommandContext& c, NoArgs) {
    return list_user_spritesheet_pet_packs(c.app);
  });
}

void companion_step(const AppHandle& app) {
  // On the loopback window host the companion's page is any local client: the entry
  // says where it connects.
  std::string waiting = "Waiting for companion listeners";
  if (window_host::page_windows(app)) {
    waiting += ": a companion page connects at " + std::string(window_host::kPagePathPrefix) + "companion";
  }
  startup_service::mark(app, floater::kServiceId, floater::kServiceLabel, startup_service::StartupServiceStatus::pending,
                        waiting);
  floater::prepare_companion_voice_surface(app);
  if (overlay_window::platform_windows(app) == nullptr) {
    // Without a window backend no companion page ever loads to send "floater-ready":
    // the surface is deferred rather than left pending for the life of the process. A
    // page that does report in later still marks it ready.
    startup_service::mark(app, floater::kServiceId, floater::kServiceLabel,
                          startup_service::StartupServiceStatus::deferred, std::string(kNoCompanionWindow));
  }
  manage_state(app);  // the stored configuration as read, unless the local API loaded it first
  PetFloatingConfig copy;
  {
    auto slot = app.state_ptr<PetConfigState>();
    std::lock_guard lock(slot->mu);
    copy = slot->value;
  }
  sync_pet_window(app, copy);
}

}  // namespace

void register_pet_module(AppOptions& options, PetModuleOptions pet) {
  options.modules.emplace_back([pet](const AppHandle& app) {
    (void)app.manage(std::make_shared<pet_activity::PetActivityState>());
    (void)app.manage(std::make_shared<PetPresentationRuntimeState>());
    (void)app.manage(std::make_shared<floater::FloaterRuntimeState>());
    (void)app.manage(std::make_shared<floater::PageEventListeners>());
    (void)app.manage(pet_activity::make_pet_companion(app));
    register_commands(app.state<ipc::CommandTable>());
    auto& steps = app.state<SetupSteps>();
    if (pet.start_display_watcher) {
      steps.fill("pet_active_display_watcher", [](const AppHandle& a) { spawn_pet_active_display_watcher(a); });
    }
    steps.fill("companion_voice_surface_and_pet_window", companion_step);
    app.state<local_data::LocalDataReset>().add("pet_floating_config", [](const AppHandle& a) -> base::Status {
      if (auto slot = config_slot(a)) {
        std::lock_guard lock(slot->mu);
        slot->value = default_config();
      }
      return {};
    });
  });
}

}  // namespace app_lib::pet_floating
