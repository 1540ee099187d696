// Shortcut actions: the configured actions with their ordered workflow steps and
// delivery targets, their JSON forms, normal form, validation and the saved list
// (settings key "shortcut_actions").
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::shortcut {

inline constexpr std::string_view kShortcutActionsKey = "shortcut_actions";

enum class VoiceShortcutActivationMode : std::uint8_t { LongPress, ShortPress };
enum class SystemVoiceActionScenario : std::uint8_t { Dictation, Translate, VibeCoding, TextAssistant };
enum class SystemHotkeyBehavior : std::uint8_t { SinglePress, DoublePress };

// Debug forms used in log lines ("LongPress", "VibeCoding", "DoublePress").
[[nodiscard]] std::string_view debug_name(VoiceShortcutActivationMode mode) noexcept;
[[nodiscard]] std::string_view debug_name(SystemVoiceActionScenario scenario) noexcept;
[[nodiscard]] std::string_view debug_name(SystemHotkeyBehavior behavior) noexcept;
// The polish template a scenario stands for: "voice_input_cleanup", "translate",
// "vibe_coding"; none for the text assistant.
[[nodiscard]] std::optional<std::string_view> scenario_template_id(SystemVoiceActionScenario scenario) noexcept;

struct FocusedInputTarget {
  friend bool operator==(const FocusedInputTarget&, const FocusedInputTarget&) = default;
};
struct AgentConversationTarget {
  std::string provider;  // a provider id: "codex", "claude-code"
  std::optional<std::string> session_id;
  friend bool operator==(const AgentConversationTarget&, const AgentConversationTarget&) = default;
};
// "focused_input" or "agent_conversation", tagged by "type".
using ShortcutActivationTarget = std::variant<FocusedInputTarget, AgentConversationTarget>;

// Provider ids trimmed and lower-cased, with the spellings of Claude Code ("claude",
// "claude_code", "claudecode") and Codex ("openai-codex", "codex-cli") folded; an empty
// session id is dropped.
[[nodiscard]] ShortcutActivationTarget canonical(const ShortcutActivationTarget& target);

struct ShortcutAppTarget {
  std::optional<std::string> macos_bundle_id;
  std::optional<std::string> macos_app_name;
  std::optional<std::string> windows_exe;
  std::optional<std::string> windows_app_user_model_id;
  std::optional<std::string> display_name;
  friend bool operator==(const ShortcutAppTarget&, const ShortcutAppTarget&) = default;
};

// Delivery targets (also the delivery steps of a workflow, with the same fields).
struct ActivateTarget {
  std::optional<ShortcutActivationTarget> activation_target;
  friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
};
struct VoiceInputTarget {
  std::optional<std::string> template_id;
  std::optional<std::string> target_language;
  ShortcutActivationTarget activation_target{};
  friend bool operator==(const VoiceInputTarget&, const VoiceInputTarget&) = default;
};
struct KeyflowTarget {
  std::string keyflow_id;
  friend bool operator==(const KeyflowTarget&, const KeyflowTarget&) = default;
};
struct SendKeyTarget {
  std::string shortcut;
  friend bool operator==(const SendKeyTarget&, const SendKeyTarget&) = default;
};
struct SystemVoiceActionTarget {
  SystemVoiceActionScenario scenario = SystemVoiceActionScenario::Dictation;
  std::optional<std::string> target_language;
  std::optional<ShortcutActivationTarget> activation_target;  // left out for the focused input
  friend bool operator==(const SystemVoiceActionTarget&, const SystemVoiceActionTarget&) = default;
};
struct AskAnythingTarget {
  friend bool operator==(const AskAnythingTarget&, const AskAnythingTarget&) = default;
};
struct ScreenshotTarget {
  friend bool operator==(const ScreenshotTarget&, const ScreenshotTarget&) = default;
};
using ShortcutActionTarget = std::variant<ActivateTarget, VoiceInputTarget, KeyflowTarget, SendKeyTarget,
                                          SystemVoiceActionTarget, AskAnythingTarget, ScreenshotTarget>;

// Preparation steps.
struct WakeAppStep {
  ShortcutAppTarget app;
  std::uint64_t timeout_ms = 0;
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const WakeAppStep&, const WakeAppStep&) = default;
};
struct VerifyFrontmostStep {
  ShortcutAppTarget app;
  std::vector<std::string> title_keywords;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const VerifyFrontmostStep&, const VerifyFrontmostStep&) = default;
};
struct SendSystemHotkeyStep {
  std::string shortcut;
  SystemHotkeyBehavior behavior = SystemHotkeyBehavior::SinglePress;
  bool wait_for_trigger_release = false;
  std::uint64_t debounce_ms = 0;
  std::optional<ShortcutAppTarget> app;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const SendSystemHotkeyStep&, const SendSystemHotkeyStep&) = default;
};
struct WaitStep {
  std::uint64_t millis = 0;
  friend bool operator==(const WaitStep&, const WaitStep&) = default;
};
struct RunKeyflowStep {
  std::string keyflow_id;
  friend bool operator==(const RunKeyflowStep&, const RunKeyflowStep&) = default;
};

// One step, tagged by "type": the preparation steps, then the delivery steps.
using ShortcutWorkflowStep =
    std::variant<WakeAppStep, VerifyFrontmostStep, SendSystemHotkeyStep, WaitStep, RunKeyflowStep,
                 ActivateTarget, VoiceInputTarget, KeyflowTarget, SendKeyTarget, SystemVoiceActionTarget,
                 AskAnythingTarget, ScreenshotTarget>;

// The step that delivers to `target`.
[[nodiscard]] ShortcutWorkflowStep from_target(const ShortcutActionTarget& target);
// The target a delivery step delivers to; none for preparation steps.
[[nodiscard]] std::optional<ShortcutActionTarget> delivery_target(const ShortcutWorkflowStep& step);

struct ShortcutAction {
  std::string id;
  std::string shortcut;  // hotkey text, "Cmd+Shift+Space"
  VoiceShortcutActivationMode activation_mode = VoiceShortcutActivationMode::LongPress;
  std::vector<ShortcutWorkflowStep> steps;
  std::optional<ShortcutActionTarget> target;  // legacy single target

  // The normal form: the shortcut trimmed, the legacy target folded into the steps
  // (appended when no step delivers), activation targets canonical, a focused-input
  // activation of a system voice action left out, keyflow ids trimmed. Never fails.
  [[nodiscard]] ShortcutAction normalized() const;
  // The first step's delivery target, else the legacy target, else none.
  [[nodiscard]] std::optional<ShortcutActionTarget> delivery_target() const;

  friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};

// A normalised action; "Shortcut workflow must include a delivery step" without one.
[[nodiscard]] base::Result<ShortcutAction> new_workflow(std::string id, std::string shortcut,
                                                        VoiceShortcutActivationMode mode,
                                                        std::vector<ShortcutWorkflowStep> steps);

// Checks the normal form of `action`: id, shortcut text (when required, or when given),
// time-outs of wake_app, verify_frontmost and send_system_hotkey within 1..30000 ms,
// waitMs, millis and debounceMs at most 30000 ms, non-empty title keywords and keyflow
// ids, hotkey texts, and exactly one delivery step.
[[nodiscard]] base::Status validate_shortcut_action_inner(const ShortcutAction& action, bool require_shortcut);

// The configured list; managed state. Readers copy it under the lock.
struct ShortcutActionsState {
  mutable std::mutex mu;
  std::vector<ShortcutAction> actions;

  [[nodiscard]] std::vector<ShortcutAction> snapshot() const {
    std::lock_guard lock(mu);
    return actions;
  }
  void replace(std::vector<ShortcutAction> next) {
    std::lock_guard lock(mu);
    actions = std::move(next);
  }
};

// The saved list: entries that do not decode or validate are skipped with a warning;
// a missing key gives an empty list. Blocks on file I/O.
[[nodiscard]] std::vector<ShortcutAction> load_shortcut_actions(const AppHandle& app);
// Normalises and validates every action (the first failure is returned as the
// validation's message, "Duplicate shortcut action id: <id>" for a repeated id) and
// saves the list; nothing is written when one is refused. Gives the saved list.
[[nodiscard]] base::Result<std::vector<ShortcutAction>> save_shortcut_actions(const AppHandle& app,
                                                                              std::vector<ShortcutAction> actions);

// JSON declarations.
constexpr auto json_enum(base::json::Tag<VoiceShortcutActivationMode>) {
  using namespace base::json;
  return enumeration<VoiceShortcutActivationMode>("VoiceShortcutActivationMode",
                                                  enumerator(VoiceShortcutActivationMode::LongPress, "long_press"),
                                                  enumerator(VoiceShortcutActivationMode::ShortPress, "short_press"));
}
constexpr auto json_enum(base::json::Tag<SystemVoiceActionScenario>) {
  using namespace base::json;
  return enumeration<SystemVoiceActionScenario>(
      "SystemVoiceActionScenario", enumerator(SystemVoiceActionScenario::Dictation, "dictation"),
      enumerator(SystemVoiceActionScenario::Translate, "translate"),
      enumerator(SystemVoiceActionScenario::VibeCoding, "vibe_coding"),
      enumerator(SystemVoiceActionScenario::TextAssistant, "text_assistant"));
}
constexpr auto json_enum(base::json::Tag<SystemHotkeyBehavior>) {
  using namespace base::json;
  return enumeration<SystemHotkeyBehavior>("SystemHotkeyBehavior",
                                           enumerator(SystemHotkeyBehavior::SinglePress, "single_press"),
                                           enumerator(SystemHotkeyBehavior::DoublePress, "double_press"));
}
constexpr auto json_record(base::json::Tag<FocusedInputTarget>) {
  return base::json::record<FocusedInputTarget>("FocusedInputTarget");
}
constexpr auto json_record(base::json::Tag<AgentConversationTarget>) {
  using namespace base::json;
  return record<AgentConversationTarget>("AgentConversationTarget", field("provider", &AgentConversationTarget::provider),
                                         field("sessionId", &AgentConversationTarget::session_id).skip_if_none());
}
constexpr auto json_union(base::json::Tag<ShortcutActivationTarget>) {
  using namespace base::json;
  return internally_tagged<ShortcutActivationTarget>("ShortcutActivationTarget", "type",
                                                     alternative("focused_input").unit(),
                                                     alternative("agent_conversation"));
}
constexpr auto json_record(base::json::Tag<ShortcutAppTarget>) {
  using namespace base::json;
  using T = ShortcutAppTarget;
  return record<T>("ShortcutAppTarget", field("macosBundleId", &T::macos_bundle_id).skip_if_none(),
                   field("macosAppName", &T::macos_app_name).skip_if_none(),
                   field("windowsExe", &T::windows_exe).skip_if_none(),
                   field("windowsAppUserModelId", &T::windows_app_user_model_id).skip_if_none(),
                   field("displayName", &T::display_name).skip_if_none());
}
constexpr auto json_record(base::json::Tag<ActivateTarget>) {
  using namespace base::json;
  return record<ActivateTarget>("ActivateTarget",
                                field("activationTarget", &ActivateTarget::activation_target).skip_if_none());
}
constexpr auto json_record(base::json::Tag<VoiceInputTarget>) {
  using namespace base::json;
  using T = VoiceInputTarget;
  return record<T>("VoiceInputTarget", field("templateId", &T::template_id).skip_if_none(),
                   field("targetLanguage", &T::target_language).skip_if_none(),
                   field("activationTarget", &T::activation_target).defaulted());
}
constexpr auto json_record(base::json::Tag<KeyflowTarget>) {
  using namespace base::json;
  return record<KeyflowTarget>("KeyflowTarget", field("keyflowId", &KeyflowTarget::keyflow_id));
}
constexpr auto json_record(base::json::Tag<SendKeyTarget>) {
  using namespace base::json;
  return record<SendKeyTarget>("SendKeyTarget", field("shortcut", &SendKeyTarget::shortcut));
}
constexpr auto json_record(base::json::Tag<SystemVoiceActionTarget>) {
  using namespace base::json;
  using T = SystemVoiceActionTarget;
  return record<T>("SystemVoiceActionTarget", field("scenario", &T::scenario),
                   field("targetLanguage", &T::target_language).skip_if_none(),
                   field("activationTarget", &T::activation_target).skip_if_none());
}
constexpr auto json_record(base::json::Tag<AskAnythingTarget>) {
  return base::json::record<AskAnythingTarget>("AskAnythingTarget");
}
constexpr auto json_record(base::json::Tag<ScreenshotTarget>) {
  return base::json::record<ScreenshotTarget>("ScreenshotTarget");
}
constexpr auto json_union(base::json::Tag<ShortcutActionTarget>) {
  using namespace base::json;
  return internally_tagged<ShortcutActionTarget>(
      "ShortcutActionTarget", "type", alternative("activate"), alternative("voice_input"), alternative("keyflow"),
      alternative("send_key"), alternative("system_voice_action"), alternative("ask_anything").unit(),
      alternative("screenshot").unit());
}
constexpr auto json_record(base::json::Tag<WakeAppStep>) {
  using namespace base::json;
  return record<WakeAppStep>("WakeAppStep", field("app", &WakeAppStep::app),
                             field("timeoutMs", &WakeAppStep::timeout_ms),
                             field("waitMs", &WakeAppStep::wait_ms).skip_if_none());
}
constexpr auto json_record(base::json::Tag<VerifyFrontmostStep>) {
  using namespace base::json;
  using T = VerifyFrontmostStep;
  return record<T>("VerifyFrontmostStep", field("app", &T::app), field("titleKeywords", &T::title_keywords),
                   field("timeoutMs", &T::timeout_ms));
}
constexpr auto json_record(base::json::Tag<SendSystemHotkeyStep>) {
  using namespace base::json;
  using T = SendSystemHotkeyStep;
  return record<T>("SendSystemHotkeyStep", field("shortcut", &T::shortcut), field("behavior", &T::behavior).defaulted(),
                   field("waitForTriggerRelease", &T::wait_for_trigger_release).defaulted(),
                   field("debounceMs", &T::debounce_ms).defaulted(), field("app", &T::app).skip_if_none(),
                   field("timeoutMs", &T::timeout_ms));
}
constexpr auto json_record(base::json::Tag<WaitStep>) {
  using namespace base::json;
  return record<WaitStep>("WaitStep", field("millis", &WaitStep::millis));
}
constexpr auto json_record(base::json::Tag<RunKeyflowStep>) {
  using namespace base::json;
  return record<RunKeyflowStep>("RunKeyflowStep", field("keyflowId", &RunKeyflowStep::keyflow_id));
}
constexpr auto json_union(base::json::Tag<ShortcutWorkflowStep>) {
  using namespace base::json;
  return internally_tagged<ShortcutWorkflowStep>(
      "ShortcutWorkflowStep", "type", alternative("wake_app"), alternative("verify_frontmost"),
      alternative("send_system_hotkey"), alternative("wait"), alternative("run_keyflow"), alternative("activate"),
      alternative("voice_input"), alternative("keyflow"), alternative("send_key"), alternative("system_voice_action"),
      alternative("ask_anything").unit(), alternative("screenshot").unit());
}
constexpr auto json_record(base::json::Tag<ShortcutAction>) {
  using namespace base::json;
  using T = ShortcutAction;
  return record<T>("ShortcutAction", field("id", &T::id), field("shortcut", &T::shortcut).defaulted(),
                   field("activationMode", &T::activation_mode).defaulted(), field("steps", &T::steps).defaulted(),
                   field("target", &T::target).skip_if_none());
}

}  // namespace app_lib::shortcut
