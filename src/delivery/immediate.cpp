// Immediate delivery of a final text, the voice session's delivery with its affixes, and
// the affix joining rule.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/immediate.h"

#include "app_lib/app_handle.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/projection.h"
#include "app_lib/delivery/services.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/target_delivery.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kImmediateLog{"app_lib::delivery"};


// `verified`: the failure came after the target was verified (a paste, typing or Enter
// the desktop refused); such a text is always kept for copy.
base::Result<TextDeliveryOutcome> after_failure(const AppHandle& app, const DeliveryOperationReceipt& receipt,
                                                const PolishedDelivery& d, const std::string& message,
                                                bool verified = false) {
  if (!verified && !should_stage_failed_delivery_result(message)) {
    (void)finish_delivery_operation(receipt);
    return std::unexpected(message);
  }
  kImmediateLog.warn("[VoiceDelivery] delivery failed; staging failed delivery result: {}", message);
  // A clipboard that could not be saved whole is the user's still: the text is kept with
  // the result, not written over it.
  const bool copy = !failure_left_clipboard_alone(message);
  if (!copy) kImmediateLog.warn("[VoiceDelivery] the failed result is not copied: the clipboard keeps its content");
  return stage_pending_delivery(app,
                                StagingRequest{.source_text = d.source_text,
                                               .text = d.text,
                                               .template_id = d.template_id,
                                               .source_window = d.source_window,
                                               .delivery_profile = d.delivery_profile,
                                               .focused_app = d.focused_app,
                                               .agent_conversation = d.agent_conversation,
                                               .session_lease = d.session_lease,
                                               .allow_frontmost = d.allow_frontmost,
                                               .emit_pending_event = d.emit_events,
                                               .copy_to_clipboard = copy,
                                               .state = PendingDeliveryState::DeliveryFailed,
                                               .transition_held = false},
                                receipt);
}

base::Result<TextDeliveryOutcome> after_delivery(const AppHandle& app, const DeliveryOperationReceipt& receipt,
                                                 const PolishedDelivery& d,
                                                 const base::Result<TargetDeliveryResult>& result) {
  const VoiceSurfaceRevision surface = *receipt.surface_generation;
  if (!result) return after_failure(app, receipt, d, result.error());
  if (std::holds_alternative<TargetDelivered>(*result)) {
    if (d.emit_events) {
      emit_delivery_completed(app, surface, d.text, d.source_window);
      apply_idle_backlight_after_voice_flow_exit(app, surface);
    }
    emit_voice_done_to_active_target(app, d.text, surface);
    (void)finish_delivery_operation(receipt);
    return TextDeliveryOutcome::delivered();
  }
  if (const auto* agent = std::get_if<TargetAgentOutcome>(&*result)) {
    return TextDeliveryOutcome::agent_composer_claimed(PendingAgentTextDelivery{
        .pending_generation = std::nullopt,
        .gate_token = receipt.gate_token,
        .lease_revision = receipt.lease_revision,
        .agent_result = agent_delivery_result(*agent),
        .source_text = d.source_text,
        .text = d.text,
        .template_id = d.template_id,
        .source_window = d.source_window,
        .delivery_profile = d.delivery_profile,
        .focused_app = d.focused_app,
        .agent_conversation = d.agent_conversation,
        .session_lease = d.session_lease,
        .allow_frontmost = d.allow_frontmost,
        .attempt_generation = agent->attempt_generation,
        .voice_result_layer = agent->layer_revision,
        .surface_generation = surface,
        .emit_events = d.emit_events,
    });
  }
  if (const auto* failed = std::get_if<TargetStepFailed>(&*result)) {
    return after_failure(app, receipt, d, failed->message, true);
  }
  kImmediateLog.info("[AgentComposer] stale or cancelled delivery discarded");
  (void)finish_delivery_operation(receipt);
  return TextDeliveryOutcome::discarded();
}
}  // namespace

boost::asio::awaitable<base::Result<TextDeliveryOutcome>> deliver_polished_text(AppHandle app,
                                                                                 DeliveryOperationReceipt receipt,
                                                                                 PolishedDelivery delivery) {
  const AppHandle handle = app;
  const DeliveryOperationReceipt owner = receipt;
  const PolishedDelivery d = std::move(delivery);
  if (!owner.surface_generation) {
    kImmediateLog.error("[VoiceDelivery] delivery operation is missing Voice surface ownership");
    (void)finish_delivery_operation(owner);
    co_return TextDeliveryOutcome::discarded();
  }
  if (!owner.owns_current_delivery_operation()) {
    kImmediateLog.info("[VoiceDelivery] stale delivery operation discarded before target delivery");
    (void)finish_delivery_operation(owner);
    co_return TextDeliveryOutcome::discarded();
  }
  if (base::text::is_blank(d.text)) {
    hide_floater_for_voice_surface(handle, *owner.surface_generation);
    (void)finish_delivery_operation(owner);
    co_return TextDeliveryOutcome::delivered();
  }
  // Temporaries stay out of the co_await expression (g++ 12 destroys them twice).
  TargetDeliveryRequest request{.text = d.text,
                                .source_window = d.source_window,
                                .expected_voice_result_layer = {},
                                .delivery_profile = d.delivery_profile,
                                .agent_conversation = d.agent_conversation,
                                .session_lease = d.session_lease,
                                .focused_app = d.focused_app,
                                .allow_frontmost = d.allow_frontmost,
                                .press_enter = d.press_enter};
  auto delivery_task = type_text_to_target(handle, std::move(request));
  auto result = co_await std::move(delivery_task);
  co_return after_delivery(handle, owner, d, result);
}

boost::asio::awaitable<base::Result<TextDeliveryOutcome>> deliver_voice_session_text(
    AppHandle app, DeliveryOperationReceipt receipt, std::string text, std::string source_window,
    std::optional<DeliveryProfileContext> delivery_profile, std::optional<FocusedAppProfileContext> focused_app,
    std::optional<DeliveryTargetLease> lease) {
  auto prefix = take_active_delivery_text_prefix();
  auto suffix = take_active_delivery_text_suffix();
  PolishedDelivery delivery{
      .source_text = text,
      .text = apply_delivery_text_affixes(std::move(prefix), std::move(suffix), text),
      .source_window = source_window,
      .template_id = std::nullopt,
      .delivery_profile = lease && lease->delivery_profile ? lease->delivery_profile : delivery_profile,
      .focused_app = lease && lease->focused_app ? lease->focused_app : focused_app,
      .agent_conversation = lease ? lease->agent_conversation : std::nullopt,
      .session_lease = lease ? lease->session_lease : std::nullopt,
      .allow_frontmost = lease && lease->allow_frontmost,
      .emit_events = false,
      .press_enter = true,
  };
  auto task = deliver_polished_text(app, receipt, std::move(delivery));
  co_return co_await std::move(task);
}

std::string join_delivery_text(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (right.empty()) return std::string(left);
  std::string joined(left);
  const bool seam_is_space =
      base::text::trim_end(left).size() != left.size() || base::text::trim_start(right).size() != right.size();
  if (!seam_is_space) joined.push_back(' ');
  joined.append(right);
  return joined;
}

std::string apply_delivery_text_affixes(std::optional<std::string> prefix, std::optional<std::string> suffix,
                                        std::string_view text) {
  return join_delivery_text(join_delivery_text(prefix.value_or(""), text), suffix.value_or(""));
}

}  // namespace app_lib::delivery
