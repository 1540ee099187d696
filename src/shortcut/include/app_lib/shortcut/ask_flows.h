// What the shortcut flows ask of the Smart Assistant: the ask-anything turn's start, stop
// and cancel, the screenshot quick ask's start, and the assistant's answer with the
// finishing of its turn (used to revise a pending result by voice). One small interface
// in managed state, so the flows that call it can run against a recording stand-in; the
// product's implementation is the ask-anything flow over the local assistant's Smart
// Assistant turn and the screenshot quick ask session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/local_agent/smart_assistant.h"
#include "app_lib/local_agent/types.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib::shortcut::ask_flows {

using delivery::DeliveryOperationReceipt;
using local_agent::SmartAssistantAppContext;
using local_agent::SmartAssistantResultPresentation;
using local_agent::smart_assistant::PendingSmartAssistantTurn;
using voice_surface::VoiceSurfaceRevision;

// Implementations are thread-safe and hold no lock of the shortcut flows.
class AskAnythingFlows {
 public:
  virtual ~AskAnythingFlows() = default;
  // Starts the ask-anything turn of a shortcut action. Once started, the turn owns every
  // later release of `receipt`. An error means nothing was started or released; the
  // caller shows it as a workflow error. (The product's turn shows its own failures and
  // always answers success.)
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> start_ask_anything_async(
      AppHandle app, std::string action_id, DeliveryOperationReceipt receipt,
      VoiceShortcutActivationMode activation_mode, ShortcutStartTrigger start_trigger) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision> surface,
                                                                             AppHandle app) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> cancel_ask_anything_async(
      std::optional<VoiceSurfaceRevision> surface, AppHandle app) = 0;
  // The screenshot quick ask of a shortcut action; on success its session goes on by
  // itself and owns `receipt`. An error means nothing was started or released.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> begin_screenshot(AppHandle app, std::string action_id,
                                                                              DeliveryOperationReceipt receipt) = 0;
  // One assistant turn on `question` about `selected_text`; `result_revision` is true when
  // a shown result is being revised by voice.
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<SmartAssistantAppContext> app_context, AppHandle app, std::string question,
      std::optional<std::string> selected_text, VoiceSurfaceRevision revision, bool result_revision) = 0;
  // Finishes (stores and announces) an answered turn with `text`; consumes the turn.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> finalize_ask_anything_turn(
      PendingSmartAssistantTurn turn, SmartAssistantResultPresentation presentation, AppHandle app,
      std::string text) = 0;
};

// The product's implementation: the ask-anything flow (app_lib/shortcut/ask_anything.h)
// and the screenshot quick ask session (app_lib/screenshot_quick_ask/session.h).
[[nodiscard]] std::shared_ptr<AskAnythingFlows> make_ask_anything_flows();

// The managed implementation of `app` (a missing one is a programming error).
[[nodiscard]] AskAnythingFlows& ask_anything_flows(const AppHandle& app);

}  // namespace app_lib::shortcut::ask_flows
