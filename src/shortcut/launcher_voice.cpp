// The launcher voice actions and their command.
#include "app_lib/shortcut/launcher_voice.h"

#include <utility>

#include "app_lib/delivery/runtime.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::shortcut::launcher_voice {
namespace {

constexpr base::log::Target kLauncherVoiceLog{"app_lib::shortcut::launcher_voice"};
constexpr std::string_view kDefaultTranslateLanguage = "zh-CN";

struct ActivateArgs {
  LauncherVoiceAction action = LauncherVoiceAction::voice_input;
};
constexpr auto json_record(base::json::Tag<ActivateArgs>) {
  using namespace base::json;
  return record<ActivateArgs>("ActivateArgs", field("action", &ActivateArgs::action));
}

std::optional<std::string> translating_language(const ShortcutActionTarget& target) {
  if (const auto* system = std::get_if<SystemVoiceActionTarget>(&target)) {
    if (system->scenario == SystemVoiceActionScenario::Translate) return system->target_language;
    return std::nullopt;
  }
  if (const auto* voice = std::get_if<VoiceInputTarget>(&target)) {
    if (voice->template_id == "translate") return voice->target_language;
  }
  return std::nullopt;
}

}  // namespace

std::string_view launcher_action_id(LauncherVoiceAction action) noexcept {
  switch (action) {
    case LauncherVoiceAction::voice_input: return "launcher-voice-input";
    case LauncherVoiceAction::translate: return "launcher-translate";
    case LauncherVoiceAction::smart_assistant: return "launcher-smart-assistant";
    case LauncherVoiceAction::ask_codex: return "launcher-ask-codex";
    case LauncherVoiceAction::ask_claude: return "launcher-ask-claude";
  }
  return "launcher-voice-input";
}

std::optional<std::string> launcher_translate_target_language(const std::vector<ShortcutAction>& actions) {
  for (const auto& action : actions) {
    const auto target = action.delivery_target();
    if (!target) continue;
    if (auto language = translating_language(*target)) return language;
  }
  return std::nullopt;
}

base::Result<ShortcutAction> build_launcher_action(LauncherVoiceAction action,
                                                   const std::vector<ShortcutAction>& configured) {
  SystemVoiceActionTarget step;
  switch (action) {
    case LauncherVoiceAction::voice_input: step.scenario = SystemVoiceActionScenario::Dictation; break;
    case LauncherVoiceAction::translate: {
      step.scenario = SystemVoiceActionScenario::Translate;
      auto language = launcher_translate_target_language(configured);
      step.target_language =
          language && !base::text::is_blank(*language) ? *language : std::string(kDefaultTranslateLanguage);
      break;
    }
    case LauncherVoiceAction::smart_assistant: step.scenario = SystemVoiceActionScenario::TextAssistant; break;
    case LauncherVoiceAction::ask_codex:
      step.activation_target = AgentConversationTarget{"codex", std::nullopt};
      break;
    case LauncherVoiceAction::ask_claude:
      step.activation_target = AgentConversationTarget{"claude-code", std::nullopt};
      break;
  }
  return new_workflow(std::string(launcher_action_id(action)), "", VoiceShortcutActivationMode::ShortPress,
                      {ShortcutWorkflowStep{std::move(step)}});
}

std::optional<ShortcutAction> last_built_launcher_action(const AppHandle& app, std::string_view id) {
  auto state = app.try_state<LauncherActions>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
  const auto found = state->built.find(id);
  if (found == state->built.end()) return std::nullopt;
  return found->second;
}

base::Result<LauncherVoiceActionResult> activate_launcher_voice_action(const AppHandle& app,
                                                                       LauncherVoiceAction action) {
  std::vector<ShortcutAction> configured;
  if (auto actions = app.try_state<ShortcutActionsState>()) configured = actions->snapshot();
  auto built = build_launcher_action(action, configured);
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto state = app.try_state<LauncherActions>()) {
    std::lock_guard lock(state->mu);
    state->built.insert_or_assign(built->id, *built);
  }
  const ShortcutGesture tap{GestureKind::Tap, built->id, built->activation_mode};
  auto guarded = delivery::with_pending_delivery_start_guard(tap);
  kLauncherVoiceLog.info("[Shortcut] Launcher voice action={} decision={}", built->id, decision_name(guarded.decision.kind));
  const bool started = guarded.decision.kind == DecisionKind::Start;
  if (guarded.decision.kind != DecisionKind::Ignore) {
    if (auto flows = app.try_state<ActionFlowsSlot>()) {
      flows->handle_process_decision(guarded.decision, guarded.token, guarded.surface);
    }
  }
  return LauncherVoiceActionResult{started};
}

void register_launcher_voice_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    (void)app.manage(std::make_shared<LauncherActions>());
    app.state<ipc::CommandTable>().add_sync<ActivateArgs>(
        "activate_launcher_voice_action", [](const ipc::CommandContext& context, ActivateArgs args) {
          return activate_launcher_voice_action(context.app, args.action);
        });
  });
}

}  // namespace app_lib::shortcut::launcher_voice
