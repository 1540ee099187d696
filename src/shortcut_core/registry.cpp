// Shortcut registration over the platform's global-shortcut service, the temporary
// keyboard layers, the action-flows hand-over, commands and module set-up.
#include "app_lib/shortcut_core/registry.h"

#include <fmt/format.h>

#include <set>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "app_lib/software_remap/runtime.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "murmex_desktop/system_input.h"
#include "platform/shortcuts.h"

namespace app_lib::shortcut {
namespace {

constexpr base::log::Target kRegistryLog{"app_lib::shortcut::registry"};

constexpr std::array<std::string_view, 2> kVoiceProcessKeys{"Enter", "Escape"};
constexpr std::array<std::string_view, 2> kNavigationKeys{"Up", "Down"};

struct VoiceShortcutDto {
  std::string shortcut;
  VoiceShortcutActivationMode activation_mode = VoiceShortcutActivationMode::LongPress;
};
constexpr auto json_record(base::json::Tag<VoiceShortcutDto>) {
  using namespace base::json;
  return record<VoiceShortcutDto>("VoiceShortcutDto", field("shortcut", &VoiceShortcutDto::shortcut),
                                  field("activationMode", &VoiceShortcutDto::activation_mode).defaulted());
}

struct SaveActionsArgs {
  std::vector<ShortcutAction> actions;
};
constexpr auto json_record(base::json::Tag<SaveActionsArgs>) {
  using namespace base::json;
  return record<SaveActionsArgs>("SaveActionsArgs", field("actions", &SaveActionsArgs::actions));
}

std::vector<ShortcutAction> desired_actions(const AppHandle& app) {
  std::vector<ShortcutAction> out;
  {
    auto& voice = app.state<VoiceShortcutState>();
    std::lock_guard lock(voice.mu);
    out.push_back(voice_shortcut_action(voice.shortcut, voice.mode));
  }
  auto configured = app.state<ShortcutActionsState>().snapshot();
  out.insert(out.end(), configured.begin(), configured.end());
  return out;
}

void load_voice_shortcut(const AppHandle& app) {
  auto& voice = app.state<VoiceShortcutState>();
  auto shortcut = settings_store::load_config_value<std::string>(app, kVoiceShortcutKey);
  auto mode = settings_store::load_config_value<VoiceShortcutActivationMode>(app, kVoiceActivationModeKey);
  std::lock_guard lock(voice.mu);
  if (shortcut) {
    if (auto normal = system_input::normalize_system_hotkey(*shortcut)) {
      voice.shortcut = *normal;
    } else {
      kRegistryLog.warn("[Shortcut] Ignoring saved voice shortcut: {}", normal.error());
    }
  }
  if (mode) voice.mode = *mode;
}

}  // namespace

ShortcutAction voice_shortcut_action(std::string shortcut, VoiceShortcutActivationMode mode) {
  return ShortcutAction{std::string(kVoiceShortcutActionId), std::move(shortcut), mode, {VoiceInputTarget{}},
                        std::nullopt};
}

void ActionFlowsSlot::install(std::shared_ptr<ProcessDecisionHandler> flows) {
  std::lock_guard lock(mu_);
  flows_ = std::move(flows);
}

void ActionFlowsSlot::handle_process_decision(const ShortcutProcessDecision& decision,
                                              std::optional<ShortcutGateToken> token,
                                              std::optional<VoiceSurfaceRevision> surface) {
  std::shared_ptr<ProcessDecisionHandler> flows;
  {
    std::lock_guard lock(mu_);
    flows = flows_;
  }
  if (flows) {
    flows->handle_process_decision(decision, token, surface);
    return;
  }
  kRegistryLog.warn("[Shortcut] Action flows are not available; refused decision={} action_id={}",
            decision_name(decision.kind), decision.action_id);
  if (token && (decision.kind == DecisionKind::Start || decision.kind == DecisionKind::StartFromDoubleTap ||
                decision.kind == DecisionKind::ReplaceReadyMessage)) {
    (void)finish_shortcut_gate_if_token(*token);
  }
}

ShortcutRegistry::ShortcutRegistry(std::shared_ptr<platform::GlobalShortcuts> service,
                                   std::shared_ptr<ShortcutRuntime> runtime)
    : service_(std::move(service)), runtime_(runtime) {}

ShortcutRegistry::~ShortcutRegistry() {
  std::unique_lock reconcile_lock(reconcile_mu_);
  closing_ = true;
  binds_done_.wait(reconcile_lock, [&] { return binds_waiting_ == 0; });
  for (const auto& [text, entry] : entries_) {
    if (auto r = service_->unregister_shortcut(text); !r) {
      kRegistryLog.warn("[Shortcut] Failed to unregister shortcut {} at shutdown: {}", text, r.error());
    }
  }
}

const ShortcutRegistry::Entry* ShortcutRegistry::live_locked(std::string_view text) const {
  auto it = entries_.find(text);
  if (it == entries_.end() || it->second.withdrawn) return nullptr;
  return &it->second;
}

base::Status ShortcutRegistry::add(const std::string& shortcut, Entry entry, std::unique_lock<std::mutex>& reconcile) {
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(shortcut); it != entries_.end() && it->second.withdrawn) {
      // Still binding for an operation that gave it up: its answer serves this one.
      it->second.kind = entry.kind;
      it->second.action = std::move(entry.action);
      it->second.withdrawn = false;
      return {};
    }
  }
  auto handler = [this](const std::string& text, platform::ShortcutState state) {
    on_event(text, state == platform::ShortcutState::pressed);
  };
  if (!service_->registration_waits_on_user()) {
    if (auto r = service_->register_shortcut(shortcut, handler); !r) return r;
    std::lock_guard lock(mu_);
    entries_[shortcut] = std::move(entry);
    return {};
  }
  // The desktop may ask the user first: the text is held as binding meanwhile, and the
  // locks are let go so that every other shortcut operation goes on.
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++last_bind_;
    entry.binding = id;
    entries_[shortcut] = std::move(entry);
  }
  ++binds_waiting_;
  reconcile.unlock();
  auto bound = service_->register_shortcut(shortcut, handler);
  reconcile.lock();
  --binds_waiting_;
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(shortcut);
    if (it != entries_.end() && it->second.binding == id) {
      wanted = !it->second.withdrawn && !closing_;
      if (bound && wanted) {
        it->second.binding = 0;
      } else {
        entries_.erase(it);
      }
    }
  }
  if (closing_) binds_done_.notify_all();
  if (!bound) return bound;
  if (!wanted) {
    if (auto r = service_->unregister_shortcut(shortcut); !r) {
      kRegistryLog.warn("[Shortcut] Failed to unregister shortcut {} withdrawn while it was bound: {}", shortcut,
                        r.error());
    }
    return base::fail("withdrawn while the desktop bound it");
  }
  return {};
}

bool ShortcutRegistry::remove(const std::string& text, std::string_view what, bool drop_on_failure) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(text);
    if (it == entries_.end()) return true;
    if (it->second.binding != 0) {
      it->second.withdrawn = true;  // unregistered once the service answers
      return true;
    }
  }
  auto unregistered = service_->unregister_shortcut(text);
  if (!unregistered) kRegistryLog.warn("[Shortcut] Failed to unregister {}shortcut {}: {}", what, text, unregistered.error());
  if (!unregistered && !drop_on_failure) return false;
  std::lock_guard lock(mu_);
  entries_.erase(text);
  return unregistered.has_value();
}

void ShortcutRegistry::on_event(const std::string& shortcut, bool pressed) {
  auto runtime = runtime_.lock();
  if (!runtime) return;
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (const Entry* live = live_locked(shortcut)) entry = *live;
  }
  if (!entry) return;
  if (entry->kind == RegistrationKind::Action) {
    if (pressed) {
      runtime->press(entry->action);
    } else {
      runtime->release(entry->action.id);
    }
    return;
  }
  if (!pressed) return;
  if (shortcut == "Enter") runtime->layer_key(GestureKind::Enter);
  if (shortcut == "Escape") runtime->layer_key(GestureKind::Escape);
}

void ShortcutRegistry::reconcile(const std::vector<ShortcutAction>& actions) {
  std::unique_lock reconcile_lock(reconcile_mu_);
  const std::uint64_t generation = ++reconciles_;
  std::map<std::string, ShortcutAction, std::less<>> wanted;
  for (const auto& action : actions) {
    auto normal = action.normalized();
    if (auto valid = validate_shortcut_action_inner(normal, true); !valid) {
      kRegistryLog.warn("[Shortcut] Skipping invalid shortcut action id={}: {}", normal.id, valid.error());
      continue;
    }
    if (wanted.contains(normal.shortcut)) {
      kRegistryLog.warn("[Shortcut] Skipping shortcut action id={}: shortcut {} is already used by id={}", normal.id,
                normal.shortcut, wanted.at(normal.shortcut).id);
      continue;
    }
    wanted.emplace(normal.shortcut, std::move(normal));
  }
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    for (const auto& [text, entry] : entries_) {
      if (entry.kind != RegistrationKind::Action || entry.withdrawn) continue;
      auto it = wanted.find(text);
      if (it == wanted.end() || !(it->second == entry.action)) stale.push_back(text);
    }
  }
  for (const auto& text : stale) (void)remove(text, "", true);
  std::vector<ShortcutAction> bound;
  for (const auto& [text, action] : wanted) bound.push_back(action);
  for (auto& [text, action] : wanted) {
    {
      std::lock_guard lock(mu_);
      if (const Entry* live = live_locked(text)) {
        if (live->kind != RegistrationKind::Action) {
          kRegistryLog.warn("[Shortcut] Skipping shortcut action id={}: {} is held by a keyboard layer", action.id, text);
        }
        continue;
      }
    }
    const auto id = action.id;
    if (auto r = add(text, Entry{RegistrationKind::Action, std::move(action)}, reconcile_lock); !r) {
      kRegistryLog.warn("[Shortcut] Failed to register shortcut {} for action id={}: {}", text, id, r.error());
    }
    // A reconcile that started while this one waited for the desktop brings the
    // registrations in line with the newer list; this one's list is out of date.
    if (reconciles_ != generation) return;
  }
  if (auto observer = installed_press_observer()) observer->actions_bound(bound);
}

base::Status ShortcutRegistry::register_voice_process_layer() {
  return register_voice_process_layer_if([] { return true; });
}

base::Status ShortcutRegistry::register_voice_process_layer_if(const std::function<bool()>& wanted) {
  std::unique_lock reconcile_lock(reconcile_mu_);
  for (auto key : kVoiceProcessKeys) {
    // Asked again after a registration that let the locks go: the gate may have closed.
    if (!wanted()) return {};
    const std::string text(key);
    {
      std::lock_guard lock(mu_);
      if (live_locked(text) != nullptr) continue;
    }
    if (auto r = add(text, Entry{RegistrationKind::VoiceProcessLayer, {}}, reconcile_lock); !r) return r;
  }
  return {};
}

VoiceResultLayerRevision ShortcutRegistry::register_voice_result_layer(bool navigation) {
  std::unique_lock reconcile_lock(reconcile_mu_);
  const std::uint64_t releases = layer_releases_;
  std::vector<std::string_view> keys(kVoiceProcessKeys.begin(), kVoiceProcessKeys.end());
  if (navigation) keys.insert(keys.end(), kNavigationKeys.begin(), kNavigationKeys.end());
  ResultRegistration change;
  for (auto key : keys) {
    const std::string text(key);
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(text); it != entries_.end() && !it->second.withdrawn) {
        if (it->second.kind == RegistrationKind::VoiceProcessLayer) {
          it->second.kind = RegistrationKind::VoiceResultLayer;
          change.taken_over.push_back(text);
        }
        continue;
      }
    }
    if (auto r = add(text, Entry{RegistrationKind::VoiceResultLayer, {}}, reconcile_lock); !r) {
      kRegistryLog.warn("[Shortcut] Failed to register voice-result key {}: {}", text, r.error());
    } else {
      change.added.push_back(text);
    }
    // The layers were released while the desktop bound the key: their owner is done, and
    // the release took what this registration had added.
    if (layer_releases_ != releases) {
      std::lock_guard lock(mu_);
      return voice_result_revision_;
    }
  }
  std::lock_guard lock(mu_);
  change.previous_revision = voice_result_revision_;
  change.previously_registered = voice_result_registered_;
  voice_result_registered_ = true;
  change.revision = ++voice_result_revision_;
  last_result_registration_ = std::move(change);
  return voice_result_revision_;
}

bool ShortcutRegistry::withdraw_voice_result_layer(VoiceResultLayerRevision revision) {
  std::lock_guard reconcile_lock(reconcile_mu_);
  ResultRegistration change;
  {
    std::lock_guard lock(mu_);
    if (!last_result_registration_ || last_result_registration_->revision != revision ||
        voice_result_revision_ != revision || !voice_result_registered_) {
      return false;
    }
    change = std::move(*last_result_registration_);
    last_result_registration_.reset();
    for (const auto& text : change.taken_over) {
      if (auto it = entries_.find(text); it != entries_.end() && it->second.kind == RegistrationKind::VoiceResultLayer) {
        it->second.kind = RegistrationKind::VoiceProcessLayer;
      }
    }
  }
  for (const auto& text : change.added) (void)remove(text, "temporary ", false);
  std::lock_guard lock(mu_);
  voice_result_registered_ = change.previously_registered;
  voice_result_revision_ = change.previous_revision;
  return true;
}

base::Status ShortcutRegistry::remove_kind(RegistrationKind kind) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [text, entry] : entries_) {
      if (entry.kind == kind && !entry.withdrawn) texts.push_back(text);
    }
  }
  std::vector<std::string> remaining;
  for (const auto& text : texts) {
    if (!remove(text, "temporary ", false)) remaining.push_back(text);
  }
  if (!remaining.empty()) return std::unexpected(fmt::format("{}", fmt::join(remaining, ", ")));
  return {};
}

base::Result<VoiceResultLayerRevision> ShortcutRegistry::unregister_voice_process_keyboard_fallbacks_inner(
    std::optional<VoiceResultLayerRevision> expected) {
  std::lock_guard reconcile_lock(reconcile_mu_);
  {
    std::lock_guard lock(mu_);
    if (expected && *expected != voice_result_revision_) return voice_result_revision_;  // ownership changed
  }
  ++layer_releases_;
  auto process = remove_kind(RegistrationKind::VoiceProcessLayer);
  auto result = remove_kind(RegistrationKind::VoiceResultLayer);
  std::vector<std::string> remaining;
  if (!process) remaining.push_back(process.error());
  if (!result) remaining.push_back(result.error());
  std::lock_guard lock(mu_);
  if (!remaining.empty()) {
    return std::unexpected(
        fmt::format("voice-result keyboard fallbacks remain registered: {}", fmt::join(remaining, ", ")));
  }
  voice_result_registered_ = false;
  last_result_registration_.reset();
  return ++voice_result_revision_;
}

std::pair<bool, std::optional<VoiceResultLayerRevision>> ShortcutRegistry::capture_voice_result_keyboard_layer_revision(
    std::optional<VoiceResultLayerRevision> expected) const {
  std::lock_guard lock(mu_);
  const std::optional<VoiceResultLayerRevision> current =
      voice_result_registered_ ? std::optional(voice_result_revision_) : std::nullopt;
  const bool owned = voice_result_registered_ ? expected == current : !expected.has_value();
  return {owned, current};
}

bool ShortcutRegistry::voice_result_keyboard_layer_is_released(VoiceResultLayerRevision revision) const {
  std::lock_guard lock(mu_);
  return voice_result_keyboard_layer_is_released_locked(revision);
}

bool ShortcutRegistry::voice_result_keyboard_layer_is_released_locked(VoiceResultLayerRevision revision) const {
  if (voice_result_revision_ != revision) return false;
  for (const auto& [text, entry] : entries_) {
    if (entry.kind == RegistrationKind::VoiceResultLayer && !entry.withdrawn) return false;
  }
  return true;
}

std::vector<std::string> ShortcutRegistry::temporary_shortcuts_locked() const {
  std::vector<std::string> out;
  for (const auto& [text, entry] : entries_) {
    if (entry.kind != RegistrationKind::Action && !entry.withdrawn) out.push_back(text);
  }
  return out;
}

bool ShortcutRegistry::shortcut_key_holds_keyboard() const { return service_->holds_keyboard(); }

std::vector<std::pair<std::string, RegistrationKind>> ShortcutRegistry::registrations() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, RegistrationKind>> out;
  for (const auto& [text, entry] : entries_) {
    if (!entry.withdrawn) out.emplace_back(text, entry.kind);
  }
  return out;
}

std::optional<ShortcutAction> ShortcutRegistry::action_for(std::string_view shortcut) const {
  std::lock_guard lock(mu_);
  const Entry* live = live_locked(shortcut);
  if (live == nullptr || live->kind != RegistrationKind::Action) return std::nullopt;
  return live->action;
}

base::Status register_all_shortcuts(const AppHandle& app) {
  // Keys that software remapping owns are never registered as shortcuts.
  auto actions = software_remap::filter_conflicting_shortcut_actions(app, desired_actions(app));
  app.state<ShortcutRegistry>().reconcile(actions);
  return {};
}

void handle_shortcut_action_input(const AppHandle& app, const ShortcutAction& action, bool pressed) {
  auto& runtime = app.state<ShortcutRuntime>();
  if (pressed) {
    runtime.press(action);
  } else {
    runtime.release(action.id);
  }
}

base::Status register_voice_process_keyboard_layer(const AppHandle& app) {
  return app.state<ShortcutRegistry>().register_voice_process_layer();
}

VoiceResultLayerRevision register_voice_result_keyboard_fallbacks(const AppHandle& app, bool navigation) {
  return app.state<ShortcutRegistry>().register_voice_result_layer(navigation);
}

void register_shortcut_commands(ipc::CommandTable& table) {
  using ipc::CommandContext;
  using ipc::NoArgs;
  table.add_sync<NoArgs>("get_shortcut_actions", [](const CommandContext& c, NoArgs) {
    return base::Result<std::vector<ShortcutAction>>(c.app.state<ShortcutActionsState>().snapshot());
  });
  table.add_sync<SaveActionsArgs>("save_shortcut_actions", [](const CommandContext& c, SaveActionsArgs a) {
    if (auto owned = software_remap::validate_shortcut_ownership(c.app, a.actions); !owned) {
      return base::Result<std::vector<ShortcutAction>>(std::unexpected(owned.error()));
    }
    // The list mutex is held across the save and the replacement, so a refresh of the
    // managed keyboard actions never saves over this list; registration runs outside it.
    auto& state = c.app.state<ShortcutActionsState>();
    std::unique_lock lock(state.mu);
    auto saved = save_shortcut_actions(c.app, std::move(a.actions));
    if (!saved) return saved;
    state.actions = *saved;
    lock.unlock();
    (void)register_all_shortcuts(c.app);
    return saved;
  });
  table.add_sync<NoArgs>("get_voice_shortcut", [](const CommandContext& c, NoArgs) {
    auto& voice = c.app.state<VoiceShortcutState>();
    std::lock_guard lock(voice.mu);
    return base::Result<VoiceShortcutDto>(VoiceShortcutDto{voice.shortcut, voice.mode});
  });
  table.add_sync<VoiceShortcutDto>("set_voice_shortcut", [](const CommandContext& c, VoiceShortcutDto a) {
    auto normal = system_input::normalize_system_hotkey(a.shortcut);
    if (!normal) return base::Result<VoiceShortcutDto>(std::unexpected(normal.error()));
    if (auto r = settings_store::save_config_value(c.app, kVoiceShortcutKey, *normal); !r) {
      return base::Result<VoiceShortcutDto>(std::unexpected(r.error()));
    }
    if (auto r = settings_store::save_config_value(c.app, kVoiceActivationModeKey, a.activation_mode); !r) {
      return base::Result<VoiceShortcutDto>(std::unexpected(r.error()));
    }
    {
      auto& voice = c.app.state<VoiceShortcutState>();
      std::lock_guard lock(voice.mu);
      voice.shortcut = *normal;
      voice.mode = a.activation_mode;
    }
    (void)register_all_shortcuts(c.app);
    return base::Result<VoiceShortcutDto>(VoiceShortcutDto{*normal, a.activation_mode});
  });
}

void register_shortcut_module(AppOptions& options, ShortcutPlatform platform) {
  options.modules.emplace_back([platform = std::move(platform)](const AppHandle& app) {
    auto flows = std::make_shared<ActionFlowsSlot>();
    // A weak slot, not the handle: the runtime is managed state and must not own the app.
    auto registry_slot = std::make_shared<std::weak_ptr<ShortcutRegistry>>();
    auto release_layers = [registry_slot]() -> base::Status {
      auto registry = registry_slot->lock();
      if (!registry) return {};
      auto r = registry->unregister_voice_process_keyboard_fallbacks_inner(std::nullopt);
      if (!r) return std::unexpected(r.error());
      return {};
    };
    auto runtime = std::make_shared<ShortcutRuntime>(app.runtime().clock(), platform.key_state, flows, release_layers);
    auto registry = std::make_shared<ShortcutRegistry>(platform.shortcuts, runtime);
    *registry_slot = registry;
    app.manage<ActionFlowsSlot>(flows);
    app.manage<ShortcutRuntime>(runtime);
    app.manage<ShortcutRegistry>(registry);
    app.manage<ShortcutActionsState>(std::make_shared<ShortcutActionsState>());
    app.manage<VoiceShortcutState>(std::make_shared<VoiceShortcutState>());
    // Software remapping registers the shortcuts again through this when its rules change.
    app.manage<software_remap::ShortcutReregistration>(std::make_shared<software_remap::ShortcutReregistration>(
        software_remap::ShortcutReregistration{register_all_shortcuts}));
    install_shortcut_runtime(runtime);
    if (platform.start_watchdog) runtime->start_watchdog();
    register_shortcut_commands(app.state<ipc::CommandTable>());
    auto& steps = app.state<SetupSteps>();
    steps.fill("current_shortcut_and_activation_mode", [](const AppHandle& a) { load_voice_shortcut(a); });
    steps.fill("shortcut_actions", [](const AppHandle& a) {
      a.state<ShortcutActionsState>().replace(load_shortcut_actions(a));
      (void)register_all_shortcuts(a);
    });
    app.state<ExitHooks>().add("shortcut_runtime", [](const AppHandle&) { install_shortcut_runtime(nullptr); });
  });
}

}  // namespace app_lib::shortcut
