// The voice session module's registration: managed state and named commands.
#include "app_lib/voice_session/module.h"

#include <memory>
#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/audio_capture.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/pre_roll.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "platform/input_synthesis.h"

namespace app_lib::voice_input {

void register_voice_session_module(AppOptions& options, std::function<void(bool active)> on_active_changed) {
  audio_capture::register_audio_capture_module(options);
  options.modules.push_back([on_active_changed = std::move(on_active_changed)](const AppHandle& app) {
    auto slot = std::make_shared<VoiceInputManagerSlot>();
    slot->on_active_changed = on_active_changed;
    (void)app.manage(std::move(slot));
    (void)app.manage(std::make_shared<VoiceEngineStatusState>());
    (void)app.manage(std::make_shared<voice_latency::VoiceLatencyTraces>());
    (void)app.manage(std::make_shared<EventBus>(EventBus{transport::voice_client_hub(app)}));
    (void)app.manage(std::make_shared<VoiceResultDeliveryState>(VoiceResultDeliveryState{delivery_module_result_delivery()}));
    (void)app.manage(std::make_shared<KeyboardInputSimulation>(KeyboardInputSimulation{
        input_synthesis_keyboard_simulator(platform::system_input_synthesis())}));
    pipeline_host::install_system_microphone_pre_roll(app);
    if (auto table = app.try_state<ipc::CommandTable>()) {
      register_voice_engine_commands(*table);
      register_voice_session_start_commands(*table);
      register_voice_session_stop_commands(*table);
    }
  });
}

}  // namespace app_lib::voice_input
