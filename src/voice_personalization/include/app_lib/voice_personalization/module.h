// The vocabulary module: its managed state (the runtime, the live list, the save lock),
// its local data reset hook and the start-up hydration.
#pragma once

#include <string_view>

#include "app_lib/app_handle_fwd.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::voice_personalization {

inline constexpr std::string_view kVoiceDataServiceId = "voice_data";
inline constexpr std::string_view kVoiceDataServiceLabel = "Voice Data";
inline constexpr std::string_view kVoiceDataPendingMessage = "Loading voice personalization";

// Manages VoicePersonalizationRuntime (both slots empty), an empty VoiceDictionaryConfigState
// and the VoiceDictionarySaveLock, and adds the local data reset hook "voice_personalization"
// (empties the live list, then resets the runtime).
void register_voice_personalization_module(AppOptions& options);

// Marks "voice_data" pending and hydrates once in the background: ready on success; on
// failure a warning and failed with the error text. Without a managed runtime it does
// nothing (a debug line). Returns at once.
void start_voice_data_hydration(const AppHandle& app);

}  // namespace app_lib::voice_personalization
