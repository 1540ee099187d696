// The shortcut action model: normal form, validation and the saved list.
#include "app_lib/shortcut_actions/actions.h"

#include <fmt/format.h>

#include <set>

#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/text.h"
#include "murmex_desktop/system_input.h"

namespace app_lib::shortcut {
namespace {

constexpr base::log::Target kActionsLog{"app_lib::shortcut"};
// Longest time-out, wait and debounce a step may ask for.
constexpr std::uint64_t kMaxStepMillis = 30000;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string trimmed(std::string_view s) { return std::string(base::text::trim(s)); }

std::optional<ShortcutActivationTarget> canonical_optional(const std::optional<ShortcutActivationTarget>& t) {
  if (!t) return std::nullopt;
  return canonical(*t);
}

ShortcutActionTarget canonical_target(const ShortcutActionTarget& target) {
  return std::visit(
      Overloaded{
          [](const ActivateTarget& t) -> ShortcutActionTarget { return ActivateTarget{canonical_optional(t.activation_target)}; },
          [](const VoiceInputTarget& t) -> ShortcutActionTarget {
            auto out = t;
            out.activation_target = canonical(t.activation_target);
            return out;
          },
          [](const KeyflowTarget& t) -> ShortcutActionTarget { return KeyflowTarget{trimmed(t.keyflow_id)}; },
          [](const SendKeyTarget& t) -> ShortcutActionTarget { return SendKeyTarget{trimmed(t.shortcut)}; },
          [](const SystemVoiceActionTarget& t) -> ShortcutActionTarget {
            auto out = t;
            out.activation_target = canonical_optional(t.activation_target);
            if (out.activation_target && std::holds_alternative<FocusedInputTarget>(*out.activation_target)) {
              out.activation_target.reset();
            }
            return out;
          },
          [](const auto& t) -> ShortcutActionTarget { return t; },
      },
      target);
}

ShortcutWorkflowStep canonical_step(const ShortcutWorkflowStep& step) {
  if (auto target = delivery_target(step)) return from_target(canonical_target(*target));
  return std::visit(
      Overloaded{
          [](const SendSystemHotkeyStep& s) -> ShortcutWorkflowStep {
            auto out = s;
            out.shortcut = trimmed(s.shortcut);
            return out;
          },
          [](const RunKeyflowStep& s) -> ShortcutWorkflowStep { return RunKeyflowStep{trimmed(s.keyflow_id)}; },
          [](const auto& s) -> ShortcutWorkflowStep { return s; },
      },
      step);
}

base::Status check_timeout(std::string_view step, std::uint64_t ms) {
  if (ms < 1 || ms > kMaxStepMillis) {
    return std::unexpected(fmt::format("{} timeoutMs must be between 1 and {} ms, got {}", step, kMaxStepMillis, ms));
  }
  return {};
}

base::Status check_at_most(std::string_view step, std::string_view field, std::uint64_t ms) {
  if (ms > kMaxStepMillis) {
    return std::unexpected(fmt::format("{} {} must be at most {} ms, got {}", step, field, kMaxStepMillis, ms));
  }
  return {};
}

base::Status check_activation(const std::optional<ShortcutActivationTarget>& target) {
  if (!target) return {};
  if (const auto* agent = std::get_if<AgentConversationTarget>(&*target); agent && agent->provider.empty()) {
    return std::unexpected(std::string("Agent conversation provider cannot be empty"));
  }
  return {};
}

base::Status check_step(const ShortcutWorkflowStep& step) {
  return std::visit(
      Overloaded{
          [](const WakeAppStep& s) -> base::Status {
            if (auto r = check_timeout("wake_app", s.timeout_ms); !r) return r;
            if (s.wait_ms) return check_at_most("wake_app", "waitMs", *s.wait_ms);
            return {};
          },
          [](const VerifyFrontmostStep& s) -> base::Status {
            if (auto r = check_timeout("verify_frontmost", s.timeout_ms); !r) return r;
            bool any = false;
            for (const auto& k : s.title_keywords) any = any || !base::text::is_blank(k);
            if (!any) return std::unexpected(std::string("verify_frontmost titleKeywords cannot be empty"));
            return {};
          },
          [](const SendSystemHotkeyStep& s) -> base::Status {
            if (auto r = check_timeout("send_system_hotkey", s.timeout_ms); !r) return r;
            if (auto r = check_at_most("send_system_hotkey", "debounceMs", s.debounce_ms); !r) return r;
            if (auto r = system_input::normalize_system_hotkey(s.shortcut); !r) return std::unexpected(r.error());
            return {};
          },
          [](const WaitStep& s) -> base::Status { return check_at_most("wait", "millis", s.millis); },
          [](const RunKeyflowStep& s) -> base::Status {
            if (s.keyflow_id.empty()) return std::unexpected(std::string("run_keyflow keyflowId cannot be empty"));
            return {};
          },
          [](const ActivateTarget& t) -> base::Status { return check_activation(t.activation_target); },
          [](const VoiceInputTarget& t) -> base::Status { return check_activation(t.activation_target); },
          [](const KeyflowTarget& t) -> base::Status {
            if (t.keyflow_id.empty()) return std::unexpected(std::string("keyflow keyflowId cannot be empty"));
            return {};
          },
          [](const SendKeyTarget& t) -> base::Status {
            if (auto r = system_input::normalize_system_hotkey(t.shortcut); !r) return std::unexpected(r.error());
            return {};
          },
          [](const SystemVoiceActionTarget& t) -> base::Status { return check_activation(t.activation_target); },
          [](const auto&) -> base::Status { return {}; },
      },
      step);
}

}  // namespace

std::string_view debug_name(VoiceShortcutActivationMode mode) noexcept {
  return mode == VoiceShortcutActivationMode::LongPress ? "LongPress" : "ShortPress";
}

std::string_view debug_name(SystemVoiceActionScenario scenario) noexcept {
  switch (scenario) {
    case SystemVoiceActionScenario::Dictation: return "Dictation";
    case SystemVoiceActionScenario::Translate: return "Translate";
    case SystemVoiceActionScenario::VibeCoding: return "VibeCoding";
    case SystemVoiceActionScenario::TextAssistant: return "TextAssistant";
  }
  return "Dictation";
}

std::string_view debug_name(SystemHotkeyBehavior behavior) noexcept {
  return behavior == SystemHotkeyBehavior::SinglePress ? "SinglePress" : "DoublePress";
}

std::optional<std::string_view> scenario_template_id(SystemVoiceActionScenario scenario) noexcept {
  switch (scenario) {
    case SystemVoiceActionScenario::Dictation: return "voice_input_cleanup";
    case SystemVoiceActionScenario::Translate: return "translate";
    case SystemVoiceActionScenario::VibeCoding: return "vibe_coding";
    case SystemVoiceActionScenario::TextAssistant: return std::nullopt;
  }
  return std::nullopt;
}

ShortcutActivationTarget canonical(const ShortcutActivationTarget& target) {
  const auto* agent = std::get_if<AgentConversationTarget>(&target);
  if (agent == nullptr) return target;
  AgentConversationTarget out;
  out.provider = base::text::to_ascii_lower(base::text::trim(agent->provider));
  if (out.provider == "claude" || out.provider == "claude_code" || out.provider == "claudecode") {
    out.provider = "claude-code";
  } else if (out.provider == "openai-codex" || out.provider == "codex-cli") {
    out.provider = "codex";
  }
  if (agent->session_id && !base::text::is_blank(*agent->session_id)) {
    out.session_id = trimmed(*agent->session_id);
  }
  return out;
}

ShortcutWorkflowStep from_target(const ShortcutActionTarget& target) {
  return std::visit([](const auto& t) -> ShortcutWorkflowStep { return t; }, target);
}

std::optional<ShortcutActionTarget> delivery_target(const ShortcutWorkflowStep& step) {
  return std::visit(
      Overloaded{
          [](const WakeAppStep&) -> std::optional<ShortcutActionTarget> { return std::nullopt; },
          [](const VerifyFrontmostStep&) -> std::optional<ShortcutActionTarget> { return std::nullopt; },
          [](const SendSystemHotkeyStep&) -> std::optional<ShortcutActionTarget> { return std::nullopt; },
          [](const WaitStep&) -> std::optional<ShortcutActionTarget> { return std::nullopt; },
          [](const RunKeyflowStep&) -> std::optional<ShortcutActionTarget> { return std::nullopt; },
          [](const auto& t) -> std::optional<ShortcutActionTarget> { return ShortcutActionTarget{t}; },
      },
      step);
}

ShortcutAction ShortcutAction::normalized() const {
  ShortcutAction out;
  out.id = id;
  out.shortcut = trimmed(shortcut);
  out.activation_mode = activation_mode;
  bool delivers = false;
  for (const auto& step : steps) {
    out.steps.push_back(canonical_step(step));
    delivers = delivers || shortcut::delivery_target(step).has_value();
  }
  if (!delivers && target) out.steps.push_back(from_target(canonical_target(*target)));
  return out;
}

std::optional<ShortcutActionTarget> ShortcutAction::delivery_target() const {
  for (const auto& step : steps) {
    if (auto t = shortcut::delivery_target(step)) return t;
  }
  return target;
}

base::Result<ShortcutAction> new_workflow(std::string id, std::string shortcut, VoiceShortcutActivationMode mode,
                                          std::vector<ShortcutWorkflowStep> steps) {
  ShortcutAction action{std::move(id), std::move(shortcut), mode, std::move(steps), std::nullopt};
  if (!action.delivery_target()) return std::unexpected(std::string("Shortcut workflow must include a delivery step"));
  return action.normalized();
}

base::Status validate_shortcut_action_inner(const ShortcutAction& action, bool require_shortcut) {
  const auto normal = action.normalized();
  if (base::text::is_blank(normal.id)) return std::unexpected(std::string("Shortcut action id cannot be empty"));
  if (require_shortcut || !normal.shortcut.empty()) {
    if (auto r = system_input::normalize_system_hotkey(normal.shortcut); !r) return std::unexpected(r.error());
  }
  std::size_t deliveries = 0;
  for (const auto& step : normal.steps) {
    if (auto r = check_step(step); !r) return r;
    if (delivery_target(step)) ++deliveries;
  }
  if (deliveries != 1) {
    return std::unexpected(fmt::format("Shortcut workflow must include exactly one delivery step, found {}", deliveries));
  }
  return {};
}

std::vector<ShortcutAction> load_shortcut_actions(const AppHandle& app) {
  std::vector<ShortcutAction> out;
  auto value = settings_store::load_config_json(app, kShortcutActionsKey);
  if (!value) return out;
  if (!value->is_array()) {
    kActionsLog.warn("[Shortcut] Ignoring saved shortcut actions: not a list");
    return out;
  }
  std::set<std::string> ids;
  for (const auto& entry : *value) {
    auto action = base::json::decode_value<ShortcutAction>(entry);
    if (!action) {
      kActionsLog.warn("[Shortcut] Skipping saved shortcut action: {}", action.error());
      continue;
    }
    auto normal = action->normalized();
    if (auto valid = validate_shortcut_action_inner(normal, true); !valid) {
      kActionsLog.warn("[Shortcut] Skipping saved shortcut action id={}: {}", normal.id, valid.error());
      continue;
    }
    if (!ids.insert(normal.id).second) {
      kActionsLog.warn("[Shortcut] Skipping saved shortcut action with a repeated id={}", normal.id);
      continue;
    }
    out.push_back(std::move(normal));
  }
  return out;
}

base::Result<std::vector<ShortcutAction>> save_shortcut_actions(const AppHandle& app,
                                                                std::vector<ShortcutAction> actions) {
  std::set<std::string> ids;
  for (auto& action : actions) {
    action = action.normalized();
    if (auto valid = validate_shortcut_action_inner(action, true); !valid) return std::unexpected(valid.error());
    if (!ids.insert(action.id).second) return std::unexpected("Duplicate shortcut action id: " + action.id);
  }
  if (auto saved = settings_store::save_config_value(app, kShortcutActionsKey, actions); !saved) {
    return std::unexpected(saved.error());
  }
  return actions;
}

}  // namespace app_lib::shortcut
