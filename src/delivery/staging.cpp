// Staging, revising, refreshing and rebinding the pending floater result, and its
// accessors.
#include "app_lib/delivery/staging.h"

#include <mutex>

#include "app_lib/delivery/projection.h"
#include "app_lib/delivery/services.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"
#include "deferred_gate.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kStagingLog{"app_lib::delivery"};

struct Staged {
  TextDeliveryOutcome::Kind kind;
  bool copied;
  std::uint64_t generation;
  bool has_agent;
};

std::unique_lock<std::mutex> lock_transition(std::string_view operation) {
  lock_check::outside_finishing_step(operation);
  return std::unique_lock(delivery_runtime().transition);
}

void end_refused(const DeliveryOperationReceipt& receipt) {
  detail::finish_gate(receipt.gate_token);
  clear_active_delivery_target_lease_if_revision(receipt.lease_revision);
}

// Marks the shortcut process result ready for an awaiting result of `generation` and keeps
// its gate token only when that worked; false when it did not (or there was no token).
bool mark_ready_and_keep_token(std::uint64_t generation, std::optional<ShortcutGateToken> token) {
  const bool marked = token && shortcut::mark_shortcut_result_ready_if_token(*token, true);
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  if (rt.pending && rt.pending->generation == generation &&
      rt.pending->state == PendingDeliveryState::AwaitingConfirmation) {
    rt.pending->gate_token = marked ? token : std::nullopt;
  }
  return marked;
}

// A result that was not staged takes back only its own registration: the layers of a
// voice process running meanwhile stay.
void unregister_if_registered(LayerRevision layer) {
  if (layer) delivery_services().layer->withdraw_voice_result_keyboard_fallbacks(layer);
}
}  // namespace

TextDeliveryOutcome stage_pending_delivery(const AppHandle& app, StagingRequest request,
                                           const DeliveryOperationReceipt& receipt) {
  std::unique_lock<std::mutex> transition;
  if (!request.transition_held) transition = lock_transition("stage_pending_delivery");
  auto& rt = delivery_runtime();

  if (!receipt.surface_generation) {
    kStagingLog.error("[VoiceDelivery] delivery result is missing Voice surface ownership");
    end_refused(receipt);
    return TextDeliveryOutcome::discarded();
  }
  const VoiceSurfaceRevision surface = *receipt.surface_generation;
  const PendingDeliveryState state = request.state;
  const bool awaiting = state == PendingDeliveryState::AwaitingConfirmation;

  // The layer is registered before the surface lock is taken (the shortcut locks come
  // first: a finishing delivery step takes the surface lock inside them), and withdrawn
  // again when the result is not staged.
  const LayerRevision layer =
      awaiting ? delivery_services().layer->register_voice_result_keyboard_fallbacks(app) : LayerRevision{};
  auto stage = [&]() -> std::optional<Staged> {
    std::lock_guard lease_lock(rt.active_lease_mu);
    if (receipt.lease_revision && *receipt.lease_revision != rt.active_lease.revision) return std::nullopt;
    const bool copied = request.copy_to_clipboard && write_clipboard_text(request.text);
    const std::uint64_t generation = rt.next_pending_generation.fetch_add(1);
    PendingPolishConfirmation result{
        .source_text = request.source_text,
        .text = request.text,
        .template_id = request.template_id,
        .source_window = request.source_window,
        .delivery_profile = request.delivery_profile,
        .focused_app = request.focused_app,
        .agent_conversation = request.agent_conversation,
        .session_lease = request.session_lease,
        .surface_generation = surface,
        .generation = generation,
        .gate_token = receipt.gate_token,
        .lease_revision = receipt.lease_revision,
        .voice_result_layer = layer,
        .allow_frontmost = request.allow_frontmost,
        .state = state,
    };
    std::lock_guard pending_lock(rt.pending_mu);
    rt.pending = std::move(result);
    const auto kind = state == PendingDeliveryState::ManualSendRequired ? TextDeliveryOutcome::Kind::ManualSendRequired
                                                                        : TextDeliveryOutcome::Kind::StagedOnFloater;
    return Staged{kind, copied, generation, request.agent_conversation.has_value()};
  };
  auto outer = voice_surface::with_current_voice_surface(surface, [&] {
    return receipt.with_current_delivery_operation(stage);
  });
  if (!outer || !*outer || !**outer) {
    kStagingLog.info("[VoiceDelivery] stale Voice surface result was not staged");
    unregister_if_registered(layer);
    end_refused(receipt);
    return TextDeliveryOutcome::discarded();
  }
  const Staged staged = ***outer;

  if (awaiting) {
    if (!mark_ready_and_keep_token(staged.generation, receipt.gate_token)) {
      kStagingLog.warn("[Shortcut] Pending voice result staged without active shortcut session; registered voice-result "
                "keyboard layer");
    }
  } else if (!staged.has_agent) {
    end_refused(receipt);  // the operation ends here; an agent delivery ends its own
  }
  if (state == PendingDeliveryState::DeliveryFailed) {
    kStagingLog.info("[VoiceDelivery] delivery failed result staged; clearing shortcut result layer");
  } else if (state == PendingDeliveryState::ManualSendRequired) {
    kStagingLog.info("[AgentComposer] manual-send result staged; clearing shortcut result layer");
  }
  std::optional<ManualDeliveryReadyNote> ready;
  if (auto status = wire_status(state)) {
    ready = ManualDeliveryReadyNote{staged.copied, request.template_id, awaiting, *status};
  }
  emit_staged_result(app, surface, request.text, request.source_window, request.emit_pending_event, ready);
  return staged.kind == TextDeliveryOutcome::Kind::ManualSendRequired ? TextDeliveryOutcome::manual_send_required()
                                                                      : TextDeliveryOutcome::staged_on_floater();
}

bool stage_revised_pending_delivery_if_current(const AppHandle& app, const PendingPolishConfirmation& previous,
                                               std::string revised_text) {
  auto transition = lock_transition("stage_revised_pending_delivery_if_current");
  auto& rt = delivery_runtime();
  PendingPolishConfirmation revised = previous;
  revised.text = std::move(revised_text);
  revised.state = PendingDeliveryState::AwaitingConfirmation;
  revised.voice_result_layer.reset();
  revised.generation = rt.next_pending_generation.fetch_add(1);
  const auto generation = revised.generation;

  std::optional<ShortcutGateToken> token;
  // The layer before the surface lock, as in stage_pending_delivery.
  const LayerRevision layer = delivery_services().layer->register_voice_result_keyboard_fallbacks(app);
  revised.voice_result_layer = layer;
  auto replaced = voice_surface::with_current_voice_surface(previous.surface_generation, [&] {
    {
      std::lock_guard lock(rt.pending_mu);
      if (!rt.pending || rt.pending->generation != previous.generation ||
          rt.pending->state != PendingDeliveryState::AwaitingConfirmation) {
        return false;
      }
      rt.pending = revised;
      token = rt.pending->gate_token;
    }
    if (!mark_ready_and_keep_token(generation, token)) {
      kStagingLog.warn("[Shortcut] Revised pending result staged without active shortcut session; registering voice-result "
                "keyboard layer");
    }
    return true;
  });
  if (!replaced || !*replaced) {
    unregister_if_registered(layer);
    return false;
  }
  emit_staged_result(app, revised.surface_generation, revised.text, revised.source_window, true,
                     ManualDeliveryReadyNote{false, revised.template_id, true, "pending"});
  return true;
}

bool refresh_pending_floater_confirmation(const AppHandle& app) {
  auto transition = lock_transition("refresh_pending_floater_confirmation");
  auto& rt = delivery_runtime();
  std::optional<PendingPolishConfirmation> result;
  {
    std::lock_guard lock(rt.pending_mu);
    result = rt.pending;
  }
  if (!result || result->state == PendingDeliveryState::Delivering) return false;
  const bool awaiting = result->state == PendingDeliveryState::AwaitingConfirmation;

  // The layer before the surface lock, as in stage_pending_delivery.
  const LayerRevision layer =
      awaiting ? delivery_services().layer->register_voice_result_keyboard_fallbacks(app) : LayerRevision{};
  auto shown = voice_surface::with_current_voice_surface(result->surface_generation, [&] {
    std::optional<ShortcutGateToken> token;
    bool same = false;
    {
      std::lock_guard lock(rt.pending_mu);
      if (rt.pending && rt.pending->generation == result->generation && rt.pending->state == result->state) {
        if (awaiting) rt.pending->voice_result_layer = layer;
        token = rt.pending->gate_token;
        same = true;
      }
    }
    if (!same) return false;
    if (awaiting && token) (void)mark_ready_and_keep_token(result->generation, token);
    return true;
  });
  if (!shown || !*shown) {
    unregister_if_registered(layer);
    return false;
  }
  emit_manual_delivery_ready(app, result->surface_generation, result->text, result->source_window, false,
                             result->template_id, awaiting, *wire_status(result->state));
  return true;
}

bool rebind_pending_voice_surface(VoiceSurfaceRevision surface) {
  auto transition = lock_transition("rebind_pending_voice_surface");
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  if (!rt.pending || rt.pending->state != PendingDeliveryState::AwaitingConfirmation) return false;
  rt.pending->surface_generation = surface;
  return true;
}

std::optional<std::string> pending_polish_template_id() {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  return rt.pending ? rt.pending->template_id : std::nullopt;
}

bool has_pending_floater_confirmation() {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  return rt.pending && rt.pending->state == PendingDeliveryState::AwaitingConfirmation;
}

std::optional<VoiceSurfaceRevision> pending_floater_surface_revision() {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  if (!rt.pending || rt.pending->state != PendingDeliveryState::AwaitingConfirmation) return std::nullopt;
  return rt.pending->surface_generation;
}

bool pending_revision_is_current(std::uint64_t generation) {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  return rt.pending && rt.pending->generation == generation &&
         rt.pending->state == PendingDeliveryState::AwaitingConfirmation;
}

}  // namespace app_lib::delivery
