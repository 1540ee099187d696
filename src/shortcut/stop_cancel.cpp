// Stop and cancel of shortcut actions by delivery target kind and process phase, the
// voice-turn cancel, and the take-back of the running dictation's target and mode.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/stop_cancel.h"

#include <utility>
#include <variant>

#include "app_lib/delivery/services.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/polish_flow.h"
#include "app_lib/shortcut/voice_flow.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/log.h"

namespace app_lib::shortcut::stop_cancel {
namespace {

constexpr base::log::Target kStopCancelLog{"app_lib::shortcut::stop_cancel"};

using targets::VoiceShortcutTarget;
using voice_flow::activation_mode_text;

// The source window of the floater's own turns (polish and system voice actions).
constexpr std::string_view kFloaterWindow = "floater";

// What the receipt still owns, given back: the delivery text affixes (so text a cancelled
// preparation collected never reaches a later dictation), the gate, the lease.
void release(const std::optional<DeliveryOperationReceipt>& receipt) {
  if (receipt) delivery::DeliveryTurn{*receipt}.cancelled();
}

// The ownership rule of the take-back operations; `body` runs only when it holds. With a
// surface the check and `body` run under the voice surface lock.
template <class F>
bool with_active_ownership(std::optional<VoiceSurfaceRevision> surface,
                           const std::optional<DeliveryOperationReceipt>& receipt, F&& body) {
  auto runtime = installed_shortcut_runtime();
  if (!runtime) return false;
  // The check and `body` run under the voice-process lock: the process cannot end between.
  auto run = [&] {
    body();
    return true;
  };
  if (surface) {
    return voice_surface::with_current_voice_surface(*surface, [&] {
             return runtime
                 ->with_process_if([&](const std::optional<VoiceProcessSnapshot>& p) { return p && p->surface == surface; },
                                   run)
                 .value_or(false);
           }).value_or(false);
  }
  if (!receipt || !receipt->gate_token) return false;
  const auto token = *receipt->gate_token;
  return runtime
      ->with_process_if([token](const std::optional<VoiceProcessSnapshot>& p) { return p && p->token == token; }, run)
      .value_or(false);
}

// Whether this stop is the one that stops the recording. Nothing recording yet: the
// start, still preparing, carries the stop out when it records. Recording: the stop is
// claimed here unless the start carried it out already.
boost::asio::awaitable<bool> stop_is_ours(AppHandle app, std::string action_id, std::string_view mode,
                                          std::optional<DeliveryOperationReceipt> receipt) {
  auto looking = flows::voice_session_services(app).active_session(app);
  const auto active = co_await std::move(looking);
  if (!active) {
    kStopCancelLog.info("[Drevan] Shortcut action stop left to its start: action_id={} activation_mode={}", action_id,
              mode);
    co_return false;
  }
  co_return !(receipt && receipt->gate_token) || claim_shortcut_stop_if_token(*receipt->gate_token, false);
}

std::string_view template_of(SystemVoiceActionScenario scenario) {
  return scenario_template_id(scenario).value_or(std::string_view{});
}

}  // namespace

std::optional<VoiceShortcutTarget> take_active_voice_shortcut_target_for_surface(
    const AppHandle& app, std::optional<VoiceSurfaceRevision> surface,
    std::optional<DeliveryOperationReceipt> receipt) {
  std::optional<VoiceShortcutTarget> taken;
  (void)with_active_ownership(surface, receipt,
                              [&] { taken = targets::take_active_voice_shortcut_target_or_select(app); });
  return taken;
}

bool clear_active_voice_shortcut_activation_mode_for_surface(const AppHandle& app,
                                                             std::optional<VoiceSurfaceRevision> surface,
                                                             std::optional<DeliveryOperationReceipt> receipt) {
  return with_active_ownership(surface, receipt,
                               [&] { app.state<targets::VoiceShortcutTargets>().clear_active_mode(); });
}

boost::asio::awaitable<void> cancel_active_voice_turn(AppHandle app, std::optional<VoiceSurfaceRevision> surface,
                                                      std::optional<DeliveryOperationReceipt> receipt,
                                                      std::optional<VoiceShortcutTarget> target,
                                                      std::string source_window, bool hide_floater) {
  const std::string window = target ? target->source_window : source_window;
  auto& services = flows::voice_session_services(app);
  std::string cancel_window = window;
  auto cancelling = services.cancel(app, std::move(cancel_window), surface);
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    kStopCancelLog.debug("[Drevan] Shortcut cancel found no active voice turn source_window={}: {}", window, cancelled.error());
    release(receipt);
    // The start had not installed its turn yet, or the turn had just ended: the floater
    // shown for the cancelled surface goes all the same.
    if (surface && hide_floater && (!target || target->show_floater)) voice_flow::hide_floater(app, *surface);
    co_return;
  }
  const VoiceSurfaceRevision revision = cancelled->surface_revision;
  if (hide_floater && (!target || target->show_floater)) voice_flow::hide_floater(app, revision);
  (void)targets::emit_current_surface_event(app, revision,
                                            ipc::event::VoiceInputDone{revision.as_wire(), "", window, false});
  delivery::apply_idle_backlight_after_voice_flow_exit(app, revision);
}

boost::asio::awaitable<void> stop_shortcut_action_async(AppHandle app, ShortcutAction action,
                                                        std::optional<VoiceSurfaceRevision> surface,
                                                        std::optional<DeliveryOperationReceipt> receipt) {
  const AppHandle handle = app;
  const std::string action_id = action.id;
  const std::string_view mode = activation_mode_text(action.activation_mode);
  const auto kind = action.delivery_target();
  if (!kind) {
    release(receipt);
    co_return;
  }

  if (const auto* voice = std::get_if<VoiceInputTarget>(&*kind)) {
    if (voice->template_id) {
      std::string template_id = *voice->template_id;
      kStopCancelLog.info("[Drevan] Shortcut action stopping polish template: action_id={} template_id={} activation_mode={}",
                action_id, template_id, mode);
      auto checking = stop_is_ours(handle, action_id, mode, receipt);
      if (!co_await std::move(checking)) co_return;
      auto stopping = polish_flow::stop_polish_input_async(surface, handle, std::move(template_id));
      co_await std::move(stopping);
      co_return;
    }
    auto target = take_active_voice_shortcut_target_for_surface(handle, surface, receipt);
    if (!target) co_return;
    (void)clear_active_voice_shortcut_activation_mode_for_surface(handle, surface, receipt);
    auto checking = stop_is_ours(handle, action_id, mode, receipt);
    if (!co_await std::move(checking)) co_return;
    kStopCancelLog.info(
        "[Drevan] Shortcut action stopping voice target: action_id={} target_id={} window={} source_window={} "
        "activation_mode={}",
        action_id, target->id, target->window, target->source_window, mode);
    const bool commit_to_target = action.activation_mode == VoiceShortcutActivationMode::ShortPress;
    VoiceShortcutTarget stop_target = *target;
    auto stopping = voice_flow::stop_voice_input_async(handle, surface, std::move(stop_target), commit_to_target,
                                                       receipt);
    (void)co_await std::move(stopping);  // the stop task runs on; nothing waits for it
    co_return;
  }

  if (const auto* system = std::get_if<SystemVoiceActionTarget>(&*kind);
      system && system->scenario != SystemVoiceActionScenario::TextAssistant) {
    std::string template_id(template_of(system->scenario));
    kStopCancelLog.info(
        "[Drevan] Shortcut action stopping system voice action: action_id={} scenario={} template_id={} "
        "activation_mode={}",
        action_id, debug_name(system->scenario), template_id, mode);
    auto checking = stop_is_ours(handle, action_id, mode, receipt);
    if (!co_await std::move(checking)) co_return;
    auto stopping = polish_flow::stop_polish_input_async(surface, handle, std::move(template_id));
    co_await std::move(stopping);
    co_return;
  }

  if (std::holds_alternative<SystemVoiceActionTarget>(*kind) || std::holds_alternative<AskAnythingTarget>(*kind)) {
    kStopCancelLog.info("[Drevan] Shortcut action stopping Smart Assistant: action_id={} activation_mode={}", action_id, mode);
    auto checking = stop_is_ours(handle, action_id, mode, receipt);
    if (!co_await std::move(checking)) co_return;
    auto stopping = ask_flows::ask_anything_flows(handle).stop_ask_anything_async(surface, handle);
    co_await std::move(stopping);
    co_return;
  }

  // activate, keyflow, send_key, screenshot
  release(receipt);
}

boost::asio::awaitable<void> cancel_shortcut_action_async(AppHandle app, ShortcutAction action,
                                                          std::optional<VoiceSurfaceRevision> surface,
                                                          std::optional<DeliveryOperationReceipt> receipt) {
  const AppHandle handle = app;
  const std::string action_id = action.id;
  const std::string_view mode = activation_mode_text(action.activation_mode);

  if (shortcut_action_is_preparing(action_id)) {
    kStopCancelLog.info("[Drevan] Shortcut workflow preparation cancelled: action_id={}", action_id);
    release(receipt);
    co_return;
  }

  const auto kind = action.delivery_target();
  if (!kind) {
    release(receipt);
    co_return;
  }

  if (const auto* voice = std::get_if<VoiceInputTarget>(&*kind)) {
    if (voice->template_id) {
      kStopCancelLog.info("[Drevan] Shortcut action cancelling polish template: action_id={} activation_mode={}", action_id,
                mode);
      auto cancelling = cancel_active_voice_turn(handle, surface, receipt, std::nullopt, std::string(kFloaterWindow),
                                                 true);
      co_await std::move(cancelling);
      co_return;
    }
    auto target = take_active_voice_shortcut_target_for_surface(handle, surface, receipt);
    if (!target) co_return;
    (void)clear_active_voice_shortcut_activation_mode_for_surface(handle, surface, receipt);
    kStopCancelLog.info(
        "[Drevan] Shortcut action cancelling voice target on second press: action_id={} target_id={} window={} "
        "source_window={} activation_mode={}",
        action_id, target->id, target->window, target->source_window, mode);
    std::string window = target->source_window;
    auto cancelling = cancel_active_voice_turn(handle, surface, receipt, std::move(target), std::move(window), true);
    co_await std::move(cancelling);
    co_return;
  }

  if (const auto* system = std::get_if<SystemVoiceActionTarget>(&*kind);
      system && system->scenario != SystemVoiceActionScenario::TextAssistant) {
    kStopCancelLog.info("[Drevan] Shortcut action cancelling system voice action: action_id={} scenario={} activation_mode={}",
              action_id, debug_name(system->scenario), mode);
    auto cancelling = cancel_active_voice_turn(handle, surface, receipt, std::nullopt, std::string(kFloaterWindow),
                                               true);
    co_await std::move(cancelling);
    co_return;
  }

  if (std::holds_alternative<SystemVoiceActionTarget>(*kind) || std::holds_alternative<AskAnythingTarget>(*kind)) {
    auto cancelling = ask_flows::ask_anything_flows(handle).cancel_ask_anything_async(surface, handle);
    co_await std::move(cancelling);
    co_return;
  }

  // activate, keyflow, send_key, screenshot
  release(receipt);
}

}  // namespace app_lib::shortcut::stop_cancel
