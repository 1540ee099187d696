// The delivery runtime: receipts, the start guard, the pending take, the active target
// lease and the text affixes.
#include "app_lib/delivery/runtime.h"

#include "app_lib/app_handle.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/events.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kDeliveryRuntimeLog{"app_lib::delivery"};

DeliveryRuntimeState*& runtime_slot() {
  static DeliveryRuntimeState* state = new DeliveryRuntimeState();  // lives for the whole program
  return state;
}

using Affix = DeliveryRuntimeState::Affix;

void append(std::mutex& mu, Affix& field, std::string_view text) {
  const auto owner = shortcut::current_shortcut_gate_token();
  std::lock_guard lock(mu);
  if (field.owner != owner) field.text.reset();  // an earlier turn's text goes with it
  field.owner = owner;
  if (!field.text) {
    field.text.emplace(text);
  } else {
    field.text->append(text);
  }
}
std::optional<std::string> take(std::mutex& mu, Affix& field) {
  const auto owner = shortcut::current_shortcut_gate_token();
  std::lock_guard lock(mu);
  auto text = std::exchange(field.text, std::nullopt);
  if (field.owner != owner) return std::nullopt;
  return text;
}
}  // namespace

DeliveryRuntimeState& delivery_runtime() { return *runtime_slot(); }

namespace testing {
void reset_delivery_runtime() {
  auto& rt = delivery_runtime();
  std::scoped_lock lock(rt.transition, rt.active_lease_mu, rt.pending_mu, rt.prefix_mu, rt.suffix_mu);
  rt.active_lease = {};
  rt.pending.reset();
  rt.text_prefix = {};
  rt.text_suffix = {};
  rt.next_pending_generation.store(1);
}
}  // namespace testing

std::string_view debug_name(PendingDeliveryState state) noexcept {
  switch (state) {
    case PendingDeliveryState::AwaitingConfirmation: return "AwaitingConfirmation";
    case PendingDeliveryState::Delivering: return "Delivering";
    case PendingDeliveryState::DeliveryFailed: return "DeliveryFailed";
    case PendingDeliveryState::ManualSendRequired: return "ManualSendRequired";
  }
  return "AwaitingConfirmation";
}

std::optional<std::string_view> wire_status(PendingDeliveryState state) noexcept {
  switch (state) {
    case PendingDeliveryState::AwaitingConfirmation: return "pending";
    case PendingDeliveryState::Delivering: return std::nullopt;
    case PendingDeliveryState::DeliveryFailed: return "failed";
    case PendingDeliveryState::ManualSendRequired: return "manual_send_required";
  }
  return std::nullopt;
}

bool DeliveryOperationReceipt::owns_current_delivery_operation() const {
  if (shortcut::current_shortcut_gate_token() != gate_token) return false;
  if (!lease_revision) return true;
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.active_lease_mu);
  return *lease_revision == rt.active_lease.revision;
}

std::uint64_t store_pending_result(PendingPolishConfirmation result) {
  auto& rt = delivery_runtime();
  result.generation = rt.next_pending_generation.fetch_add(1);
  const auto generation = result.generation;
  std::lock_guard lock(rt.pending_mu);
  rt.pending = std::move(result);
  return generation;
}

PendingTake take_pending_awaiting_confirmation(std::optional<VoiceSurfaceRevision> expected_surface) {
  auto& rt = delivery_runtime();
  std::lock_guard transition(rt.transition);
  auto take = [&]() -> PendingTake {
    std::lock_guard pending(rt.pending_mu);
    if (!rt.pending) return PendingMissing{};
    if (expected_surface && *expected_surface != rt.pending->surface_generation) return PendingMissing{};
    if (rt.pending->state != PendingDeliveryState::AwaitingConfirmation) {
      return PendingNotAwaiting{rt.pending->source_window, base::text::scalar_count(rt.pending->text),
                                rt.pending->state};
    }
    rt.pending->state = PendingDeliveryState::Delivering;
    return *rt.pending;
  };
  if (!expected_surface) return take();
  // The surface lock outside `pending`, as on every other path: taken while the surface is current.
  auto taken = voice_surface::with_current_voice_surface(*expected_surface, take);
  if (!taken) return PendingMissing{};
  return std::move(*taken);
}

bool release_voice_result_revision_if_owned(std::optional<VoiceResultLayerRevision> layer) {
  if (!layer) return true;
  auto& service = *delivery_services().layer;
  if (service.voice_result_keyboard_layer_is_released(layer)) return true;
  auto released = service.unregister_voice_process_keyboard_fallbacks_inner(true, layer);
  switch (released.kind) {
    case LayerRelease::Kind::Released: return true;
    case LayerRelease::Kind::OwnershipChanged: return false;
    case LayerRelease::Kind::Failed:
      kDeliveryRuntimeLog.error("[Shortcut] Failed to release owned voice-result keyboard fallbacks: {}", released.message);
      return false;
  }
  return false;
}

namespace {
std::mutex& announcer_mu() {
  static std::mutex mu;
  return mu;
}
// Weak: the application's state ends at its exit, whatever the guard still holds.
WeakAppHandle& announcer_app() {
  static auto* app = new WeakAppHandle();  // lives for the whole program
  return *app;
}
void install_guard() {
  shortcut::install_gesture_guard([](shortcut::ShortcutRuntime& runtime, const shortcut::ShortcutGesture& gesture) {
    return with_pending_delivery_start_guard(runtime, gesture, false);
  });
}
}  // namespace

void announce_replaced(const PendingPolishConfirmation& result) {
  const auto status = wire_status(result.state);
  if (!status) return;  // a delivery under way reports its own end
  std::optional<AppHandle> app;
  {
    std::lock_guard lock(announcer_mu());
    app = announcer_app().lock();
  }
  kDeliveryRuntimeLog.warn("[VoiceDelivery] pending result replaced before it was confirmed or cancelled: another "
                           "surface took the floater generation={} state={} text_chars={}",
                           result.generation, debug_name(result.state), base::text::scalar_count(result.text));
  if (!app) return;
  // Its surface is no longer current, so the note goes out without that surface's check:
  // the pages that showed it learn its end and still have its text.
  (void)ipc::emit_event(*app, ipc::event::ManualDeliveryReady{result.surface_generation.as_wire(), result.text,
                                                              result.source_window, false, result.template_id, false,
                                                              std::string(kReplacedStatus)});
}

StartGuardResult with_pending_delivery_start_guard(const shortcut::ShortcutGesture& input) {
  auto runtime = shortcut::installed_shortcut_runtime();
  if (!runtime) return StartGuardResult{shortcut::ShortcutProcessDecision{}, std::nullopt, std::nullopt};
  return with_pending_delivery_start_guard(*runtime, input);
}

void install_pending_delivery_start_guard(const AppHandle& app) {
  {
    std::lock_guard lock(announcer_mu());
    announcer_app() = app.weak();
  }
  install_guard();
}

void install_pending_delivery_start_guard() {
  {
    std::lock_guard lock(announcer_mu());
    announcer_app() = WeakAppHandle();
  }
  install_guard();
}

StartGuardResult with_pending_delivery_start_guard(shortcut::ShortcutRuntime& runtime,
                                                   const shortcut::ShortcutGesture& input, bool wait_for_transition) {
  auto& rt = delivery_runtime();
  std::unique_lock transition(rt.transition, std::defer_lock);
  if (wait_for_transition) {
    transition.lock();
  } else {
    (void)transition.try_lock();
  }

  // 1. Retire a result whose surface is gone (only with the transition lock: a gesture
  // that finds it taken decides on what the pending slot holds now).
  std::optional<PendingPolishConfirmation> existing;
  if (transition.owns_lock()) {
    std::lock_guard lock(rt.pending_mu);
    existing = rt.pending;
  }
  if (existing && !voice_surface::is_current_voice_surface(existing->surface_generation)) {
    bool retired = false;
    {
      std::lock_guard lock(rt.pending_mu);
      if (rt.pending && rt.pending->generation == existing->generation) {
        rt.pending.reset();
        retired = true;
      }
    }
    if (retired) {
      (void)release_voice_result_revision_if_owned(existing->voice_result_layer);
      if (existing->gate_token) shortcut::finish_shortcut_gate_if_token(*existing->gate_token);
      clear_active_delivery_target_lease_if_revision(existing->lease_revision);
      kDeliveryRuntimeLog.info("[VoiceDelivery] Retired stale pending result before accepting a new shortcut generation={}",
                existing->generation);
      announce_replaced(*existing);
    }
  }

  // 2. Whether a result waits.
  std::optional<PendingDeliveryState> state;
  std::optional<VoiceSurfaceRevision> pending_surface;
  {
    std::lock_guard lock(rt.pending_mu);
    if (rt.pending) {
      state = rt.pending->state;
      pending_surface = rt.pending->surface_generation;
    }
  }

  // 3. The gesture.
  const bool waiting = state == PendingDeliveryState::AwaitingConfirmation || state == PendingDeliveryState::Delivering;
  const bool no_process = !runtime.current_gate_token();
  using shortcut::GestureKind;
  if (no_process && state == PendingDeliveryState::AwaitingConfirmation &&
      (input.kind == GestureKind::Enter || input.kind == GestureKind::Escape)) {
    // The voice-result layer's keys are still ours: they confirm or cancel the result.
    const auto kind = input.kind == GestureKind::Enter ? shortcut::DecisionKind::ConfirmReadyResult
                                                       : shortcut::DecisionKind::CancelReadyResult;
    return StartGuardResult{shortcut::ShortcutProcessDecision{kind, {}, std::nullopt}, std::nullopt, pending_surface};
  }
  if (waiting && no_process) return StartGuardResult{shortcut::ShortcutProcessDecision{}, std::nullopt, std::nullopt};
  auto decision = runtime.handle_gesture(input);
  if (decision.kind == shortcut::DecisionKind::CancelPreparation) runtime.clear_gesture();
  auto process = runtime.process();
  return StartGuardResult{std::move(decision), process ? std::optional(process->token) : std::nullopt,
                          process ? process->surface : std::nullopt};
}

DeliveryTargetLease capture_active_delivery_target_lease(const AppHandle& app, bool allow_frontmost) {
  auto lookup = current_text_input_app_lookup_for_delivery_with_proof(false);
  if (!lookup) lookup = current_external_app_lookup_for_delivery();
  std::optional<FocusedAppProfileContext> focused_app;
  if (lookup) {
    focused_app = lookup->app;
    allow_frontmost = allow_frontmost || lookup->source == FocusSource::FrontmostExcludingMurmex;
  }
  auto profile = delivery_services().voice_session->select_delivery_profile_for_app(app, focused_app);
  kDeliveryRuntimeLog.info("[VoiceDelivery] target lease captured focused_app={} focus_source={} role={} subrole={} profile={}",
            focused_app_summary(focused_app), lookup ? source_name(lookup->source) : "-",
            lookup && lookup->role ? *lookup->role : "-", lookup && lookup->subrole ? *lookup->subrole : "-",
            profile ? profile->id : "-");
  return DeliveryTargetLease{std::move(profile), std::nullopt, std::nullopt, std::move(focused_app), allow_frontmost};
}

std::optional<DeliveryOperationReceipt> set_active_delivery_target_lease(
    DeliveryTargetLease lease, const DeliveryOperationReceipt& receipt,
    const std::function<void(VoiceSurfaceRevision)>& announce) {
  if (!receipt.surface_generation) return std::nullopt;
  const VoiceSurfaceRevision surface = *receipt.surface_generation;
  auto stored = voice_surface::with_current_voice_surface(surface, [&] {
    auto taken = receipt.with_current_shortcut_gate([&] {
      auto& rt = delivery_runtime();
      std::lock_guard lock(rt.active_lease_mu);
      rt.active_lease.revision += 1;
      rt.active_lease.lease = std::move(lease);
      rt.active_lease.surface = receipt.surface_generation;
      DeliveryOperationReceipt updated = receipt;
      updated.lease_revision = rt.active_lease.revision;
      return updated;
    });
    if (taken && announce) announce(surface);
    return taken;
  });
  if (!stored || !*stored) return std::nullopt;
  return **stored;
}

std::pair<std::optional<DeliveryTargetLease>, DeliveryOperationReceipt> take_active_delivery_target_lease(
    DeliveryOperationReceipt receipt) {
  if (!receipt.lease_revision) return {std::nullopt, receipt};
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.active_lease_mu);
  if (*receipt.lease_revision != rt.active_lease.revision) {
    kDeliveryRuntimeLog.info("[VoiceDelivery] target lease take skipped: ownership changed expected_revision={} current_revision={}",
              *receipt.lease_revision, rt.active_lease.revision);
    return {std::nullopt, receipt};
  }
  rt.active_lease.revision += 1;
  auto lease = std::exchange(rt.active_lease.lease, std::nullopt);
  rt.active_lease.surface.reset();
  receipt.lease_revision = rt.active_lease.revision;
  return {std::move(lease), receipt};
}

bool clear_active_delivery_target_lease_if_revision(std::optional<std::uint64_t> revision) {
  if (!revision) return false;
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.active_lease_mu);
  if (*revision != rt.active_lease.revision) return false;
  rt.active_lease.revision = *revision + 1;
  rt.active_lease.lease.reset();
  rt.active_lease.surface.reset();
  return true;
}

bool clear_active_delivery_target_lease_for_surface(VoiceSurfaceRevision surface) {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.active_lease_mu);
  if (rt.active_lease.surface != surface) return false;
  rt.active_lease.revision += 1;
  rt.active_lease.lease.reset();
  rt.active_lease.surface.reset();
  return true;
}

void append_active_delivery_text_prefix(std::string_view text) {
  auto& rt = delivery_runtime();
  append(rt.prefix_mu, rt.text_prefix, text);
}
void append_active_delivery_text_suffix(std::string_view text) {
  auto& rt = delivery_runtime();
  append(rt.suffix_mu, rt.text_suffix, text);
}
std::optional<std::string> take_active_delivery_text_prefix() {
  auto& rt = delivery_runtime();
  return take(rt.prefix_mu, rt.text_prefix);
}
std::optional<std::string> take_active_delivery_text_suffix() {
  auto& rt = delivery_runtime();
  return take(rt.suffix_mu, rt.text_suffix);
}
void clear_active_delivery_text_prefix() { (void)take_active_delivery_text_prefix(); }
void clear_active_delivery_text_suffix() { (void)take_active_delivery_text_suffix(); }

}  // namespace app_lib::delivery
