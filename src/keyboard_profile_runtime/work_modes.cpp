// The work modes record: its status-mode codec, the normal form and the migrating read.
#include "app_lib/keyboard_profile_runtime/work_modes.h"

#include <algorithm>
#include <array>

#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

using base::text::trimmed_non_empty;

constexpr base::log::Target kWorkModesLog{"app_lib::keyboard_profile_runtime"};
constexpr std::array<std::uint16_t, 6> kTimeouts = {0, 5, 30, 60, 120, 240};
constexpr std::array<std::string_view, 8> kLegacyKeys = {
    "singleTarget", "singleActions",  "singleVoiceTrigger", "confirmBeforeSend",
    "fallbackFocusedInput", "multiTargets", "multiActions", "multiStatusBacklightKeyColors"};

// "unassigned" for everything but the focused input.
std::string normalize_target(std::string_view target, std::string_view fallback) {
  const auto t = base::text::trim(target);
  if (t == "focused_input" || t == "unassigned") return std::string(t);
  if (t == "active_agent" || t.starts_with("binding:")) return "unassigned";
  return std::string(fallback);
}

KeyboardVoiceActivationTarget focused_input() { return KeyboardFocusedInputTarget{}; }

VoiceActionKeyAction voice_action_from_legacy(const VoiceInputKeyAction& legacy) {
  VoiceActionKeyAction out;
  const auto id = trimmed_non_empty(legacy.template_id);
  if (id == "translate") {
    out.scenario = SystemVoiceActionScenario::Translate;
  } else if (id == "text_assistant") {
    out.scenario = SystemVoiceActionScenario::TextAssistant;
  } else {
    out.scenario = SystemVoiceActionScenario::Dictation;
  }
  out.activation_target = focused_input();
  return out;
}

WorkModeKeyAction normalize_voice_action(VoiceActionKeyAction a) {
  using S = SystemVoiceActionScenario;
  if (a.scenario == S::Translate || a.scenario == S::TextAssistant) {
    a.target_keyflow_id.reset();
    a.target_app.reset();
    a.activation_target.reset();
    if (a.scenario == S::Translate) {
      a.target_language = trimmed_non_empty(a.target_language);
    } else {
      a.target_language.reset();
    }
    return a;
  }
  a.scenario = S::Dictation;
  a.target_language.reset();
  a.target_keyflow_id = normalize_keyflow_id(a.target_keyflow_id);
  auto activation = normalize_keyboard_voice_activation_target(a.activation_target);
  std::optional<ShortcutAppTarget> app;
  if (a.target_app) app = normalize_shortcut_app_target(*a.target_app);
  a.target_app.reset();
  if (activation) {
    a.activation_target = std::move(activation);
  } else if (app) {
    a.activation_target = KeyboardApplicationTarget{std::move(*app)};
  } else {
    a.activation_target = focused_input();
  }
  return a;
}

// Reads that rewrite the stored record try this many times when other writers keep
// changing it between a read and its rewrite.
constexpr int kRewriteRounds = 8;

bool has_legacy_form(const base::json::Value& stored) {
  if (!stored.is_object()) return false;
  if (auto mode = stored.find("mode"); mode != stored.end() && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "multi" || text == "single") return true;
  }
  return std::ranges::any_of(kLegacyKeys, [&](std::string_view key) { return stored.contains(std::string(key)); });
}

}  // namespace

base::Result<WorkModeStatusBacklightMode> json_decode(base::json::Tag<WorkModeStatusBacklightMode>,
                                                      const base::json::Value& v) {
  if (v.is_string()) {
    return v.get_ref<const std::string&>() == "per_agent" ? WorkModeStatusBacklightMode::PerAgent
                                                          : WorkModeStatusBacklightMode::Combined;
  }
  if (v.is_object()) {
    if (v.size() != 1) return base::fail(base::json::invalid_type(v, "map with a single key"));
    return v.begin().key() == "per_agent" ? WorkModeStatusBacklightMode::PerAgent
                                          : WorkModeStatusBacklightMode::Combined;
  }
  return base::fail(base::json::invalid_type(v, "string or map"));
}

base::json::Value json_encode(const WorkModeStatusBacklightMode& mode) {
  return mode == WorkModeStatusBacklightMode::PerAgent ? "per_agent" : "combined";
}

WorkModeKeyAction default_work_mode_action() {
  VoiceActionKeyAction a;
  a.scenario = SystemVoiceActionScenario::Dictation;
  a.activation_target = focused_input();
  return a;
}

std::vector<std::string> default_status_backlight_key_colors() { return {"#00ff00", "#ffd700", "#cc0000"}; }

std::optional<std::string> normalize_keyflow_id(const std::optional<std::string>& id) { return trimmed_non_empty(id); }

std::optional<std::string> normalize_hex_color(std::string_view text) {
  const auto t = base::text::trim(text);
  std::string color = t.starts_with('#') ? std::string(t) : "#" + std::string(t);
  if (color.size() != 7) return std::nullopt;
  for (std::size_t i = 1; i < color.size(); ++i) {
    const char c = color[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return base::text::to_ascii_lower(color);
}

std::optional<ShortcutAppTarget> normalize_shortcut_app_target(const ShortcutAppTarget& app) {
  ShortcutAppTarget out{trimmed_non_empty(app.macos_bundle_id), trimmed_non_empty(app.macos_app_name),
                        trimmed_non_empty(app.windows_exe), trimmed_non_empty(app.windows_app_user_model_id),
                        trimmed_non_empty(app.display_name)};
  if (!out.macos_bundle_id && !out.macos_app_name && !out.windows_exe && !out.windows_app_user_model_id &&
      !out.display_name) {
    return std::nullopt;
  }
  return out;
}

std::optional<KeyboardAgentSessionTarget> normalize_agent_session_target(const KeyboardAgentSessionTarget& target) {
  const auto provider = base::text::trim(target.provider);
  std::string canonical;
  if (provider == "codex") {
    canonical = "codex";
  } else if (provider == "claude" || provider == "claude-code") {
    canonical = "claude-code";
  } else {
    return std::nullopt;
  }
  const auto session = base::text::trim(target.session_id);
  if (session.empty()) return std::nullopt;
  return KeyboardAgentSessionTarget{std::move(canonical), std::string(session)};
}

std::optional<KeyboardVoiceActivationTarget> normalize_keyboard_voice_activation_target(
    const std::optional<KeyboardVoiceActivationTarget>& target) {
  if (!target) return std::nullopt;
  if (std::holds_alternative<KeyboardFocusedInputTarget>(*target)) return *target;
  if (const auto* session = std::get_if<KeyboardAgentSessionTarget>(&*target)) {
    auto normal = normalize_agent_session_target(*session);
    if (!normal) return std::nullopt;
    return KeyboardVoiceActivationTarget{std::move(*normal)};
  }
  const auto& application = std::get<KeyboardApplicationTarget>(*target);
  auto app = normalize_shortcut_app_target(application.app);
  if (!app) return std::nullopt;
  return KeyboardVoiceActivationTarget{KeyboardApplicationTarget{std::move(*app)}};
}

WorkModeKeyAction normalize_work_mode_action(WorkModeKeyAction action) {
  // The converted form is normalised as a voice action too, so the normal form is a fixed
  // point (a translation keeps no activation target).
  if (auto* legacy = std::get_if<VoiceInputKeyAction>(&action)) return normalize_voice_action(voice_action_from_legacy(*legacy));
  if (auto* voice = std::get_if<VoiceActionKeyAction>(&action)) return normalize_voice_action(std::move(*voice));
  if (auto* activate = std::get_if<ActivateKeyAction>(&action)) {
    auto normal = normalize_keyboard_voice_activation_target(activate->activation_target);
    activate->activation_target = normal ? std::move(*normal) : focused_input();
    return action;
  }
  if (auto* select = std::get_if<SelectAgentKeyAction>(&action)) {
    if (select->agent_target) select->agent_target = normalize_agent_session_target(*select->agent_target);
    return action;
  }
  if (auto* remap = std::get_if<SoftwareRemapKeyAction>(&action)) {
    remap->target_shortcut = std::string(base::text::trim(remap->target_shortcut));
    return action;
  }
  if (auto* macro = std::get_if<SoftwareMacroKeyAction>(&action)) {
    for (auto& step : macro->steps) step.shortcut = std::string(base::text::trim(step.shortcut));
    return action;
  }
  return action;
}

WorkModesConfig normalize_config(WorkModesConfig config) {
  WorkModesConfig out;
  out.mode = WorkMode::Classic;
  out.status_backlight_effect =
      config.status_backlight_effect >= 19 ? kStatusBacklightCustomEffect : config.status_backlight_effect;
  const auto defaults = default_status_backlight_key_colors();
  out.status_backlight_key_colors.clear();
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::string> color;
    if (i < config.status_backlight_key_colors.size()) color = normalize_hex_color(config.status_backlight_key_colors[i]);
    out.status_backlight_key_colors.push_back(color ? *color : defaults[i]);
  }
  if (out.status_backlight_effect == kStatusBacklightCustomEffect) out.status_backlight_key_colors = defaults;
  out.status_backlight_timeout_seconds =
      std::ranges::find(kTimeouts, config.status_backlight_timeout_seconds) != kTimeouts.end()
          ? config.status_backlight_timeout_seconds
          : 120;
  out.status_backlight_pattern = config.status_backlight_pattern;
  out.status_backlight_mode = config.status_backlight_mode;
  out.classic_actions.clear();
  out.classic_keys.clear();
  for (std::size_t i = 0; i < 3; ++i) {
    out.classic_actions.push_back(normalize_work_mode_action(
        i < config.classic_actions.size() ? std::move(config.classic_actions[i]) : default_work_mode_action()));
    if (i < config.classic_keys.size()) {
      const auto& key = config.classic_keys[i];
      out.classic_keys.push_back(ClassicKeyConfig{normalize_target(key.target, "unassigned"),
                                                  WorkModeVoiceTrigger::Hold, key.confirm_before_send,
                                                  key.fallback_focused_input});
    } else {
      out.classic_keys.push_back(ClassicKeyConfig{});
    }
  }
  return out;
}

std::optional<WorkModesConfig> load_normalized_saved_config(const AppHandle& app) {
  // The rewrite replaces only the value this read found: when another reader migrated it
  // first, or the user saved a record in between, the stored value is read again and that
  // one stands, so a migration is written and logged once and no later save is lost.
  std::optional<WorkModesConfig> normal;
  for (int round = 0; round < kRewriteRounds; ++round) {
    auto stored = settings_store::load_config_json(app, kWorkModesConfigKey);
    if (!stored) return std::nullopt;
    auto read = base::json::decode_value<WorkModesConfig>(*stored);
    if (!read) return std::nullopt;
    normal = normalize_config(*read);
    if (*normal == *read && base::json::encode_value(*normal) == *stored) return normal;
    auto saved = settings_store::save_config_json_if_unchanged(app, kWorkModesConfigKey, stored,
                                                               base::json::encode_value(*normal));
    if (saved && !*saved) continue;  // changed since the read
    if (has_legacy_form(*stored)) {
      kWorkModesLog.info("[KeyboardProfileRuntime] migrating removed single/multi profile config to classic");
    }
    if (!saved) kWorkModesLog.warn("[KeyboardProfileRuntime] failed to persist normalized config: {}", saved.error());
    return normal;
  }
  // Other writers kept changing it: this read's normal form, the stored value left to them.
  return normal;
}

bool status_lights_enabled(const WorkModesConfig& config) {
  return config.status_backlight_timeout_seconds != 0 && config.status_backlight_effect != kStatusBacklightOffEffect;
}

}  // namespace app_lib::keyboard_profile_runtime
