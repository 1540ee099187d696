// Which managed shortcut started a voice session, until keyboard device management
// answers it with the keyboard's lighting device.
#include <array>
#include <type_traits>

#include "app_lib/voice_session/recognition_context.h"

namespace app_lib::voice_input {
namespace {

constexpr std::string_view kSystemKeyPrefix = "murmex-input-system-key-";
constexpr std::array<std::string_view, 14> kManagedKeyIds = {
    "keyboard-profile-single-key-1",  "keyboard-profile-multi-key-1",   "keyboard-profile-multi-key-2",
    "keyboard-profile-multi-key-3",   "keyboard-profile-classic-key-1", "keyboard-profile-classic-key-2",
    "keyboard-profile-classic-key-3", "work-mode-single-key-1",         "work-mode-multi-key-1",
    "work-mode-multi-key-2",          "work-mode-multi-key-3",          "work-mode-classic-key-1",
    "work-mode-classic-key-2",        "work-mode-classic-key-3",
};

class SourcesWithoutDevices final : public ManagedVoiceShortcutSources {
 public:
  ManagedShortcutSource managed_voice_shortcut_source(const AppHandle&, std::string_view action_id) override {
    if (action_id.starts_with(kSystemKeyPrefix)) return pipeline_host::managed_source::SystemKeyboard{};
    for (const std::string_view id : kManagedKeyIds) {
      if (action_id == id) return pipeline_host::managed_source::KeyboardProfile{std::nullopt};
    }
    return pipeline_host::managed_source::Unmanaged{};
  }
};

}  // namespace

std::shared_ptr<ManagedVoiceShortcutSources> managed_voice_shortcut_sources_without_devices() {
  return std::make_shared<SourcesWithoutDevices>();
}

ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app, std::string_view action_id) {
  if (auto state = app.try_state<ManagedVoiceShortcutSourceState>(); state && state->sources) {
    return state->sources->managed_voice_shortcut_source(app, action_id);
  }
  return managed_voice_shortcut_sources_without_devices()->managed_voice_shortcut_source(app, action_id);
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
