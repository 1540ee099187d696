// The voice session module: its managed state (manager slot, engine status, latency
// traces, event bus, result delivery, input simulation) and its named commands.
#pragma once

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::voice_input {

// Manages each piece of state not managed yet and registers "init_voice_engine" and
// "get_voice_engine_status".
void register_voice_session_module(AppOptions& options);

}  // namespace app_lib::voice_input
