// The keyboard profile runtime module: its state, the status light the session store
// calls, the managed voice shortcut sources, the commands, the local-data reset hook and
// the start-up keymap restore.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/ipc/command_table.h"
#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyboard_profile_runtime/status_lights.h"
#include "app_lib/local_data.h"
#include "app_lib/run.h"
#include "base/runtime/runtime.h"

namespace app_lib::keyboard_profile_runtime {

namespace detail {
[[nodiscard]] boost::asio::awaitable<base::Result<KeyboardVoiceActivationOptions>>
list_keyboard_voice_activation_options(AppHandle app);
}  // namespace detail

namespace {

class ProfileVoiceShortcutSources final : public voice_input::ManagedVoiceShortcutSources {
 public:
  voice_input::ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app,
                                                                   std::string_view action_id) override {
    return keyboard_profile_runtime::managed_voice_shortcut_source(app, action_id);
  }
};

struct SetConfigArgs {
  WorkModesConfig config;
};
constexpr auto json_record(base::json::Tag<SetConfigArgs>) {
  using namespace base::json;
  return record<SetConfigArgs>("SetConfigArgs", field("config", &SetConfigArgs::config));
}

// The async command bodies run their file I/O on the blocking pool.
template <class T>
boost::asio::awaitable<base::Result<T>> on_blocking_pool(AppHandle app, std::function<base::Result<T>()> job,
                                                         std::string_view failed_task) {
  auto handle = app.runtime().spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail(failed_task, outcome.error().message);
  co_return std::move(*outcome);
}

}  // namespace

void register_keyboard_profile_commands(ipc::CommandTable& table) {
  table.add_sync<ipc::NoArgs>("get_keyboard_profile_runtime_config", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return base::Result<WorkModesConfigResponse>(get_keyboard_profile_runtime_config(c.app));
  });
  table.add_async<SetConfigArgs>("set_keyboard_profile_runtime_config", [](ipc::CommandContext c, SetConfigArgs a) {
    std::function<base::Result<WorkModesConfigResponse>()> job = [app = c.app, config = std::move(a.config)] {
      return set_keyboard_profile_runtime_config(app, config);
    };
    return on_blocking_pool(c.app, std::move(job), "set keyboard profile runtime config task failed");
  });
  table.add_async<ipc::NoArgs>("refresh_keyboard_profile_runtime_shortcuts", [](ipc::CommandContext c, ipc::NoArgs) {
    std::function<base::Status()> job = [app = c.app] { return refresh_keyboard_profile_runtime_shortcuts(app); };
    return on_blocking_pool(c.app, std::move(job), "refresh keyboard profile runtime shortcuts task failed");
  });
  table.add_async<ipc::NoArgs>("list_keyboard_voice_activation_options", [](ipc::CommandContext c, ipc::NoArgs) {
    return detail::list_keyboard_voice_activation_options(c.app);
  });
}

void register_keyboard_profile_runtime_module(AppOptions& options, KeyboardProfileRuntimeOptions runtime) {
  options.modules.emplace_back([refresh = std::move(runtime.refresh), clock = std::move(runtime.clock)](const AppHandle& app) {
    auto lights = std::make_shared<agent_status_lighting::StatusLightsState>();
    lights->clock = clock;
    app.manage(lights);
    app.manage<session_store::KeyboardStatusLight>(std::make_shared<agent_status_lighting::ManagedKeyboardStatusLight>(app));
    app.manage(std::make_shared<voice_input::ManagedVoiceShortcutSourceState>(
        voice_input::ManagedVoiceShortcutSourceState{std::make_shared<ProfileVoiceShortcutSources>()}));
    app.manage(std::make_shared<RefreshShortcutsServices>(refresh));
    if (auto table = app.try_state<ipc::CommandTable>()) register_keyboard_profile_commands(*table);
    if (auto reset = app.try_state<local_data::LocalDataReset>()) {
      reset->add("keyboard_status_lights", [](const AppHandle& a) -> base::Status {
        if (auto state = a.try_state<agent_status_lighting::StatusLightsState>()) {
          agent_status_lighting::reset_for_local_data(*state);
        }
        return {};
      });
    }
    if (auto steps = app.try_state<SetupSteps>()) {
      steps->fill("device_keymap_restore", [](const AppHandle& handle) {
        (void)handle.runtime().spawn(restore_saved_keyboard_profile_device_keymap(handle));
      });
    }
  });
}

}  // namespace app_lib::keyboard_profile_runtime
