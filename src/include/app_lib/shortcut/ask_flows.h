// What the shortcut flows ask of the Smart Assistant: the ask-anything turn's start, stop
// and cancel, the screenshot quick ask's start, and the assistant's answer with the
// finishing of its turn (used to revise a pending result by voice). One small interface
// in managed state; this application has no Smart Assistant yet, so the product's
// implementation refuses every start and answer and stops or cancels nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut/actions.h"
#include "app_lib/shortcut/runtime.h"
#include "app_lib/voice_surface/profile_context.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib::shortcut::ask_flows {

using delivery::DeliveryOperationReceipt;
using voice_surface::FocusedAppProfileContext;
using voice_surface::VoiceSurfaceRevision;

// The refusal of the product's implementation.
inline constexpr std::string_view kSmartAssistantUnavailable = "Smart Assistant is not available";

// The source application as the assistant's prompt wants it.
struct SmartAssistantAppContext {
  std::optional<std::string> platform_identity{};
  std::optional<std::string> display_name{};
  std::optional<std::uint32_t> process_id{};
  std::optional<std::string> executable_path{};

  [[nodiscard]] static SmartAssistantAppContext from(const FocusedAppProfileContext& app);
  friend bool operator==(const SmartAssistantAppContext&, const SmartAssistantAppContext&) = default;
};

// An answered, not yet finished assistant turn. The staged flags say whether the turn
// staged a flash note or a personalization update (tools that change the user's data).
struct PendingSmartAssistantTurn {
  std::string answer;
  std::string session_id;
  std::string turn_id;
  bool staged_flash_note = false;
  bool staged_personalization = false;
};

// How a finished turn's stored message presents its result.
enum class SmartAssistantResultPresentation : std::uint8_t { Preview, VoiceInbox, SelectionReplacement, Invalid, Error };

// Implementations are thread-safe and hold no lock of the shortcut flows.
class AskAnythingFlows {
 public:
  virtual ~AskAnythingFlows() = default;
  // Starts the ask-anything turn of a shortcut action. Once started, the turn owns every
  // later release of `receipt`. An error means nothing was started or released; the
  // caller shows it as a workflow error.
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

// The product's implementation until the application has a Smart Assistant: starts,
// screenshot and answers fail with kSmartAssistantUnavailable, stop and cancel do nothing.
[[nodiscard]] std::shared_ptr<AskAnythingFlows> make_unavailable_ask_anything_flows();

// The managed implementation of `app` (a missing one is a programming error).
[[nodiscard]] AskAnythingFlows& ask_anything_flows(const AppHandle& app);

}  // namespace app_lib::shortcut::ask_flows
