// The voice shortcut target registry and selection, the running dictation's target, the
// surface-guarded voice events and the two target commands.
#include "app_lib/shortcut/targets.h"

#include <utility>

#include "app_lib/delivery/services.h"
#include "app_lib/ipc/command_table.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::shortcut::targets {

namespace {

constexpr base::log::Target kTargetsLog{"app_lib::shortcut::targets"};

struct SetTargetArgs {
  std::string target_id;
  std::string source_window;
  std::int32_t priority = 0;
  bool active = false;
};
constexpr auto json_record(base::json::Tag<SetTargetArgs>) {
  using namespace base::json;
  return record<SetTargetArgs>("SetVoiceShortcutTargetArgs", field("targetId", &SetTargetArgs::target_id),
                               field("sourceWindow", &SetTargetArgs::source_window),
                               field("priority", &SetTargetArgs::priority), field("active", &SetTargetArgs::active));
}

struct RemoveTargetArgs {
  std::string target_id;
};
constexpr auto json_record(base::json::Tag<RemoveTargetArgs>) {
  using namespace base::json;
  return record<RemoveTargetArgs>("RemoveVoiceShortcutTargetArgs", field("targetId", &RemoveTargetArgs::target_id));
}

// Which of two active targets wins: the higher priority, then the later registration.
bool outranks(const VoiceShortcutTarget& a, const VoiceShortcutTarget& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.sequence > b.sequence;
}

}  // namespace

VoiceShortcutTarget floater_voice_shortcut_target() {
  return VoiceShortcutTarget{std::string(kFloaterTargetId), std::string(kFloaterTargetId),
                             std::string(kFloaterTargetId), 0, 0, true, true, true};
}

base::Result<VoiceShortcutTarget> VoiceShortcutTargets::new_target(std::string id, std::string window,
                                                                   std::string source_window, std::int32_t priority,
                                                                   bool active) {
  if (base::text::trim(id).empty()) return base::fail("Voice shortcut target id cannot be empty");
  if (base::text::trim(window).empty()) return base::fail("Voice shortcut target window cannot be empty");
  if (base::text::trim(source_window).empty()) {
    return base::fail("Voice shortcut target source_window cannot be empty");
  }
  const std::uint64_t sequence = next_sequence_.fetch_add(1);
  return VoiceShortcutTarget{std::move(id), std::move(window), std::move(source_window), sequence, priority, active,
                             false, false};
}

void VoiceShortcutTargets::set(VoiceShortcutTarget target) {
  kTargetsLog.info(
      "[Drevan] Voice shortcut target registered: id={} window={} source_window={} priority={} active={} "
      "show_floater={} should_type={}",
      target.id, target.window, target.source_window, target.priority, target.active, target.show_floater,
      target.should_type);
  std::lock_guard lock(targets_mu_);
  auto key = target.id;
  targets_.insert_or_assign(std::move(key), std::move(target));
}

void VoiceShortcutTargets::remove(std::string_view id) {
  bool removed = false;
  {
    std::lock_guard lock(targets_mu_);
    if (auto it = targets_.find(id); it != targets_.end()) {
      targets_.erase(it);
      removed = true;
    }
  }
  if (removed) kTargetsLog.info("[Drevan] Voice shortcut target removed: id={}", id);
}

VoiceShortcutTarget VoiceShortcutTargets::select() const {
  std::optional<VoiceShortcutTarget> best;
  {
    std::lock_guard lock(targets_mu_);
    for (const auto& [id, target] : targets_) {
      if (!target.active) continue;
      if (!best || outranks(target, *best)) best = target;
    }
  }
  VoiceShortcutTarget chosen = best ? std::move(*best) : floater_voice_shortcut_target();
  kTargetsLog.info(
      "[Drevan] Voice shortcut target selected: id={} window={} source_window={} priority={} active={} "
      "show_floater={} should_type={}",
      chosen.id, chosen.window, chosen.source_window, chosen.priority, chosen.active, chosen.show_floater,
      chosen.should_type);
  return chosen;
}

std::map<std::string, VoiceShortcutTarget, std::less<>> VoiceShortcutTargets::snapshot() const {
  std::lock_guard lock(targets_mu_);
  return targets_;
}

void VoiceShortcutTargets::store_active(VoiceShortcutTarget target) {
  std::lock_guard lock(active_mu_);
  active_ = std::move(target);
}

std::optional<VoiceShortcutTarget> VoiceShortcutTargets::take_active() {
  std::lock_guard lock(active_mu_);
  return std::exchange(active_, std::nullopt);
}

std::optional<VoiceShortcutTarget> VoiceShortcutTargets::active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

void VoiceShortcutTargets::store_active_mode(VoiceShortcutActivationMode mode) {
  std::lock_guard lock(mode_mu_);
  active_mode_ = mode;
}

void VoiceShortcutTargets::clear_active_mode() {
  std::lock_guard lock(mode_mu_);
  active_mode_.reset();
}

std::optional<VoiceShortcutActivationMode> VoiceShortcutTargets::active_mode() const {
  std::lock_guard lock(mode_mu_);
  return active_mode_;
}

void set_voice_shortcut_target(const AppHandle& app, VoiceShortcutTarget target) {
  app.state<VoiceShortcutTargets>().set(std::move(target));
}

void remove_voice_shortcut_target(const AppHandle& app, std::string_view id) {
  app.state<VoiceShortcutTargets>().remove(id);
}

VoiceShortcutTarget select_voice_shortcut_target(const AppHandle& app) {
  return app.state<VoiceShortcutTargets>().select();
}

VoiceShortcutTarget take_active_voice_shortcut_target_or_select(const AppHandle& app) {
  auto& targets = app.state<VoiceShortcutTargets>();
  if (auto stored = targets.take_active()) return std::move(*stored);
  return targets.select();
}

bool emit_current_surface_event(const AppHandle& app, VoiceSurfaceRevision revision, const ipc::DrevanEvent& event) {
  bool sent = false;
  (void)voice_surface::with_current_voice_surface(revision, [&] { sent = ipc::emit_event(app, event).has_value(); });
  if (std::holds_alternative<ipc::event::VoiceInputDone>(event)) {
    delivery::apply_idle_backlight_after_voice_flow_exit(app, revision);
  }
  return sent;
}

bool emit_voice_target_event(const AppHandle& app, const VoiceShortcutTarget&, VoiceSurfaceRevision revision,
                             const ipc::DrevanEvent& event) {
  return emit_current_surface_event(app, revision, event);
}

void emit_voice_target_error(const AppHandle& app, const VoiceShortcutTarget& target, VoiceSurfaceRevision revision,
                             std::string_view message) {
  (void)emit_current_surface_event(
      app, revision, ipc::event::VoiceInputError{revision.as_wire(), std::string(message), target.source_window});
}

void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text, VoiceSurfaceRevision revision) {
  const auto target = select_voice_shortcut_target(app);
  if (target.source_window == kFloaterTargetId) return;
  (void)emit_current_surface_event(
      app, revision, ipc::event::VoiceInputDone{revision.as_wire(), std::string(text), target.source_window, true});
}

void register_voice_shortcut_target_commands(ipc::CommandTable& table) {
  table.add_sync<SetTargetArgs>(
      "set_voice_shortcut_target", [](const ipc::CommandContext& c, SetTargetArgs args) -> base::Status {
        auto& targets = c.app.state<VoiceShortcutTargets>();
        auto target = targets.new_target(std::move(args.target_id), c.window_label, std::move(args.source_window),
                                         args.priority, args.active);
        if (!target) return std::unexpected(std::move(target.error()));
        targets.set(std::move(*target));
        return {};
      });
  table.add_sync<RemoveTargetArgs>("remove_voice_shortcut_target",
                                   [](const ipc::CommandContext& c, RemoveTargetArgs args) -> base::Status {
                                     c.app.state<VoiceShortcutTargets>().remove(args.target_id);
                                     return {};
                                   });
}

}  // namespace app_lib::shortcut::targets
