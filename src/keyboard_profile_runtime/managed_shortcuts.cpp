// The managed shortcut actions of the classic keys, their refresh, the managed voice
// shortcut sources, and the commands that read and save the work modes.
#include <array>

#include <fmt/format.h>

#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyboard_profile_runtime/status_lights.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

constexpr base::log::Target kManagedShortcutsLog{"app_lib::keyboard_profile_runtime"};
namespace sc = shortcut;
constexpr std::string_view kSystemKeyPrefix = "murmex-input-system-key-";
constexpr std::array<std::string_view, 14> kOwnedIds = {
    "keyboard-profile-classic-key-1", "keyboard-profile-classic-key-2", "keyboard-profile-classic-key-3",
    "keyboard-profile-multi-key-1",   "keyboard-profile-multi-key-2",   "keyboard-profile-multi-key-3",
    "keyboard-profile-single-key-1",  "work-mode-classic-key-1",        "work-mode-classic-key-2",
    "work-mode-classic-key-3",        "work-mode-multi-key-1",          "work-mode-multi-key-2",
    "work-mode-multi-key-3",          "work-mode-single-key-1",
};
// A refresh that finds the list changed by another writer starts again; after this many
// rounds it gives up rather than chase a writer for ever.
constexpr int kRefreshRounds = 8;

bool is_global_shortcut_kind(const WorkModeKeyAction& action) {
  return !std::holds_alternative<SoftwareRemapKeyAction>(action) &&
         !std::holds_alternative<SoftwareMacroKeyAction>(action) && !std::holds_alternative<SendKeyKeyAction>(action);
}

sc::ShortcutAction make_action(std::size_t slot, sc::VoiceShortcutActivationMode mode,
                               std::vector<sc::ShortcutWorkflowStep> steps, sc::ShortcutActionTarget target) {
  return sc::ShortcutAction{std::string(kClassicSlots[slot].action_id), std::string(kClassicSlots[slot].shortcut), mode,
                            std::move(steps), std::move(target)};
}

// wake_app, verify_frontmost, then the target step.
std::vector<sc::ShortcutWorkflowStep> app_steps(const ShortcutAppTarget& app, const sc::ShortcutActionTarget& target) {
  return {sc::WakeAppStep{app, 5000, 250}, sc::VerifyFrontmostStep{app, {}, 1500}, sc::from_target(target)};
}

std::optional<ShortcutAppTarget> application_of(const std::optional<KeyboardVoiceActivationTarget>& target) {
  if (!target) return std::nullopt;
  const auto* application = std::get_if<KeyboardApplicationTarget>(&*target);
  if (application == nullptr) return std::nullopt;
  return normalize_shortcut_app_target(application->app);
}

std::optional<sc::ShortcutActivationTarget> conversation_of(const std::optional<KeyboardVoiceActivationTarget>& target) {
  if (!target) return std::nullopt;
  const auto* session = std::get_if<KeyboardAgentSessionTarget>(&*target);
  if (session == nullptr) return std::nullopt;
  return sc::AgentConversationTarget{session->provider, session->session_id};
}

std::optional<sc::ShortcutAction> voice_action(std::size_t slot, const VoiceActionKeyAction& a,
                                               WorkModeVoiceTrigger trigger) {
  using S = SystemVoiceActionScenario;
  sc::SystemVoiceActionTarget t;
  t.scenario = a.scenario;
  if (a.scenario == S::Translate) t.target_language = a.target_language.value_or("zh-CN");
  if (a.scenario == S::Dictation) t.activation_target = conversation_of(a.activation_target);
  const sc::ShortcutActionTarget target = t;
  std::vector<sc::ShortcutWorkflowStep> steps;
  const auto keyflow = normalize_keyflow_id(a.target_keyflow_id);
  const auto app = a.scenario == S::Dictation ? application_of(a.activation_target) : std::nullopt;
  if (a.scenario == S::Dictation && keyflow) {
    steps = {sc::RunKeyflowStep{*keyflow}, sc::from_target(target)};
  } else if (app) {
    steps = app_steps(*app, target);
  } else {
    steps = {sc::from_target(target)};
  }
  const auto mode = trigger == WorkModeVoiceTrigger::Toggle ? sc::VoiceShortcutActivationMode::ShortPress
                                                            : sc::VoiceShortcutActivationMode::LongPress;
  return make_action(slot, mode, std::move(steps), target);
}

std::optional<sc::ShortcutAction> one_step(std::size_t slot, sc::ShortcutActionTarget target) {
  auto step = sc::from_target(target);
  return make_action(slot, sc::VoiceShortcutActivationMode::ShortPress, {std::move(step)}, std::move(target));
}

std::string_view scenario_name(SystemVoiceActionScenario s) { return sc::debug_name(s); }

bool same_list(const std::vector<sc::ShortcutAction>& a, const std::vector<sc::ShortcutAction>& b) { return a == b; }

}  // namespace

bool is_keyboard_profile_owned_id(std::string_view id) noexcept {
  for (const auto owned : kOwnedIds) {
    if (id == owned) return true;
  }
  return false;
}

bool classic_mode_owns_shortcut(const WorkModesConfig& config, std::string_view shortcut) {
  for (std::size_t slot = 0; slot < kClassicSlots.size(); ++slot) {
    if (shortcut != kClassicSlots[slot].shortcut) continue;
    return slot < config.classic_actions.size() && is_global_shortcut_kind(config.classic_actions[slot]);
  }
  return false;
}

std::optional<sc::ShortcutAction> managed_action_for_slot(const WorkModesConfig& config, std::size_t slot) {
  if (slot >= config.classic_actions.size() || slot >= config.classic_keys.size()) return std::nullopt;
  const auto action = normalize_work_mode_action(config.classic_actions[slot]);
  const auto trigger = config.classic_keys[slot].voice_trigger;
  if (const auto* voice = std::get_if<VoiceActionKeyAction>(&action)) return voice_action(slot, *voice, trigger);
  if (const auto* activate = std::get_if<ActivateKeyAction>(&action)) {
    sc::ActivateTarget t{conversation_of(activate->activation_target)};
    const sc::ShortcutActionTarget target = t;
    if (auto app = application_of(activate->activation_target)) {
      return make_action(slot, sc::VoiceShortcutActivationMode::ShortPress, app_steps(*app, target), target);
    }
    return one_step(slot, target);
  }
  if (const auto* select = std::get_if<SelectAgentKeyAction>(&action)) {
    if (!select->agent_target) return std::nullopt;
    return one_step(slot, sc::ActivateTarget{sc::ShortcutActivationTarget{
                              sc::AgentConversationTarget{select->agent_target->provider,
                                                          select->agent_target->session_id}}});
  }
  if (const auto* keyflow = std::get_if<KeyflowKeyAction>(&action)) {
    auto id = normalize_keyflow_id(keyflow->keyflow_id);
    if (!id) return std::nullopt;
    return one_step(slot, sc::KeyflowTarget{*id});
  }
  if (std::holds_alternative<ScreenshotKeyAction>(action)) return one_step(slot, sc::ScreenshotTarget{});
  return std::nullopt;
}

std::vector<sc::ShortcutAction> next_shortcut_actions(const WorkModesConfig& config,
                                                      const std::vector<sc::ShortcutAction>& current) {
  std::vector<sc::ShortcutAction> next;
  for (const auto& action : current) {
    if (is_keyboard_profile_owned_id(action.id) || classic_mode_owns_shortcut(config, action.shortcut)) continue;
    next.push_back(action);
  }
  for (std::size_t slot = 0; slot < kClassicSlots.size(); ++slot) {
    if (auto managed = managed_action_for_slot(config, slot)) next.push_back(std::move(*managed));
  }
  for (auto& action : next) action = action.normalized();
  return next;
}

std::string describe_classic_action(const std::optional<WorkModeKeyAction>& action) {
  if (!action) return "-";
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, VoiceActionKeyAction>) {
          return fmt::format("voice_action(scenario={})", scenario_name(a.scenario));
        } else if constexpr (std::is_same_v<A, VoiceInputKeyAction>) {
          return fmt::format("legacy_voice_input(template_id={})", a.template_id.value_or("-"));
        } else if constexpr (std::is_same_v<A, ActivateKeyAction>) {
          return "activate";
        } else if constexpr (std::is_same_v<A, SelectAgentKeyAction>) {
          if (!a.agent_target) return "select_agent(unassigned)";
          return fmt::format("select_agent(provider={}, session_id={})", a.agent_target->provider,
                             a.agent_target->session_id);
        } else if constexpr (std::is_same_v<A, SoftwareRemapKeyAction>) {
          return fmt::format("software_remap({})", a.target_shortcut);
        } else if constexpr (std::is_same_v<A, SoftwareMacroKeyAction>) {
          return fmt::format("software_macro(steps={})", a.steps.size());
        } else if constexpr (std::is_same_v<A, SendKeyKeyAction>) {
          return fmt::format("send_key({})", a.shortcut);
        } else if constexpr (std::is_same_v<A, KeyflowKeyAction>) {
          return fmt::format("keyflow({})", a.keyflow_id);
        } else {
          return "screenshot";
        }
      },
      *action);
}

base::Status refresh_shortcuts(const AppHandle& app, const WorkModesConfig& config) {
  auto& list = app.state<sc::ShortcutActionsState>();
  const auto services = app.try_state<RefreshShortcutsServices>();
  const auto register_shortcuts = [&](const AppHandle& a) {
    if (services && services->register_shortcuts) return services->register_shortcuts(a);
    return sc::register_all_shortcuts(a);
  };
  const std::optional<WorkModeKeyAction> first =
      config.classic_actions.empty() ? std::nullopt : std::optional<WorkModeKeyAction>(config.classic_actions.front());
  for (int round = 0; round < kRefreshRounds; ++round) {
    const auto current = list.snapshot();
    auto next = next_shortcut_actions(config, current);
    kManagedShortcutsLog.info("[KeyboardProfileRuntime] refresh managed shortcuts mode=Classic action_1={} current_count={} "
              "next_count={}",
              describe_classic_action(first), current.size(), next.size());
    if (same_list(next, current)) return {};
    if (services && services->before_replace) services->before_replace(app);
    {
      // Another writer's list since the copy is never overwritten: start again from it.
      std::lock_guard lock(list.mu);
      if (!same_list(list.actions, current)) continue;
      list.actions = next;
    }
    if (auto registered = register_shortcuts(app); !registered) {
      {
        std::lock_guard lock(list.mu);
        if (same_list(list.actions, next)) list.actions = current;
      }
      (void)register_shortcuts(app);
      return registered;
    }
    std::lock_guard lock(list.mu);
    if (!same_list(list.actions, next)) continue;
    auto saved = sc::save_shortcut_actions(app, next);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  }
  return base::fail("refresh managed shortcuts: the shortcut action list kept changing");
}

base::Status refresh_keyboard_profile_runtime_shortcuts(const AppHandle& app) {
  auto config = load_normalized_saved_config(app);
  return refresh_shortcuts(app, config ? *config : WorkModesConfig{});
}

voice_input::ManagedShortcutSource managed_voice_shortcut_source(const AppHandle& app, std::string_view action_id) {
  namespace ms = voice_input::pipeline_host::managed_source;
  if (action_id.size() >= kSystemKeyPrefix.size() && action_id.starts_with(kSystemKeyPrefix)) {
    return ms::SystemKeyboard{};
  }
  if (!is_keyboard_profile_owned_id(action_id)) return ms::Unmanaged{};
  const auto device = murmex_devices::get_murmex_device_config(app);
  if (device.enabled && device.model_id == murmex_devices::model::kQv71640ModelId && device.selected_device_id) {
    const auto id = base::text::trim(*device.selected_device_id);
    if (!id.empty()) return ms::KeyboardProfile{std::string(id)};
  }
  return ms::KeyboardProfile{std::nullopt};
}

WorkModesConfigResponse get_keyboard_profile_runtime_config(const AppHandle& app) {
  auto config = load_normalized_saved_config(app);
  const bool stored = settings_store::load_config_json(app, kWorkModesConfigKey).has_value();
  return {config ? std::move(*config) : WorkModesConfig{}, stored};
}

base::Result<WorkModesConfigResponse> set_keyboard_profile_runtime_config(const AppHandle& app, WorkModesConfig config) {
  auto normal = normalize_config(std::move(config));
  kManagedShortcutsLog.info("[KeyboardProfileRuntime] status lights config saved status_mode={} timeout_seconds={} bindings={}",
            normal.status_backlight_mode == WorkModeStatusBacklightMode::PerAgent ? "per_agent" : "combined",
            normal.status_backlight_timeout_seconds, agent_status_lighting::status_light_agent_bindings_log(normal));
  if (auto saved = settings_store::save_config_value(app, kWorkModesConfigKey, normal); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  auto lights = app.try_state<agent_status_lighting::StatusLightsState>();
  if (lights) agent_status_lighting::reset(*lights);
  // Saved switched off: what a status run, or a write the keyboard's back-off kept, has
  // still to write is dropped, also when the shortcut refresh below fails.
  if (lights && !status_lights_enabled(normal)) (void)lights->next_run();
  if (auto refreshed = refresh_keyboard_profile_runtime_shortcuts(app); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return WorkModesConfigResponse{std::move(normal), true};
}

}  // namespace app_lib::keyboard_profile_runtime
