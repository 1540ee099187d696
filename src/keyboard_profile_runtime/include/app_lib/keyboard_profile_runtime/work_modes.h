// The work modes configuration of the classic keys 1 to 3 (settings key
// "work_modes_config"): the record with its nested types and JSON forms, the normal form
// every read and write passes through, and the read that migrates older stored forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/software_remap/config.h"
#include "base/json/codec.h"

namespace app_lib::keyboard_profile_runtime {

using shortcut::ShortcutAppTarget;
using shortcut::SystemVoiceActionScenario;
using software_remap::SoftwareMacroStep;

inline constexpr std::string_view kWorkModesConfigKey = "work_modes_config";

// Only the classic mode remains; "multi" and "single" read as classic.
enum class WorkMode : std::uint8_t { Classic };
constexpr auto json_enum(base::json::Tag<WorkMode>) {
  using namespace base::json;
  return enumeration<WorkMode>("WorkMode", enumerator(WorkMode::Classic, "classic").alias("multi").alias("single"));
}

enum class WorkModeStatusBacklightPattern : std::uint8_t { Steady, Flash };
constexpr auto json_enum(base::json::Tag<WorkModeStatusBacklightPattern>) {
  using namespace base::json;
  using P = WorkModeStatusBacklightPattern;
  return enumeration<P>("WorkModeStatusBacklightPattern", enumerator(P::Steady, "steady"),
                        enumerator(P::Flash, "flash"));
}

// "per_agent" (or {"per_agent": ...}) reads as per-agent; any other string or single key
// reads as combined; an object with several keys or any other JSON type is refused.
enum class WorkModeStatusBacklightMode : std::uint8_t { PerAgent, Combined };
[[nodiscard]] base::Result<WorkModeStatusBacklightMode> json_decode(base::json::Tag<WorkModeStatusBacklightMode>,
                                                                    const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const WorkModeStatusBacklightMode& mode);

enum class WorkModeVoiceTrigger : std::uint8_t { Hold, Toggle };
constexpr auto json_enum(base::json::Tag<WorkModeVoiceTrigger>) {
  using namespace base::json;
  return enumeration<WorkModeVoiceTrigger>("WorkModeVoiceTrigger", enumerator(WorkModeVoiceTrigger::Hold, "hold"),
                                           enumerator(WorkModeVoiceTrigger::Toggle, "toggle"));
}

struct ClassicKeyConfig {
  std::string target = "unassigned";
  WorkModeVoiceTrigger voice_trigger = WorkModeVoiceTrigger::Hold;
  bool confirm_before_send = true;
  bool fallback_focused_input = true;
  friend bool operator==(const ClassicKeyConfig&, const ClassicKeyConfig&) = default;
};
constexpr auto json_record(base::json::Tag<ClassicKeyConfig>) {
  using namespace base::json;
  using K = ClassicKeyConfig;
  return record<K>("ClassicKeyConfig", field("target", &K::target), field("voiceTrigger", &K::voice_trigger),
                   field("confirmBeforeSend", &K::confirm_before_send),
                   field("fallbackFocusedInput", &K::fallback_focused_input));
}

// Where a keyboard voice action delivers (and the target of an activation option).
struct KeyboardFocusedInputTarget {
  friend bool operator==(const KeyboardFocusedInputTarget&, const KeyboardFocusedInputTarget&) = default;
};
struct KeyboardApplicationTarget {
  ShortcutAppTarget app{};
  friend bool operator==(const KeyboardApplicationTarget&, const KeyboardApplicationTarget&) = default;
};
// One agent session: the target of an activation and the agent of a select_agent key.
struct KeyboardAgentSessionTarget {
  std::string provider{};
  std::string session_id{};
  friend bool operator==(const KeyboardAgentSessionTarget&, const KeyboardAgentSessionTarget&) = default;
};
using KeyboardVoiceActivationTarget =
    std::variant<KeyboardFocusedInputTarget, KeyboardApplicationTarget, KeyboardAgentSessionTarget>;
constexpr auto json_record(base::json::Tag<KeyboardFocusedInputTarget>) {
  return base::json::record<KeyboardFocusedInputTarget>("KeyboardFocusedInputTarget");
}
constexpr auto json_record(base::json::Tag<KeyboardApplicationTarget>) {
  using namespace base::json;
  return record<KeyboardApplicationTarget>("KeyboardApplicationTarget", field("app", &KeyboardApplicationTarget::app));
}
constexpr auto json_record(base::json::Tag<KeyboardAgentSessionTarget>) {
  using namespace base::json;
  using T = KeyboardAgentSessionTarget;
  return record<T>("KeyboardAgentSessionTarget", field("provider", &T::provider), field("sessionId", &T::session_id));
}
constexpr auto json_union(base::json::Tag<KeyboardVoiceActivationTarget>) {
  using namespace base::json;
  return internally_tagged<KeyboardVoiceActivationTarget>("KeyboardVoiceActivationTarget", "type",
                                                          alternative("focused_input").unit(),
                                                          alternative("application"), alternative("agent_session"));
}

// The kinds of a classic key's action.
struct VoiceActionKeyAction {
  SystemVoiceActionScenario scenario = SystemVoiceActionScenario::Dictation;
  std::optional<std::string> target_language{};
  std::optional<ShortcutAppTarget> target_app{};
  std::optional<std::string> target_keyflow_id{};
  std::optional<KeyboardVoiceActivationTarget> activation_target{};
  friend bool operator==(const VoiceActionKeyAction&, const VoiceActionKeyAction&) = default;
};
struct VoiceInputKeyAction {
  std::optional<std::string> template_id{};
  friend bool operator==(const VoiceInputKeyAction&, const VoiceInputKeyAction&) = default;
};
struct ActivateKeyAction {
  KeyboardVoiceActivationTarget activation_target{};
  friend bool operator==(const ActivateKeyAction&, const ActivateKeyAction&) = default;
};
struct SelectAgentKeyAction {
  std::optional<KeyboardAgentSessionTarget> agent_target{};
  friend bool operator==(const SelectAgentKeyAction&, const SelectAgentKeyAction&) = default;
};
struct SoftwareRemapKeyAction {
  std::string target_shortcut{};
  friend bool operator==(const SoftwareRemapKeyAction&, const SoftwareRemapKeyAction&) = default;
};
struct SoftwareMacroKeyAction {
  std::vector<SoftwareMacroStep> steps{};
  friend bool operator==(const SoftwareMacroKeyAction&, const SoftwareMacroKeyAction&) = default;
};
struct SendKeyKeyAction {
  std::string shortcut{};
  friend bool operator==(const SendKeyKeyAction&, const SendKeyKeyAction&) = default;
};
struct KeyflowKeyAction {
  std::string keyflow_id{};
  friend bool operator==(const KeyflowKeyAction&, const KeyflowKeyAction&) = default;
};
struct ScreenshotKeyAction {
  friend bool operator==(const ScreenshotKeyAction&, const ScreenshotKeyAction&) = default;
};
using WorkModeKeyAction =
    std::variant<VoiceActionKeyAction, VoiceInputKeyAction, ActivateKeyAction, SelectAgentKeyAction,
                 SoftwareRemapKeyAction, SoftwareMacroKeyAction, SendKeyKeyAction, KeyflowKeyAction,
                 ScreenshotKeyAction>;

constexpr auto json_record(base::json::Tag<VoiceActionKeyAction>) {
  using namespace base::json;
  using A = VoiceActionKeyAction;
  return record<A>("VoiceActionKeyAction", field("scenario", &A::scenario),
                   field("targetLanguage", &A::target_language).skip_if_none(),
                   field("targetApp", &A::target_app).skip_if_none(),
                   field("targetKeyflowId", &A::target_keyflow_id).skip_if_none(),
                   field("activationTarget", &A::activation_target).skip_if_none());
}
constexpr auto json_record(base::json::Tag<VoiceInputKeyAction>) {
  using namespace base::json;
  return record<VoiceInputKeyAction>("VoiceInputKeyAction",
                                     field("templateId", &VoiceInputKeyAction::template_id).skip_if_none());
}
constexpr auto json_record(base::json::Tag<ActivateKeyAction>) {
  using namespace base::json;
  return record<ActivateKeyAction>("ActivateKeyAction",
                                   field("activationTarget", &ActivateKeyAction::activation_target));
}
constexpr auto json_record(base::json::Tag<SelectAgentKeyAction>) {
  using namespace base::json;
  return record<SelectAgentKeyAction>("SelectAgentKeyAction",
                                      field("agentTarget", &SelectAgentKeyAction::agent_target).skip_if_none());
}
constexpr auto json_record(base::json::Tag<SoftwareRemapKeyAction>) {
  using namespace base::json;
  return record<SoftwareRemapKeyAction>("SoftwareRemapKeyAction",
                                        field("targetShortcut", &SoftwareRemapKeyAction::target_shortcut));
}
constexpr auto json_record(base::json::Tag<SoftwareMacroKeyAction>) {
  using namespace base::json;
  return record<SoftwareMacroKeyAction>("SoftwareMacroKeyAction", field("steps", &SoftwareMacroKeyAction::steps));
}
constexpr auto json_record(base::json::Tag<SendKeyKeyAction>) {
  using namespace base::json;
  return record<SendKeyKeyAction>("SendKeyKeyAction", field("shortcut", &SendKeyKeyAction::shortcut));
}
constexpr auto json_record(base::json::Tag<KeyflowKeyAction>) {
  using namespace base::json;
  return record<KeyflowKeyAction>("KeyflowKeyAction", field("keyflowId", &KeyflowKeyAction::keyflow_id));
}
constexpr auto json_record(base::json::Tag<ScreenshotKeyAction>) {
  return base::json::record<ScreenshotKeyAction>("ScreenshotKeyAction");
}
constexpr auto json_union(base::json::Tag<WorkModeKeyAction>) {
  using namespace base::json;
  return internally_tagged<WorkModeKeyAction>(
      "WorkModeKeyAction", "type", alternative("voice_action"), alternative("voice_input"), alternative("activate"),
      alternative("select_agent"), alternative("software_remap"), alternative("software_macro"),
      alternative("send_key"), alternative("keyflow"), alternative("screenshot").unit());
}

// A "voice_action" dictation into the focused input.
[[nodiscard]] WorkModeKeyAction default_work_mode_action();
// "#00ff00", "#ffd700", "#cc0000".
[[nodiscard]] std::vector<std::string> default_status_backlight_key_colors();

inline constexpr std::uint8_t kStatusBacklightCustomEffect = 17;
inline constexpr std::uint8_t kStatusBacklightOffEffect = 18;

struct WorkModesConfig {
  WorkMode mode = WorkMode::Classic;
  WorkModeStatusBacklightPattern status_backlight_pattern = WorkModeStatusBacklightPattern::Steady;
  WorkModeStatusBacklightMode status_backlight_mode = WorkModeStatusBacklightMode::Combined;
  std::uint8_t status_backlight_effect = kStatusBacklightCustomEffect;
  std::vector<std::string> status_backlight_key_colors = default_status_backlight_key_colors();
  std::uint16_t status_backlight_timeout_seconds = 120;
  std::vector<WorkModeKeyAction> classic_actions{default_work_mode_action(), default_work_mode_action(),
                                                 default_work_mode_action()};
  std::vector<ClassicKeyConfig> classic_keys{ClassicKeyConfig{}, ClassicKeyConfig{}, ClassicKeyConfig{}};
  friend bool operator==(const WorkModesConfig&, const WorkModesConfig&) = default;
};
constexpr auto json_record(base::json::Tag<WorkModesConfig>) {
  using namespace base::json;
  using C = WorkModesConfig;
  return record<C>("WorkModesConfig", field("mode", &C::mode).defaulted(),
                   field("statusBacklightPattern", &C::status_backlight_pattern).defaulted(),
                   field("statusBacklightMode", &C::status_backlight_mode).defaulted(),
                   field("statusBacklightEffect", &C::status_backlight_effect).defaulted(),
                   field("statusBacklightKeyColors", &C::status_backlight_key_colors).defaulted(),
                   field("statusBacklightTimeoutSeconds", &C::status_backlight_timeout_seconds).defaulted(),
                   field("classicActions", &C::classic_actions).defaulted(),
                   field("classicKeys", &C::classic_keys).defaulted());
}

// ---- normal form ----

// Trimmed; an empty result is none.
[[nodiscard]] std::optional<std::string> normalize_keyflow_id(const std::optional<std::string>& id);
// Trimmed, "#" added when missing, exactly six hexadecimal digits: the lower-case form.
[[nodiscard]] std::optional<std::string> normalize_hex_color(std::string_view text);
// Each text trimmed, empty ones removed; none when nothing is left.
[[nodiscard]] std::optional<ShortcutAppTarget> normalize_shortcut_app_target(const ShortcutAppTarget& app);
// Providers "codex", "claude" and "claude-code" (the last two as "claude-code") with a
// non-blank session id; none otherwise.
[[nodiscard]] std::optional<KeyboardAgentSessionTarget> normalize_agent_session_target(
    const KeyboardAgentSessionTarget& target);
[[nodiscard]] std::optional<KeyboardVoiceActivationTarget> normalize_keyboard_voice_activation_target(
    const std::optional<KeyboardVoiceActivationTarget>& target);
[[nodiscard]] WorkModeKeyAction normalize_work_mode_action(WorkModeKeyAction action);
[[nodiscard]] WorkModesConfig normalize_config(WorkModesConfig config);

// The stored record in normal form, rewritten when the stored form differs (a removed
// single or multi form is logged as migrated); none when nothing readable is stored.
// The rewrite takes place only while the stored value is still the one read: of readers
// at once one migrates, and a save that lands after the read is kept and returned.
// Blocks on file I/O.
[[nodiscard]] std::optional<WorkModesConfig> load_normalized_saved_config(const AppHandle& app);

// True when the status lights are on: a timeout other than 0 and an effect other than 18.
[[nodiscard]] bool status_lights_enabled(const WorkModesConfig& config);

}  // namespace app_lib::keyboard_profile_runtime
