// Projection of delivery results: clipboard, claimed-result consumers, terminal states,
// the failure and success finishers, clean-up helpers and the UI events.
#include "app_lib/delivery/projection.h"

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/events.h"
#include "base/log.h"
#include "base/text.h"
#include "deferred_gate.h"
#include "platform/clipboard.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kProjectionLog{"app_lib::delivery"};

// The logged reason of a failed delivery: user terms for the two common causes.
std::string failure_reason(const std::optional<std::string>& message) {
  std::string text = message.value_or("delivery failed");
  const std::string lower = base::text::to_ascii_lower(text);
  if (lower.find("session provider app") != std::string::npos) {
    return "目标 AI 会话应用已切换或不可用，文本已保留，请重新打开对应会话后投递。";
  }
  if (lower.find("no focused text input") != std::string::npos ||
      lower.find("no locked focused text input") != std::string::npos ||
      lower.find("focused text input changed") != std::string::npos) {
    return "没有找到可投递的目标。请先聚焦输入框后再投递，或复制后粘贴。";
  }
  return text;
}

bool is_claimed(const DeliveryRuntimeState& rt, std::uint64_t generation) {
  return rt.pending && rt.pending->generation == generation && rt.pending->state == PendingDeliveryState::Delivering;
}
}  // namespace

bool write_clipboard_text(std::string_view text) {
  auto written = delivery_services().clipboard->write_text(text);
  if (!written) {
    kProjectionLog.warn("[VoiceInput] Failed to copy pending delivery text to clipboard: {}", written.error());
    return false;
  }
  return true;
}

std::optional<PendingPolishConfirmation> consume_claimed_pending_delivery(std::uint64_t generation) {
  auto& rt = delivery_runtime();
  std::lock_guard lock(rt.pending_mu);
  if (!is_claimed(rt, generation)) return std::nullopt;
  return std::exchange(rt.pending, std::nullopt);
}

bool project_claimed_pending_terminal(const AppHandle& app, std::uint64_t generation, PendingDeliveryState state,
                                      const std::optional<std::string>& message) {
  if (state != PendingDeliveryState::DeliveryFailed && state != PendingDeliveryState::ManualSendRequired) return false;
  auto& rt = delivery_runtime();
  std::string source_window, text;
  std::optional<std::string> template_id;
  VoiceSurfaceRevision surface;
  {
    std::lock_guard lock(rt.pending_mu);
    if (!is_claimed(rt, generation)) return false;
    source_window = rt.pending->source_window;
    text = rt.pending->text;
    template_id = rt.pending->template_id;
    surface = rt.pending->surface_generation;
  }
  const bool failed = state == PendingDeliveryState::DeliveryFailed;
  if (failed) {
    kProjectionLog.warn("[VoiceDelivery] delivery failed; result kept for copy: {}", failure_reason(message));
  } else {
    kProjectionLog.info("[AgentComposer] composer prefilled; waiting for manual send: {}",
              message.value_or("manual send required"));
  }
  bool copied = false;
  auto projected = voice_surface::with_current_voice_surface(surface, [&] {
    if (failed && !(message && failure_left_clipboard_alone(*message))) copied = write_clipboard_text(text);
    std::lock_guard lock(rt.pending_mu);
    if (!is_claimed(rt, generation)) return false;
    rt.pending->state = state;
    rt.pending->voice_result_layer.reset();
    return true;
  });
  if (!projected || !*projected) return false;
  emit_manual_delivery_ready(app, surface, text, source_window, copied, template_id, false, *wire_status(state));
  return true;
}

bool finish_pending_delivery_failure(const AppHandle& app, std::uint64_t generation,
                                     const std::optional<std::string>& message, bool during_confirmation,
                                     LayerRevision layer_revision) {
  lock_check::outside_finishing_step("finish_pending_delivery_failure");
  auto& rt = delivery_runtime();
  std::lock_guard transition(rt.transition);
  LayerRevision own_layer;
  std::optional<ShortcutGateToken> gate;
  std::optional<std::uint64_t> lease;
  {
    std::lock_guard lock(rt.pending_mu);
    if (!is_claimed(rt, generation)) return false;
    own_layer = rt.pending->voice_result_layer;
    gate = rt.pending->gate_token;
    lease = rt.pending->lease_revision;
  }
  const bool released = during_confirmation
                            ? delivery_services().layer->voice_result_keyboard_layer_is_released(layer_revision)
                            : release_voice_result_revision_if_owned(own_layer);
  if (!released) {
    (void)abandon_claimed_pending_delivery(app, generation, own_layer);
    return false;
  }
  if (!project_claimed_pending_terminal(app, generation, PendingDeliveryState::DeliveryFailed, message)) return false;
  detail::finish_gate(gate);
  clear_active_delivery_target_lease_if_revision(lease);
  return true;
}

bool finish_pending_delivery_success(const AppHandle& app, std::uint64_t generation, bool confirmation_sent,
                                     LayerRevision layer_revision) {
  lock_check::outside_finishing_step("finish_pending_delivery_success");
  auto& rt = delivery_runtime();
  std::lock_guard transition(rt.transition);
  LayerRevision own_layer;
  {
    std::lock_guard lock(rt.pending_mu);
    if (!is_claimed(rt, generation)) return false;
    own_layer = rt.pending->voice_result_layer;
  }
  auto& layer = *delivery_services().layer;
  LayerRevision tested = layer_revision;
  if (!confirmation_sent) {
    if (!own_layer) return false;
    auto released = layer.unregister_voice_process_keyboard_fallbacks_inner(true, own_layer);
    if (released.kind == LayerRelease::Kind::OwnershipChanged) return false;
    tested = released.revision;  // a partial release is judged by the revision it reached
  }
  if (!layer.voice_result_keyboard_layer_is_released(tested)) return false;
  auto result = consume_claimed_pending_delivery(generation);
  if (!result) return false;
  const auto surface = result->surface_generation;
  emit_delivery_completed(app, surface, result->text, result->source_window);
  apply_idle_backlight_after_voice_flow_exit(app, surface);
  emit_voice_done_to_active_target(app, result->text, surface);
  hide_floater_for_voice_surface(app, surface);
  detail::finish_gate(result->gate_token);
  clear_active_delivery_target_lease_if_revision(result->lease_revision);
  return true;
}

bool abandon_claimed_pending_delivery(const AppHandle& app, std::uint64_t generation,
                                      std::optional<LayerRevision> layer) {
  auto result = consume_claimed_pending_delivery(generation);
  if (!result) return false;
  (void)release_voice_result_revision_if_owned(layer ? *layer : result->voice_result_layer);
  if (!agent_conversation_delivery_is_active()) hide_floater_for_voice_surface(app, result->surface_generation);
  detail::finish_gate(result->gate_token);
  clear_active_delivery_target_lease_if_revision(result->lease_revision);
  return true;
}

void dismiss_finalizing_agent_projection(const AppHandle& app, VoiceSurfaceRevision surface, bool match_pending,
                                         std::uint64_t expected_generation, std::optional<ShortcutGateToken> gate_token,
                                         std::optional<std::uint64_t> lease_revision) {
  std::optional<PendingPolishConfirmation> taken;
  if (match_pending) {
    auto& rt = delivery_runtime();
    std::lock_guard lock(rt.pending_mu);
    if (rt.pending && rt.pending->generation == expected_generation) taken = std::exchange(rt.pending, std::nullopt);
  }
  if (taken) {
    (void)release_voice_result_revision_if_owned(taken->voice_result_layer);
    detail::finish_gate(taken->gate_token);
    clear_active_delivery_target_lease_if_revision(taken->lease_revision);
  } else {
    detail::finish_gate(gate_token);
    clear_active_delivery_target_lease_if_revision(lease_revision);
  }
  hide_floater_for_voice_surface(app, surface);
}

void emit_staged_result(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                        std::string_view source_window, bool pending_event,
                        const std::optional<ManualDeliveryReadyNote>& ready) {
  if (!pending_event && !ready) return;
  (void)voice_surface::with_current_voice_surface(surface, [&] {
    if (pending_event) {
      (void)ipc::emit_event(app, ipc::event::VoiceInputDone{surface.as_wire(), std::string(text),
                                                            std::string(source_window), false});
    }
    if (ready) {
      (void)ipc::emit_event(app, ipc::event::ManualDeliveryReady{
                                     surface.as_wire(), std::string(text), std::string(source_window),
                                     ready->copied_to_clipboard, ready->template_id, ready->confirmable,
                                     std::string(ready->delivery_status)});
    }
  });
}

void emit_delivery_pending(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                           std::string_view source_window) {
  emit_staged_result(app, surface, text, source_window, true, std::nullopt);
}

void emit_delivery_completed(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                             std::string_view source_window) {
  (void)voice_surface::with_current_voice_surface(surface, [&] {
    (void)ipc::emit_event(app, ipc::event::VoiceInputDone{surface.as_wire(), std::string(text),
                                                          std::string(source_window), true});
  });
}

void emit_manual_delivery_ready(const AppHandle& app, VoiceSurfaceRevision surface, std::string_view text,
                                std::string_view source_window, bool copied_to_clipboard,
                                const std::optional<std::string>& template_id, bool confirmable,
                                std::string_view delivery_status) {
  emit_staged_result(app, surface, text, source_window, false,
                     ManualDeliveryReadyNote{copied_to_clipboard, template_id, confirmable, delivery_status});
}

}  // namespace app_lib::delivery
