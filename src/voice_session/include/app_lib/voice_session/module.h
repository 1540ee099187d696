// The voice session module: its managed state (manager slot, engine status, latency
// traces, event bus, result delivery, input simulation) and its named commands.
#pragma once

#include <functional>

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::voice_input {

// Manages each piece of state not managed yet and registers "init_voice_engine" and
// "get_voice_engine_status". `on_active_changed` (empty: none) is told true when a voice
// session becomes the active one and false when it ends, by any path; it is called with
// the manager slot's lock held and must not wait.
void register_voice_session_module(AppOptions& options, std::function<void(bool active)> on_active_changed = {});

}  // namespace app_lib::voice_input
