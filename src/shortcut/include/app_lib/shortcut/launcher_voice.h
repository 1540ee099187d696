// The launcher page's five voice actions: each request builds a one-step shortcut action
// that is never stored and hands it to the gesture machinery as a tap of a short-press
// shortcut, so a repeated request of the same action stops its run. The command
// "activate_launcher_voice_action".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut::launcher_voice {

enum class LauncherVoiceAction { voice_input, translate, smart_assistant, ask_codex, ask_claude };
constexpr auto json_enum(base::json::Tag<LauncherVoiceAction>) {
  using namespace base::json;
  using A = LauncherVoiceAction;
  return enumeration<A>("LauncherVoiceAction", enumerator(A::voice_input, "voice_input"),
                        enumerator(A::translate, "translate"), enumerator(A::smart_assistant, "smart_assistant"),
                        enumerator(A::ask_codex, "ask_codex"), enumerator(A::ask_claude, "ask_claude"));
}

struct LauncherVoiceActionResult {
  bool accepted = false;  // the request started a new run of the action
  friend bool operator==(const LauncherVoiceActionResult&, const LauncherVoiceActionResult&) = default;
};
constexpr auto json_record(base::json::Tag<LauncherVoiceActionResult>) {
  using namespace base::json;
  return record<LauncherVoiceActionResult>("LauncherVoiceActionResult",
                                           field("accepted", &LauncherVoiceActionResult::accepted));
}

// "launcher-voice-input", "launcher-translate", "launcher-smart-assistant",
// "launcher-ask-codex", "launcher-ask-claude".
[[nodiscard]] std::string_view launcher_action_id(LauncherVoiceAction action) noexcept;

// The target language of the first configured action that translates (a translate system
// voice action, or a voice input with the polish template "translate") and names one.
[[nodiscard]] std::optional<std::string> launcher_translate_target_language(const std::vector<ShortcutAction>& actions);

// The action a request builds, with the translate language taken from `configured`
// ("zh-CN" when none is set or it is blank).
[[nodiscard]] base::Result<ShortcutAction> build_launcher_action(LauncherVoiceAction action,
                                                                 const std::vector<ShortcutAction>& configured);

// The action last built for each launcher id, so the flows find the action of a decision
// made for it. Managed state.
struct LauncherActions {
  std::mutex mu;
  std::map<std::string, ShortcutAction, std::less<>> built;
};
[[nodiscard]] std::optional<ShortcutAction> last_built_launcher_action(const AppHandle& app, std::string_view id);

// Builds the action, lets a tap of it decide under the delivery and shortcut locks and
// hands the decision to the action flows; `accepted` only for a start. Errors only from
// building the action.
[[nodiscard]] base::Result<LauncherVoiceActionResult> activate_launcher_voice_action(const AppHandle& app,
                                                                                     LauncherVoiceAction action);

// The module: the launcher actions' state and the command.
void register_launcher_voice_module(AppOptions& options);

}  // namespace app_lib::shortcut::launcher_voice
