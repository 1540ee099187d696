// The one finalisation of a delivery outcome, the claimed agent delivery's finish, the
// finishing-step lock check and deferred gate finishing.
#include <atomic>

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/projection.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/target_delivery.h"
#include "base/check.h"
#include "base/log.h"
#include "deferred_gate.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kFinalizeLog{"app_lib::delivery"};

#ifdef NDEBUG
constexpr bool kLockCheckDefault = false;
#else
constexpr bool kLockCheckDefault = true;
#endif
std::atomic<bool> lock_check_on{kLockCheckDefault};
thread_local bool in_locked_step = false;
thread_local std::vector<shortcut::ShortcutGateToken>* deferred_gates = nullptr;

// Runs a finishing step inside the shortcut locks, marked for the lock check.
void run_locked_step(FinishingStep& step, bool delivered) {
  in_locked_step = true;
  step.run(delivered);
  in_locked_step = false;
}

StagingRequest staging_from(const PendingAgentTextDelivery& claim, PendingDeliveryState state, bool copy) {
  return StagingRequest{.source_text = claim.source_text,
                        .text = claim.text,
                        .template_id = claim.template_id,
                        .source_window = claim.source_window,
                        .delivery_profile = claim.delivery_profile,
                        .focused_app = claim.focused_app,
                        .agent_conversation = claim.agent_conversation,
                        .session_lease = claim.session_lease,
                        .allow_frontmost = claim.allow_frontmost,
                        .emit_pending_event = claim.emit_events,
                        .copy_to_clipboard = copy,
                        .state = state,
                        .transition_held = true};
}

TextDeliveryOutcome finalize_claim(PendingAgentTextDelivery claim, const AppHandle& app, FinishingStep& step) {
  lock_check::outside_finishing_step("finalize_with");
  auto& rt = delivery_runtime();
  std::lock_guard transition(rt.transition);
  auto& registry = agent_delivery_registry();
  auto& layer = *delivery_services().layer;

  const auto attempt = claim.attempt_generation;
  const auto pending_generation = claim.pending_generation;
  const auto gate_token = claim.gate_token;
  const auto lease_revision = claim.lease_revision;
  const auto claim_layer = claim.voice_result_layer;
  const auto surface = claim.surface_generation;
  auto is_finalizing = [&] {
    return registry.active && registry.active->generation == attempt &&
           registry.active->phase == AgentAttemptPhase::Finalizing;
  };

  bool terminal = false;
  bool dismissed = false;
  std::optional<TextDeliveryOutcome> outcome;

  bool began = false;
  {
    std::lock_guard lock(registry.mu);
    if (registry.active && registry.active->generation == attempt &&
        registry.active->phase == AgentAttemptPhase::Committed) {
      registry.active->phase = AgentAttemptPhase::Finalizing;
      began = true;
    }
  }
  if (began) {
    LayerRevision revision = claim_layer;
    bool owned = true;
    if (!layer.voice_result_keyboard_layer_is_released(revision)) {
      auto released = layer.unregister_voice_process_keyboard_fallbacks_inner(true, revision);
      if (released.kind == LayerRelease::Kind::OwnershipChanged) {
        owned = false;
      } else {
        revision = released.revision;  // a failure's message is dropped, its revision used
      }
    }
    if (!owned) {
      outcome = TextDeliveryOutcome::discarded();
    } else {
      std::optional<TextDeliveryOutcome> body_result;
      detail::DeferGateFinishing deferred;
      auto entered = layer.with_voice_result_keyboard_layer_release(revision, false, [&]() -> base::Status {
        body_result = finalize_claimed(std::move(claim), app, step);
        terminal = body_result->kind() != TextDeliveryOutcome::Kind::Discarded;
        return {};
      });
      deferred.run();
      if (!entered || !body_result) {
        outcome = TextDeliveryOutcome::discarded();
      } else {
        outcome = std::move(*body_result);
        if (terminal) {
          detail::finish_gate(gate_token);
          clear_active_delivery_target_lease_if_revision(lease_revision);
        }
      }
    }

    bool dismiss = false;
    {
      std::lock_guard lock(registry.mu);
      if (!is_finalizing()) {
        outcome.reset();  // cancelled or replaced meanwhile
      } else if (registry.active->dismiss_requested) {
        dismiss = true;
      } else {
        registry.active.reset();
      }
    }
    if (dismiss) {
      dismiss_finalizing_agent_projection(app, surface, pending_generation.has_value(), pending_generation.value_or(0),
                                          gate_token, lease_revision);
      std::lock_guard lock(registry.mu);
      if (is_finalizing()) registry.active.reset();
      dismissed = true;
    }
  }

  if (!terminal && pending_generation) {
    (void)abandon_claimed_pending_delivery(app, *pending_generation, std::optional<LayerRevision>(claim_layer));
  }
  if (!outcome || dismissed || !terminal) return TextDeliveryOutcome::discarded();
  return std::move(*outcome);
}
}  // namespace

namespace lock_check {
bool enabled() noexcept { return lock_check_on.load(); }
void set_enabled(bool on) noexcept { lock_check_on.store(on); }
void outside_finishing_step(std::string_view operation) {
  if (!in_locked_step || !enabled()) return;
  base::panic(std::string(operation) +
              " called from a finishing step of finalize_with, which runs inside the shortcut reconcile and "
              "registry locks and the delivery transition lock");
}
}  // namespace lock_check

namespace detail {
void finish_gate(std::optional<shortcut::ShortcutGateToken> token) {
  if (!token) return;
  if (deferred_gates != nullptr) {
    deferred_gates->push_back(*token);
    return;
  }
  shortcut::finish_shortcut_gate_if_token(*token);
}
DeferGateFinishing::DeferGateFinishing() {
  base::check(deferred_gates == nullptr, "gate finishing deferred twice on one thread");
  deferred_gates = &queued_;
}
DeferGateFinishing::~DeferGateFinishing() { run(); }
void DeferGateFinishing::run() {
  if (!open_) return;
  open_ = false;
  deferred_gates = nullptr;
  for (auto token : queued_) shortcut::finish_shortcut_gate_if_token(token);
  queued_.clear();
}
}  // namespace detail

AgentDeliveryResult agent_delivery_result(const TargetAgentOutcome& agent) {
  switch (agent.kind) {
    case TargetAgentOutcome::Kind::Delivered: return {AgentDeliveryResult::Kind::Delivered, {}};
    case TargetAgentOutcome::Kind::ManualSendRequired:
      return {AgentDeliveryResult::Kind::ManualSendRequired, agent.message};
    case TargetAgentOutcome::Kind::Failed: return {AgentDeliveryResult::Kind::Failed, agent.message};
  }
  return {AgentDeliveryResult::Kind::Failed, agent.message};
}

void FinishingStep::run(bool delivered) {
  if (ran_) return;
  ran_ = true;
  if (step_) std::exchange(step_, nullptr)(delivered);
}

std::string_view debug_name(TextDeliveryOutcome::Kind kind) noexcept {
  switch (kind) {
    case TextDeliveryOutcome::Kind::Delivered: return "Delivered";
    case TextDeliveryOutcome::Kind::StagedOnFloater: return "StagedOnFloater";
    case TextDeliveryOutcome::Kind::ManualSendRequired: return "ManualSendRequired";
    case TextDeliveryOutcome::Kind::AgentComposerClaimed: return "AgentComposerClaimed";
    case TextDeliveryOutcome::Kind::Discarded: return "Discarded";
  }
  return "Discarded";
}

TextDeliveryOutcome TextDeliveryOutcome::finalize(TextDeliveryOutcome outcome, const AppHandle& app,
                                                  FinishingStep step) {
  switch (outcome.kind_) {
    case Kind::Delivered: step.run(true); return delivered();
    case Kind::StagedOnFloater: step.run(false); return staged_on_floater();
    case Kind::ManualSendRequired: step.run(false); return manual_send_required();
    case Kind::Discarded: return discarded();
    case Kind::AgentComposerClaimed:
      if (!outcome.claim_) return discarded();
      return finalize_claim(std::move(*outcome.claim_), app, step);
  }
  return discarded();
}

TextDeliveryOutcome finalize_claimed(PendingAgentTextDelivery claim, const AppHandle& app, FinishingStep& step) {
  const auto surface = claim.surface_generation;
  switch (claim.agent_result.kind) {
    case AgentDeliveryResult::Kind::Delivered:
      if (claim.pending_generation && !consume_claimed_pending_delivery(*claim.pending_generation)) {
        return TextDeliveryOutcome::discarded();
      }
      if (claim.emit_events) {
        emit_delivery_completed(app, surface, claim.text, claim.source_window);
        apply_idle_backlight_after_voice_flow_exit(app, surface);
      }
      emit_voice_done_to_active_target(app, claim.text, surface);
      run_locked_step(step, true);
      return TextDeliveryOutcome::delivered();
    case AgentDeliveryResult::Kind::ManualSendRequired:
      if (claim.pending_generation) {
        if (!project_claimed_pending_terminal(app, *claim.pending_generation, PendingDeliveryState::ManualSendRequired,
                                              claim.agent_result.message)) {
          return TextDeliveryOutcome::discarded();
        }
        run_locked_step(step, false);
        return TextDeliveryOutcome::manual_send_required();
      }
      run_locked_step(step, false);
      kFinalizeLog.info("[AgentComposer] composer prefilled; staging manual-send result: {}", claim.agent_result.message);
      return stage_pending_delivery(app, staging_from(claim, PendingDeliveryState::ManualSendRequired, false),
                                    DeliveryOperationReceipt{claim.gate_token, claim.lease_revision, surface});
    case AgentDeliveryResult::Kind::Failed:
      if (claim.pending_generation) {
        if (!project_claimed_pending_terminal(app, *claim.pending_generation, PendingDeliveryState::DeliveryFailed,
                                              claim.agent_result.message)) {
          return TextDeliveryOutcome::discarded();
        }
        run_locked_step(step, false);
        return TextDeliveryOutcome::staged_on_floater();
      }
      run_locked_step(step, false);
      kFinalizeLog.warn("[VoiceDelivery] Agent delivery failed; staging failed result: {}", claim.agent_result.message);
      return stage_pending_delivery(app, staging_from(claim, PendingDeliveryState::DeliveryFailed, true),
                                    DeliveryOperationReceipt{claim.gate_token, claim.lease_revision, surface});
  }
  return TextDeliveryOutcome::discarded();
}

}  // namespace app_lib::delivery
