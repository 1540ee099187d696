// The three routes of one delivery: agent conversation, exact agent session, focused input.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/target_delivery.h"

#include "app_lib/delivery/agent_conversation.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/focused_target.h"
#include "app_lib/delivery/services.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_text_injection/inject.h"

namespace app_lib::delivery {

namespace {
constexpr base::log::Target kTargetDeliveryLog{"app_lib::delivery"};

TargetDeliveryResult map_step(const FocusedDeliveryStepOutcome& outcome, LayerRevision layer) {
  if (const auto* sent = std::get_if<FocusedStepSent>(&outcome)) {
    return TargetDelivered{sent->confirmation_sent, sent->layer_revision};
  }
  const auto& failed = std::get<FocusedStepFailed>(outcome);
  if (failed.stale) return TargetStale{};
  return TargetStepFailed{failed.message, failed.during_confirmation, layer};
}

boost::asio::awaitable<base::Result<TargetDeliveryResult>> agent_route(const AppHandle& app,
                                                                       const TargetDeliveryRequest& request) {
  auto outcome = co_await deliver_agent_conversation(*request.agent_conversation, app, request.text,
                                                     request.expected_voice_result_layer);
  using K = AgentConversationDeliveryOutcome::Kind;
  TargetAgentOutcome mapped{TargetAgentOutcome::Kind::Delivered, outcome.attempt_generation,
                            outcome.voice_result_layer, outcome.message};
  switch (outcome.kind) {
    case K::Delivered: break;
    case K::ManualSendRequired: mapped.kind = TargetAgentOutcome::Kind::ManualSendRequired; break;
    case K::Failed: mapped.kind = TargetAgentOutcome::Kind::Failed; break;
    case K::Cancelled: co_return TargetDeliveryResult{TargetStale{}};
  }
  co_return TargetDeliveryResult{std::move(mapped)};
}
}  // namespace

boost::asio::awaitable<base::Result<TargetDeliveryResult>> type_text_to_target(const AppHandle& app,
                                                                               TargetDeliveryRequest request) {
  const TargetDeliveryRequest req = std::move(request);
  if (req.agent_conversation) co_return co_await agent_route(app, req);

  auto& services = delivery_services();
  auto [owned, current] = services.layer->capture_voice_result_keyboard_layer_revision(req.expected_voice_result_layer);
  if (!owned) {
    kTargetDeliveryLog.info("[VoiceDelivery] stale focused delivery cancelled before side effects: voice-result keyboard fallback "
              "ownership changed");
    co_return TargetDeliveryResult{TargetStale{}};
  }
  LayerRevision layer = current;

  std::optional<FocusedAppProfileContext> expected = req.focused_app;
  std::optional<FocusedAppLookup> lookup;
  std::optional<std::string> without_enter;
  if (req.session_lease) {
    auto revalidated = co_await services.sessions->revalidate_session_delivery(app, *req.session_lease);
    if (const auto* refusal = std::get_if<std::string>(&revalidated)) co_return std::unexpected(*refusal);
    if (const auto* pane = std::get_if<murmex_text_injection::types::TuiTarget>(&revalidated)) {
      // Terminal panes are always submitted; the tools run on the blocking pool.
      auto injecting = services.sessions->inject_direct_session_text(app, *pane, req.text);
      auto injected = co_await std::move(injecting);
      if (!injected) co_return std::unexpected(injected.error());
      co_return TargetDeliveryResult{TargetDelivered{false, layer}};
    }
    if (const auto* input = std::get_if<SessionFocusedInput>(&revalidated)) {
      expected = input->app;
      lookup = current_text_input_app_lookup_for_delivery_with_proof(input->accept_window_proof);
      without_enter = input->without_enter;
    } else {
      expected = std::get<SessionFrontmostApp>(revalidated).app;
      lookup = current_external_app_lookup_for_delivery();
    }
  } else {
    lookup = req.allow_frontmost ? current_focused_app_lookup_for_delivery()
                                 : current_text_input_app_lookup_for_delivery_with_proof(false);
  }

  if (!expected) {
    kTargetDeliveryLog.warn("[VoiceDelivery] delivery blocked: no locked focused input target source_window={} text_chars={}",
              req.source_window, base::text::scalar_count(req.text));
    co_return base::fail("No locked focused text input");
  }
  if (auto verified = verify_locked_focused_delivery_target(*expected, lookup); !verified) {
    co_return std::unexpected(verified.error());
  }
  kTargetDeliveryLog.info("[VoiceDelivery] delivery attempt source_window={} text_chars={} lease_focused_app={} "
            "current_focused_app={} current_focus_source={} lease_profile={} allow_frontmost={}",
            req.source_window, base::text::scalar_count(req.text), focused_app_summary(expected),
            focused_app_summary(lookup ? std::optional(lookup->app) : std::nullopt),
            lookup ? source_name(lookup->source) : "-", req.delivery_profile ? req.delivery_profile->id : "-",
            req.allow_frontmost);

  // The Enter that confirms a dictation goes only where something shows it reaches an
  // input: with no evidence of the target (off the accessibility bus and no terminal) the
  // text arrives without it. A session lease names the agent's own input.
  bool press_enter = req.press_enter;
  if (press_enter && !req.session_lease && !enter_reaches_an_input(lookup)) {
    kTargetDeliveryLog.info("[VoiceDelivery] no Enter after the text: the target shows no text input and is no "
                            "terminal current_focused_app={}",
                            focused_app_summary(lookup ? std::optional(lookup->app) : std::nullopt));
    press_enter = false;
  }
  if (press_enter && without_enter) {
    kTargetDeliveryLog.info("[VoiceDelivery] no Enter after the text: {}", *without_enter);
    press_enter = false;
  }

  // One focused delivery, mapped in one place: the profile's plan where one applies to a
  // target without a session lease, else the paste, into a target brought back to the front
  // first unless the session lease verified it.
  std::optional<DeliveryPlanSelection> plan;
  if (!req.session_lease) plan = delivery_plan_for_current_target(app, req.delivery_profile, expected, req.text);
  FocusedDelivery focused{.plan = std::move(plan),
                          .reactivate = req.session_lease ? std::nullopt : expected,
                          .text = req.text,
                          .press_enter = press_enter,
                          // The chord of the window just verified: an X11 terminal pastes with its own.
                          .chord = lookup ? lookup->paste_chord : std::nullopt};
  auto running = deliver_to_focused_input(app, layer, std::move(focused));
  auto ran = co_await std::move(running);
  layer = ran.layer;
  const FocusedDeliveryStepOutcome outcome = std::move(ran.outcome);
  co_return map_step(outcome, layer);
}

}  // namespace app_lib::delivery
