// Which managed shortcut started a voice session, through the keyboard management's
// managed classifier, and the log names of the answers.
#include <type_traits>

#include "app_lib/voice_session/recognition_context.h"

namespace app_lib::voice_input {

ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app, std::string_view action_id) {
  if (auto state = app.try_state<ManagedVoiceShortcutSourceState>(); state && state->sources) {
    return state->sources->managed_voice_shortcut_source(app, action_id);
  }
  return pipeline_host::managed_source::Unmanaged{};
}

std::string_view managed_source_log_name(const ManagedShortcutSource& source) noexcept {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, pipeline_host::managed_source::SystemKeyboard>) return "system_keyboard";
        if constexpr (std::is_same_v<S, pipeline_host::managed_source::KeyboardProfile>) return "keyboard_profile";
        return "unmanaged";
      },
      source);
}

}  // namespace app_lib::voice_input
