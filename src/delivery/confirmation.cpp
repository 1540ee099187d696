// Confirming, copying, cancelling and dismissing the pending floater result, and their
// IPC commands.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/confirmation.h"

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/projection.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/target_delivery.h"
#include "app_lib/ipc/command_table.h"
#include "base/log.h"
#include "deferred_gate.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kConfirmationLog{"app_lib::delivery"};

struct SurfaceArgs {
  std::optional<std::string> expected_surface_generation;
};
constexpr auto json_record(base::json::Tag<SurfaceArgs>) {
  using namespace base::json;
  return record<SurfaceArgs>(
      "SurfaceArgs", field("expectedSurfaceGeneration", &SurfaceArgs::expected_surface_generation).defaulted());
}
struct DismissArgs {
  std::optional<std::string> expected_surface_generation;
  std::optional<CompanionSurfaceDismissReason> reason;
};
constexpr auto json_record(base::json::Tag<DismissArgs>) {
  using namespace base::json;
  return record<DismissArgs>(
      "DismissArgs", field("expectedSurfaceGeneration", &DismissArgs::expected_surface_generation).defaulted(),
      field("reason", &DismissArgs::reason).defaulted());
}

base::Result<std::optional<VoiceSurfaceRevision>> parse_optional(const std::optional<std::string>& value) {
  if (!value) return std::optional<VoiceSurfaceRevision>{};
  auto parsed = VoiceSurfaceRevision::from_wire(*value);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<VoiceSurfaceRevision>(*parsed);
}

void abandon_under_transition(const AppHandle& app, std::uint64_t generation, std::optional<LayerRevision> layer) {
  lock_check::outside_finishing_step("confirm_pending_floater_result");
  std::lock_guard transition(delivery_runtime().transition);
  (void)abandon_claimed_pending_delivery(app, generation, layer);
}


// After the confirmed result's delivery: project the answer onto the claimed result.
bool after_confirmed_delivery(const AppHandle& app, const PendingPolishConfirmation& result,
                              std::optional<ShortcutGateToken> confirmation_token,
                              const base::Result<TargetDeliveryResult>& delivered) {
  if (!delivered) return finish_pending_delivery_failure(app, result.generation, delivered.error(), false, {}) && false;
  if (const auto* sent = std::get_if<TargetDelivered>(&*delivered)) {
    return finish_pending_delivery_success(app, result.generation, sent->confirmation_sent, sent->layer_revision);
  }
  if (const auto* agent = std::get_if<TargetAgentOutcome>(&*delivered)) {
    auto claim = TextDeliveryOutcome::agent_composer_claimed(PendingAgentTextDelivery{
        .pending_generation = result.generation,
        .gate_token = confirmation_token,
        .lease_revision = result.lease_revision,
        .agent_result = agent_delivery_result(*agent),
        .source_text = result.source_text,
        .text = result.text,
        .template_id = result.template_id,
        .source_window = result.source_window,
        .delivery_profile = result.delivery_profile,
        .focused_app = result.focused_app,
        .agent_conversation = result.agent_conversation,
        .session_lease = result.session_lease,
        .allow_frontmost = result.allow_frontmost,
        .attempt_generation = agent->attempt_generation,
        .voice_result_layer = agent->layer_revision,
        .surface_generation = result.surface_generation,
        .emit_events = true,
    });
    // Hiding the floater releases the surface's gate, which takes the shortcut locks the
    // finishing step runs inside; the step only notes the answer and the hide follows.
    bool hide = false;
    auto final_outcome = std::move(claim).finalize_with(app, [&hide](bool was_delivered) { hide = was_delivered; });
    if (hide) hide_floater_for_voice_surface(app, result.surface_generation);
    return final_outcome.kind() == TextDeliveryOutcome::Kind::Delivered;
  }
  if (const auto* failed = std::get_if<TargetStepFailed>(&*delivered)) {
    (void)finish_pending_delivery_failure(app, result.generation, failed->message, failed->during_confirmation,
                                          failed->layer_revision);
    return false;
  }
  abandon_under_transition(app, result.generation, std::optional<LayerRevision>(result.voice_result_layer));
  return false;
}

TargetDeliveryRequest request_for(const PendingPolishConfirmation& result) {
  return TargetDeliveryRequest{.text = result.text,
                               .source_window = result.source_window,
                               .expected_voice_result_layer = result.voice_result_layer,
                               .delivery_profile = result.delivery_profile,
                               .agent_conversation = result.agent_conversation,
                               .session_lease = result.session_lease,
                               .focused_app = result.focused_app,
                               .allow_frontmost = result.allow_frontmost,
                               .press_enter = true};
}

boost::asio::awaitable<ipc::CommandReply> confirm_command(ipc::CommandContext context, SurfaceArgs args) {
  auto expected = parse_optional(args.expected_surface_generation);
  if (!expected) co_return std::unexpected(expected.error());
  auto task = confirm_pending_floater_result(*expected, context.app);  // no temporaries in co_await (g++ 12)
  const bool confirmed = co_await std::move(task);
  co_return base::json::Value(confirmed);
}
}  // namespace

boost::asio::awaitable<bool> confirm_pending_floater_result(std::optional<VoiceSurfaceRevision> expected_surface,
                                                            AppHandle app) {
  const AppHandle handle = app;
  auto taken = take_pending_awaiting_confirmation(expected_surface);
  if (std::holds_alternative<PendingMissing>(taken)) co_return false;
  if (const auto* other = std::get_if<PendingNotAwaiting>(&taken)) {
    kConfirmationLog.info("[VoiceDelivery] Ignored confirm for terminal delivery result state={} source_window={} text_chars={}",
              debug_name(other->state), other->source_window, other->text_chars);
    co_return false;
  }
  const PendingPolishConfirmation result = std::get<PendingPolishConfirmation>(std::move(taken));
  std::optional<ShortcutGateToken> confirmation_token;
  if (result.gate_token) {
    if (!shortcut::mark_shortcut_result_confirmation_started(*result.gate_token)) {
      abandon_under_transition(handle, result.generation, std::nullopt);
      co_return false;
    }
    confirmation_token = result.gate_token;
  }
  auto task = type_text_to_target(handle, request_for(result));  // no temporaries in co_await (g++ 12)
  auto delivered = co_await std::move(task);
  co_return after_confirmed_delivery(handle, result, confirmation_token, delivered);
}

bool copy_pending_floater_result(const AppHandle& app, std::optional<VoiceSurfaceRevision> expected_surface) {
  std::optional<PendingPolishConfirmation> result;
  {
    auto& rt = delivery_runtime();
    std::lock_guard lock(rt.pending_mu);
    result = rt.pending;
  }
  if (!result || result->state == PendingDeliveryState::Delivering) return false;
  bool copied = false;
  if (expected_surface) {
    if (*expected_surface != result->surface_generation) return false;
    copied = voice_surface::with_current_voice_surface(*expected_surface, [&] {
               return write_clipboard_text(result->text);
             }).value_or(false);
  } else {
    copied = write_clipboard_text(result->text);
  }
  emit_manual_delivery_ready(app, result->surface_generation, result->text, result->source_window, copied,
                             result->template_id, result->state == PendingDeliveryState::AwaitingConfirmation,
                             *wire_status(result->state));
  return copied;
}

base::Result<bool> cancel_pending_floater_result(const AppHandle& app,
                                                 std::optional<VoiceSurfaceRevision> expected_surface) {
  if (expected_surface) {
    const bool requested = voice_surface::with_current_voice_surface(*expected_surface, [] {
                             return request_dismiss_active_agent_conversation_delivery();
                           }).value_or(false);
    if (requested) {
      apply_idle_backlight_after_voice_flow_exit(app, *expected_surface);
      return true;
    }
  } else if (request_dismiss_active_agent_conversation_delivery()) {
    return true;
  }

  lock_check::outside_finishing_step("cancel_pending_floater_result");
  auto& rt = delivery_runtime();
  std::lock_guard transition(rt.transition);
  std::optional<PendingPolishConfirmation> result;
  auto look = [&] {
    std::lock_guard lock(rt.pending_mu);
    if (rt.pending && (!expected_surface || rt.pending->surface_generation == *expected_surface)) result = rt.pending;
  };
  // The surface lock outside `pending`: the result is taken only while its surface is current.
  if (expected_surface) {
    (void)voice_surface::with_current_voice_surface(*expected_surface, look);
  } else {
    look();
  }
  if (!result) return false;

  auto& layer = *delivery_services().layer;
  if (result->voice_result_layer && !layer.voice_result_keyboard_layer_is_released(result->voice_result_layer)) {
    auto released = layer.unregister_voice_process_keyboard_fallbacks_inner(true, result->voice_result_layer);
    if (released.kind == LayerRelease::Kind::Failed) return std::unexpected(released.message);
    if (released.kind == LayerRelease::Kind::OwnershipChanged) return false;
  }
  if (auto released = shortcut::release_shortcut_gate_for_surface(result->surface_generation); !released) {
    return std::unexpected(released.error());
  }
  {
    std::lock_guard lock(rt.pending_mu);
    if (!rt.pending || rt.pending->generation != result->generation) return false;
    rt.pending.reset();
  }
  clear_active_delivery_target_lease_if_revision(result->lease_revision);
  hide_floater_for_voice_surface(app, result->surface_generation);
  apply_idle_backlight_after_voice_flow_exit(app, result->surface_generation);
  return true;
}

base::Result<bool> dismiss_voice_floater_lifecycle(const AppHandle& app, VoiceSurfaceRevision surface,
                                                   CompanionSurfaceDismissReason reason) {
  if (!voice_surface::is_current_voice_surface(surface)) return false;
  auto dismissed = dismiss_with_reason(app, surface, reason);
  if (!dismissed) return std::unexpected(dismissed.error());
  auto cancelled = cancel_pending_floater_result(app, surface);
  if (!cancelled) return std::unexpected(cancelled.error());
  bool residual = false;
  if (!*dismissed && !*cancelled) {
    auto released = shortcut::release_shortcut_gate_for_surface(surface);
    if (!released) return std::unexpected(released.error());
    residual = *released;
    (void)clear_active_delivery_target_lease_for_surface(surface);
    hide_floater_for_voice_surface(app, surface);
    if (residual) {
      kConfirmationLog.info("[Shortcut] Released residual Voice shortcut ownership for dismissed surface_generation={}",
                surface.as_wire());
    }
  }
  kConfirmationLog.info("[Shortcut] Voice floater lifecycle dismissed cancelled_pending_result={} dismissed_terminal={} "
            "released_residual_ownership={}",
            *cancelled, *dismissed, residual);
  return true;
}

base::Result<VoiceSurfaceRevision> parse_required_voice_floater_surface_generation(
    const std::optional<std::string>& value) {
  if (!value) return base::fail("Voice Floater dismissal requires expectedSurfaceGeneration");
  return VoiceSurfaceRevision::from_wire(*value);
}

void register_delivery_commands(ipc::CommandTable& table) {
  table.add_async<SurfaceArgs>("confirm_pending_floater_result", &confirm_command);
  table.add_sync<SurfaceArgs>("copy_pending_floater_result",
                              [](const ipc::CommandContext& c, SurfaceArgs args) -> base::Result<bool> {
                                auto expected = parse_optional(args.expected_surface_generation);
                                if (!expected) return std::unexpected(expected.error());
                                return copy_pending_floater_result(c.app, *expected);
                              });
  table.add_sync<SurfaceArgs>("cancel_pending_floater_result",
                              [](const ipc::CommandContext& c, SurfaceArgs args) -> base::Result<bool> {
                                auto expected = parse_optional(args.expected_surface_generation);
                                if (!expected) return std::unexpected(expected.error());
                                return cancel_pending_floater_result(c.app, *expected);
                              });
  table.add_sync<DismissArgs>("dismiss_voice_floater_lifecycle",
                              [](const ipc::CommandContext& c, DismissArgs args) -> base::Result<bool> {
                                auto surface = parse_required_voice_floater_surface_generation(
                                    args.expected_surface_generation);
                                if (!surface) return std::unexpected(surface.error());
                                return dismiss_voice_floater_lifecycle(
                                    c.app, *surface, args.reason.value_or(CompanionSurfaceDismissReason::Lifecycle));
                              });
}

}  // namespace app_lib::delivery
