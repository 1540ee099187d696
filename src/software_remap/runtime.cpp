// The remap runtime state, its commands, the start-up restore and the ownership checks.
#include "app_lib/software_remap/runtime.h"

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "base/log.h"
#include "platform/keyboard_event_tap.h"

namespace app_lib::software_remap {
namespace {

constexpr base::log::Target kRuntimeLog{"app_lib::software_remap::runtime"};

struct SetConfigArgs {
  SoftwareRemapConfig config;
};
constexpr auto json_record(base::json::Tag<SetConfigArgs>) {
  using namespace base::json;
  return record<SetConfigArgs>("SetConfigArgs", field("config", &SetConfigArgs::config));
}

std::string_view phase_name(SoftwareRemapPhase phase) {
  switch (phase) {
    case SoftwareRemapPhase::Inactive: return "inactive";
    case SoftwareRemapPhase::Active: return "active";
    case SoftwareRemapPhase::Error: return "error";
    case SoftwareRemapPhase::Unsupported: return "unsupported";
  }
  return "inactive";
}

std::size_t enabled_count(const std::vector<SoftwareRemapRule>& rules) {
  std::size_t n = 0;
  for (const auto& rule : rules) n += rule.enabled ? 1 : 0;
  return n;
}

// Every shortcut registered again, through the shortcut module's registry.
base::Status reregister_shortcuts(const AppHandle& app) {
  return app.state<ShortcutReregistration>().register_all(app);
}

}  // namespace

SoftwareRemapRuntimeState::SoftwareRemapRuntimeState(RemapPlatform platform)
    : platform_(std::move(platform)), platform_supported_(platform_.taps && platform_.taps->supported()) {
  set_idle_locked(std::nullopt);
}

SoftwareRemapRuntimeState::~SoftwareRemapRuntimeState() {
  std::lock_guard lock(mu_);
  if (controller_) controller_->stop();
}

void SoftwareRemapRuntimeState::set_idle_locked(std::optional<std::string> message) {
  if (platform_supported_) {
    status_ = {true, SoftwareRemapPhase::Inactive, std::move(message)};
  } else {
    status_ = {false, SoftwareRemapPhase::Unsupported, std::string(kUnsupportedMessage)};
  }
}

void SoftwareRemapRuntimeState::apply(std::vector<SoftwareRemapRule> rules, std::vector<ParsedRemapRule> parsed) {
  std::lock_guard lock(mu_);
  apply_locked(std::move(rules), std::move(parsed));
}

void SoftwareRemapRuntimeState::apply_locked(std::vector<SoftwareRemapRule> rules,
                                             std::vector<ParsedRemapRule> parsed) {
  if (controller_) {
    controller_->stop();
    controller_.reset();
  }
  rules_ = std::move(rules);
  if (parsed.empty() || !platform_supported_) {
    set_idle_locked(std::nullopt);
    kRuntimeLog.info("[SoftwareRemap] configuration applied enabled_rules={} phase={}", parsed.size(),
              phase_name(status_.phase));
    return;
  }
  auto started = MacosRemapController::start(parsed, platform_);
  if (!started) {
    kRuntimeLog.error("[SoftwareRemap] runtime activation failed: {}", started.error());
    status_ = {true, SoftwareRemapPhase::Error, started.error()};
    return;
  }
  controller_ = std::move(*started);
  status_ = {true, SoftwareRemapPhase::Active, std::nullopt};
  kRuntimeLog.info("[SoftwareRemap] configuration applied enabled_rules={} phase=active", enabled_count(rules_));
}

void SoftwareRemapRuntimeState::set_error(std::vector<SoftwareRemapRule> rules, std::string error) {
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
  status_ = {platform_supported_, SoftwareRemapPhase::Error, std::move(error)};
}

void SoftwareRemapRuntimeState::suspend_for_shortcut_capture() {
  std::lock_guard lock(mu_);
  if (suspended_for_capture_) return;
  suspended_for_capture_ = true;
  if (!controller_) return;
  controller_->stop();
  controller_.reset();
  set_idle_locked(std::string(kSuspendedMessage));
  kRuntimeLog.info("[SoftwareRemap] suspended for keyboard capture");
}

void SoftwareRemapRuntimeState::resume_after_shortcut_capture() {
  std::lock_guard lock(mu_);
  if (!suspended_for_capture_) return;
  suspended_for_capture_ = false;
  auto normal = normalize_config({rules_});
  if (normal) {
    apply_locked(std::move(normal->config.rules), std::move(normal->parsed));
  } else {
    status_ = {platform_supported_, SoftwareRemapPhase::Error, normal.error()};
  }
  kRuntimeLog.info("[SoftwareRemap] resumed after keyboard capture");
}

void SoftwareRemapRuntimeState::shutdown() {
  std::lock_guard lock(mu_);
  if (controller_) {
    controller_->stop();
    controller_.reset();
  }
  set_idle_locked(std::nullopt);
}

SoftwareRemapConfigResponse SoftwareRemapRuntimeState::snapshot() const {
  std::lock_guard lock(mu_);
  return {{rules_}, status_};
}

std::vector<SoftwareRemapRule> SoftwareRemapRuntimeState::rules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

std::vector<SoftwareRemapRule> SoftwareRemapRuntimeState::owning_rules() const {
  if (!platform_supported_) return {};
  return rules();
}

base::Result<SoftwareRemapConfigResponse> set_software_remap_config(const AppHandle& app,
                                                                  SoftwareRemapConfig config) {
  auto normal = normalize_config(std::move(config));
  if (!normal) return std::unexpected(normal.error());
  auto& state = app.state<SoftwareRemapRuntimeState>();
  const auto actions = app.state<shortcut::ShortcutActionsState>().snapshot();
  if (auto conflict = state.remapper_runs() ? shortcut_action_conflict(normal->config.rules, actions) : std::nullopt) {
    kRuntimeLog.warn("[SoftwareRemap] rejected ownership conflict: {}", *conflict);
    return std::unexpected(std::move(*conflict));
  }
  if (auto saved = settings_store::save_config_value(app, kSoftwareRemapKey, normal->config); !saved) {
    return std::unexpected(saved.error());
  }
  for (const auto& rule : normal->config.rules) {
    if (!rule.enabled) continue;
    kRuntimeLog.info("[SoftwareRemap] rule configured id={} source={} target={}", rule.id, rule.source_key,
              rule.macro ? std::string_view("macro") : std::string_view(rule.target_shortcut));
  }
  state.apply(std::move(normal->config.rules), std::move(normal->parsed));
  (void)reregister_shortcuts(app);
  return state.snapshot();
}

SoftwareRemapConfigResponse get_software_remap_config(const AppHandle& app) {
  return app.state<SoftwareRemapRuntimeState>().snapshot();
}

void restore(const AppHandle& app) {
  auto stored = settings_store::load_config_value<SoftwareRemapConfig>(app, kSoftwareRemapKey);
  if (!stored) return;
  auto& state = app.state<SoftwareRemapRuntimeState>();
  auto normal = normalize_config(*stored);
  if (!normal) {
    kRuntimeLog.error("[SoftwareRemap] stored configuration is invalid: {}", normal.error());
    state.set_error(std::move(stored->rules), normal.error());
    return;
  }
  const auto actions = app.state<shortcut::ShortcutActionsState>().snapshot();
  if (auto conflict = state.remapper_runs() ? shortcut_action_conflict(normal->config.rules, actions) : std::nullopt) {
    kRuntimeLog.error("[SoftwareRemap] stored ownership conflict: {}", *conflict);
    state.set_error(std::move(normal->config.rules), std::move(*conflict));
    return;
  }
  state.apply(std::move(normal->config.rules), std::move(normal->parsed));
}

base::Status validate_shortcut_ownership(const SoftwareRemapRuntimeState& state,
                                         std::span<const shortcut::ShortcutAction> actions) {
  if (auto conflict = shortcut_action_conflict(state.owning_rules(), actions)) {
    return std::unexpected(std::move(*conflict));
  }
  return {};
}

base::Status validate_shortcut_ownership(const AppHandle& app, std::span<const shortcut::ShortcutAction> actions) {
  auto state = app.try_state<SoftwareRemapRuntimeState>();
  if (!state) return {};
  return validate_shortcut_ownership(*state, actions);
}

std::vector<shortcut::ShortcutAction> filter_conflicting_shortcut_actions(
    const AppHandle& app, std::vector<shortcut::ShortcutAction> actions) {
  auto state = app.try_state<SoftwareRemapRuntimeState>();
  if (!state) return actions;
  return filter_shortcut_conflicts(state->owning_rules(), actions);
}

void register_software_remap_commands(ipc::CommandTable& table) {
  using ipc::CommandContext;
  table.add_sync<ipc::NoArgs>("get_software_remap_config", [](const CommandContext& c, ipc::NoArgs) {
    return base::Result<SoftwareRemapConfigResponse>(get_software_remap_config(c.app));
  });
  table.add_sync<SetConfigArgs>("set_software_remap_config", [](const CommandContext& c, SetConfigArgs a) {
    return set_software_remap_config(c.app, std::move(a.config));
  });
}

void register_software_remap_module(AppOptions& options, RemapPlatform platform) {
  options.modules.emplace_back([platform = std::move(platform)](const AppHandle& app) {
    app.manage<SoftwareRemapRuntimeState>(std::make_shared<SoftwareRemapRuntimeState>(platform));
    register_software_remap_commands(app.state<ipc::CommandTable>());
    app.state<SetupSteps>().fill("software_remapping", [](const AppHandle& a) {
      restore(a);
      (void)reregister_shortcuts(a);
    });
    app.state<ExitHooks>().add("software_remapping",
                               [](const AppHandle& a) { a.state<SoftwareRemapRuntimeState>().shutdown(); });
  });
}

}  // namespace app_lib::software_remap
