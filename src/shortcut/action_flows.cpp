// The voice-process decisions handed to the shortcut action flows, each as a spawned task.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/action_flows.h"

#include <utility>

#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/confirmation.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/run.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/launcher_voice.h"
#include "app_lib/shortcut/result_editing.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/shortcut/stop_cancel.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/voice_session/pre_roll.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::shortcut::action_flows {
namespace {

constexpr base::log::Target kActionFlowsLog{"app_lib::shortcut::action_flows"};

using delivery::CompanionSurfaceDismissReason;
using delivery::DeliveryOperationReceipt;

// A pending floater terminal on `surface` (any when none) is dismissed as by Escape.
bool dismiss_pending_terminal(const AppHandle& app, std::optional<VoiceSurfaceRevision> surface) {
  if (!floater_terminal::pending_floater_terminal(app)) return false;
  auto dismissed = floater_terminal::dismiss_with_reason(app, surface, CompanionSurfaceDismissReason::Escape);
  if (!dismissed) {
    kActionFlowsLog.warn("[Shortcut] Failed to dismiss terminal Voice surface: {}", dismissed.error());
    return false;
  }
  return *dismissed;
}

boost::asio::awaitable<void> start_task(AppHandle app, ShortcutAction action, ShortcutStartTrigger trigger,
                                        DeliveryOperationReceipt receipt) {
  auto starting = start_flow::start_shortcut_action_async(std::move(app), std::move(action), trigger, receipt);
  co_await std::move(starting);
}

boost::asio::awaitable<void> stop_task(AppHandle app, ShortcutAction action,
                                       std::optional<VoiceSurfaceRevision> surface, DeliveryOperationReceipt receipt) {
  auto stopping = stop_cancel::stop_shortcut_action_async(std::move(app), std::move(action), surface, receipt);
  co_await std::move(stopping);
}

// A cancel reaches the floater terminal or a live agent-conversation delivery first.
boost::asio::awaitable<void> cancel_task(AppHandle app, ShortcutAction action,
                                         std::optional<VoiceSurfaceRevision> surface,
                                         DeliveryOperationReceipt receipt) {
  const AppHandle handle = app;
  if (dismiss_pending_terminal(handle, surface)) co_return;
  if (delivery::agent_conversation_delivery_is_active()) {
    kActionFlowsLog.info("[Shortcut] Cancel went to the active agent conversation delivery action_id={}", action.id);
    delivery::cancel_active_agent_conversation_delivery();
    co_return;
  }
  auto cancelling = stop_cancel::cancel_shortcut_action_async(handle, std::move(action), surface, receipt);
  co_await std::move(cancelling);
}

// Enter and Escape while a ready result's editing instruction records end that recording
// (Enter as its release, Escape dropping it); otherwise they confirm or cancel the result.
boost::asio::awaitable<void> confirm_task(AppHandle app, std::optional<VoiceSurfaceRevision> surface) {
  const AppHandle handle = app;
  if (dismiss_pending_terminal(handle, surface)) co_return;
  auto editing = result_editing::end_ready_result_editing_by_key(surface, handle, true);
  if (co_await std::move(editing)) co_return;
  auto confirming = delivery::confirm_pending_floater_result(surface, handle);
  (void)co_await std::move(confirming);
}

boost::asio::awaitable<void> cancel_result_task(AppHandle app, std::optional<VoiceSurfaceRevision> surface) {
  const AppHandle handle = app;
  if (dismiss_pending_terminal(handle, surface)) co_return;
  auto editing = result_editing::end_ready_result_editing_by_key(surface, handle, false);
  if (co_await std::move(editing)) co_return;
  if (auto cancelled = delivery::cancel_pending_floater_result(handle, surface); !cancelled) {
    kActionFlowsLog.warn("[Shortcut] Failed to cancel pending floater result: {}", cancelled.error());
  }
  co_return;
}

// The hold of the message's own action while the message stands: the user saw it and
// means to dictate. The voice process is the new press's already; the message goes as
// replaced (its keys, its lease and the floater back, its gate being gone) and the action
// starts as it does with nothing standing.
boost::asio::awaitable<void> replace_message_task(AppHandle app, ShortcutAction action,
                                                  DeliveryOperationReceipt receipt) {
  const AppHandle handle = app;
  if (const auto terminal = floater_terminal::pending_floater_terminal(handle);
      terminal && terminal->receipt.gate_token != receipt.gate_token) {
    const std::optional<VoiceSurfaceRevision> replaced = terminal->surface;
    if (auto dismissed = floater_terminal::dismiss_with_reason(handle, replaced, CompanionSurfaceDismissReason::Replaced);
        !dismissed) {
      kActionFlowsLog.warn("[Shortcut] Failed to dismiss terminal Voice surface: {}", dismissed.error());
    }
  }
  kActionFlowsLog.info("[Shortcut] Hold over the floater message starts its action action_id={}", action.id);
  auto starting = start_flow::start_shortcut_action_async(handle, std::move(action),
                                                          ShortcutStartTrigger::ConfiguredGesture, receipt);
  co_await std::move(starting);
}

// Tells the microphone held from the press's key-down that the editing start is over,
// however it ended: a capture it did not take is not kept for it.
struct EditStartEnded {
  AppHandle app;
  std::string action_id;
  EditStartEnded(AppHandle a, std::string id) : app(std::move(a)), action_id(std::move(id)) {}
  EditStartEnded(const EditStartEnded&) = delete;
  EditStartEnded& operator=(const EditStartEnded&) = delete;
  ~EditStartEnded() {
    if (auto pre_roll = voice_input::pipeline_host::system_microphone_pre_roll(app)) pre_roll->start_ended(action_id);
  }
};

boost::asio::awaitable<void> begin_edit_task(AppHandle app, std::string action_id, DeliveryOperationReceipt receipt) {
  const EditStartEnded ended{app, action_id};
  auto editing = result_editing::start_ready_result_editing_async(receipt, std::move(app), std::move(action_id));
  co_await std::move(editing);
}

boost::asio::awaitable<void> end_edit_task(AppHandle app, std::optional<VoiceSurfaceRevision> surface) {
  auto editing = result_editing::stop_ready_result_editing_async(surface, std::move(app));
  co_await std::move(editing);
}

}  // namespace

std::optional<ShortcutAction> find_shortcut_action(const AppHandle& app, std::string_view action_id) {
  if (action_id == kVoiceShortcutActionId) {
    auto& voice = app.state<VoiceShortcutState>();
    std::lock_guard lock(voice.mu);
    return voice_shortcut_action(voice.shortcut, voice.mode);
  }
  for (auto& action : app.state<ShortcutActionsState>().snapshot()) {
    if (action.id == action_id) return std::move(action);
  }
  return launcher_voice::last_built_launcher_action(app, action_id);
}

DeliveryOperationReceipt decision_receipt(std::optional<ShortcutGateToken> token,
                                          std::optional<VoiceSurfaceRevision> surface) {
  DeliveryOperationReceipt receipt;
  receipt.gate_token = token;
  receipt.surface_generation = surface;
  if (surface) {
    auto& rt = delivery::delivery_runtime();
    std::lock_guard lock(rt.active_lease_mu);
    if (rt.active_lease.lease && rt.active_lease.surface == surface) receipt.lease_revision = rt.active_lease.revision;
  }
  return receipt;
}

std::optional<ShortcutAction> ShortcutActionFlows::action_of(const ShortcutProcessDecision& decision,
                                                             std::optional<ShortcutGateToken> token) {
  using enum DecisionKind;
  const bool starting = decision.kind == Start || decision.kind == StartFromDoubleTap || decision.kind == ReplaceReadyMessage;
  if (!starting && token) {
    std::lock_guard lock(started_mu_);
    if (started_ && started_->first == *token && started_->second.id == decision.action_id) return started_->second;
  }
  auto action = find_shortcut_action(app_, decision.action_id);
  if (starting && action && token) {
    std::lock_guard lock(started_mu_);
    started_.emplace(*token, *action);
  }
  return action;
}

void ShortcutActionFlows::handle_process_decision(const ShortcutProcessDecision& decision,
                                                  std::optional<ShortcutGateToken> token,
                                                  std::optional<VoiceSurfaceRevision> surface) {
  using enum DecisionKind;
  auto& rt = app_.runtime();
  const auto receipt = decision_receipt(token, surface);
  switch (decision.kind) {
    case Ignore:
      return;
    case ConfirmReadyResult:
      (void)rt.spawn(confirm_task(app_, surface));
      return;
    case CancelReadyResult:
      (void)rt.spawn(cancel_result_task(app_, surface));
      return;
    case BeginReadyResultEdit:
      (void)rt.spawn(begin_edit_task(app_, decision.action_id, receipt));
      return;
    case EndReadyResultEdit:
      (void)rt.spawn(end_edit_task(app_, surface));
      return;
    default:
      break;
  }

  auto action = action_of(decision, token);
  if (!action) {
    kActionFlowsLog.warn("[Shortcut] Unknown shortcut action for decision={} action_id={}", decision_name(decision.kind),
              decision.action_id);
    // Nothing can run for it; give the press's gate (and a lease it holds) back so later
    // presses are not blocked.
    delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled();
    return;
  }
  switch (decision.kind) {
    case Start:
    case StartFromDoubleTap: {
      const auto trigger =
          decision.kind == Start ? ShortcutStartTrigger::ConfiguredGesture : ShortcutStartTrigger::DoubleTap;
      DeliveryOperationReceipt start_receipt;
      start_receipt.gate_token = token;
      (void)rt.spawn(start_task(app_, std::move(*action), trigger, start_receipt));
      return;
    }
    case ReplaceReadyMessage: {
      DeliveryOperationReceipt start_receipt;
      start_receipt.gate_token = token;
      (void)rt.spawn(replace_message_task(app_, std::move(*action), start_receipt));
      return;
    }
    case Stop:
      (void)rt.spawn(stop_task(app_, std::move(*action), surface, receipt));
      return;
    case Cancel:
    case CancelPreparation:
      (void)rt.spawn(cancel_task(app_, std::move(*action), surface, receipt));
      return;
    default:
      return;
  }
}

void register_shortcut_action_flows_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    app.state<ActionFlowsSlot>().install(std::make_shared<ShortcutActionFlows>(app));
    // The flows hold the handle; dropping them at exit lets the managed state go.
    app.state<ExitHooks>().add("shortcut_action_flows",
                               [](const AppHandle& a) { a.state<ActionFlowsSlot>().install(nullptr); });
  });
}

}  // namespace app_lib::shortcut::action_flows
