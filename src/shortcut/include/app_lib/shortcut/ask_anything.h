// The ask-anything turn of a shortcut action: the desktop context it captures at its start
// (selected text, source application) in the one context slot, the record of its running
// answer in the one processing slot, the start, stop and cancel of the turn, the answer
// task over the Smart Assistant, and the completion of an answered turn (plain answer,
// voice inbox note or memory profile update) with its floater events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut/ask_flows.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/voice_surface/profile_context.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/runtime/mutex.h"

namespace platform {
class DesktopFocus;
}  // namespace platform

namespace app_lib::shortcut::ask_anything {

using ask_flows::PendingSmartAssistantTurn;
using ask_flows::SmartAssistantAppContext;
using ask_flows::SmartAssistantResultPresentation;
using delivery::DeliveryOperationReceipt;
using floater_terminal::FloaterTerminalKind;
using voice_surface::FocusedAppProfileContext;
using voice_surface::VoiceSurfaceRevision;

inline constexpr std::size_t kMaxSelectedTextChars = 20'000;
inline constexpr std::string_view kSelectionTooLong =
    "Smart Assistant cannot use selected text longer than 20,000 characters.";
inline constexpr std::string_view kLoginRequiredMessage = "请先登录后再使用智能助手";
inline constexpr std::string_view kNotReadyMessage = "Smart Assistant is not ready yet.";
inline constexpr std::string_view kLlmStateMissing = "LLM state is not available";
inline constexpr std::string_view kSurfaceReceiptMissing = "Smart Assistant Voice surface receipt is missing.";
inline constexpr std::string_view kFlashNoteStagingGone = "Smart Assistant Flash Note staging disappeared.";
inline constexpr std::string_view kPersonalizationStagingGone = "Smart Assistant Personalization staging disappeared.";
inline constexpr std::string_view kPersonalizationApplied = "已更新个性化画像。";
// The source window of every ask-anything turn.
inline constexpr std::string_view kFloaterWindow = "floater";

// ---- the context slot ----

// One turn's desktop context. Surface and receipt are set by the start once its floater
// surface begins; the selection is kept exactly as captured (untrimmed).
struct AskAnythingContext {
  std::optional<VoiceSurfaceRevision> surface_revision{};
  DeliveryOperationReceipt receipt{};
  std::optional<std::string> selected_text{};
  std::optional<FocusedAppProfileContext> source_app{};
  friend bool operator==(const AskAnythingContext&, const AskAnythingContext&) = default;
};

// The process-wide context slot: read, replaced or emptied only while `mutex` is held.
// The start holds it from the capture until its voice session has started.
struct AskContextSlot {
  base::rt::AsyncMutex mutex;
  std::optional<AskAnythingContext> context;
};
[[nodiscard]] AskContextSlot& ask_context_slot();
// Waits for the slot's lock (never blocks a thread).
[[nodiscard]] boost::asio::awaitable<base::rt::AsyncMutexGuard> lock_ask_context();

// The selection and source application of the frontmost application, on the main
// thread: a selection that is not blank is kept untrimmed (more than 20,000 scalar values
// fail with kSelectionTooLong) with the application it came from; otherwise the
// frontmost application other than this program. Unreadable parts are left out (debug
// log); they never fail the capture.
[[nodiscard]] base::Result<AskAnythingContext> capture_current_desktop_context(platform::DesktopFocus& focus);
// The capture run on the application's main thread and awaited (inline when called
// there). Errors: "Smart Assistant context main-thread dispatch failed: <cause>",
// "Smart Assistant context capture failed: <cause>", or the capture's own.
[[nodiscard]] boost::asio::awaitable<base::Result<AskAnythingContext>> capture_ask_anything_context(AppHandle app);

// ---- the processing slot ----

// The running answer of one turn; `abort` stops its task (empty: nothing to stop).
struct AskAnythingProcessing {
  DeliveryOperationReceipt receipt{};
  std::function<void()> abort{};
  VoiceSurfaceRevision surface_revision{};
  bool committing = false;
};

struct NothingMatched {};
struct AnswerCommitting {
  VoiceSurfaceRevision surface_revision{};
};
using CancelProcessingResult = std::variant<NothingMatched, AnswerCommitting, AskAnythingProcessing>;

// Stores `record` when the slot is empty (true); otherwise drops its abort handle without
// calling it and leaves the slot alone.
[[nodiscard]] bool set_ask_processing(AskAnythingProcessing record);
// The record matching `expected` (any when none): a committing one stays and is reported;
// any other is taken out and handed back.
[[nodiscard]] CancelProcessingResult cancel_ask_processing(std::optional<VoiceSurfaceRevision> expected);
[[nodiscard]] bool ask_processing_is_current(VoiceSurfaceRevision revision);
// Marks the record of `revision` committing; false when there is none.
[[nodiscard]] bool mark_ask_processing_committing(VoiceSurfaceRevision revision);

// Held by the answer task: on release the record of its revision (if still there) goes.
class AskAnythingProcessingGuard {
 public:
  explicit AskAnythingProcessingGuard(VoiceSurfaceRevision revision) : revision_(revision) {}
  AskAnythingProcessingGuard(const AskAnythingProcessingGuard&) = delete;
  AskAnythingProcessingGuard& operator=(const AskAnythingProcessingGuard&) = delete;
  ~AskAnythingProcessingGuard();

 private:
  VoiceSurfaceRevision revision_;
};

// ---- the flow ----

// The start (always shows its own failures), stop and cancel of a turn. See the
// ask-anything flow's file comment for the order of their steps.
[[nodiscard]] boost::asio::awaitable<void> start_ask_anything_async(AppHandle app, std::string action_id,
                                                                    DeliveryOperationReceipt receipt,
                                                                    VoiceShortcutActivationMode activation_mode,
                                                                    ShortcutStartTrigger trigger);
[[nodiscard]] boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision> expected,
                                                                   AppHandle app);
[[nodiscard]] boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision> expected,
                                                                     AppHandle app);

// One Smart Assistant turn over a copy of the managed language-model settings
// (kLlmStateMissing without them).
[[nodiscard]] boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
    std::optional<SmartAssistantAppContext> app_context, AppHandle app, std::string question,
    std::optional<std::string> selected_text, VoiceSurfaceRevision revision, bool result_revision);
// Whether the active provider gives a chat configuration; its error text unchanged.
[[nodiscard]] base::Status validate_ask_llm_ready(const AppHandle& app);

// Shows `message` on surface `revision`: the floater, then "voice-input-error" and
// "ask-anything-error".
void show_ask_error(const AppHandle& app, VoiceSurfaceRevision revision, std::string_view message);
// Sends `event` while `revision` is the current surface (a "voice-input-done" restores the
// keyboard's idle backlight either way).
void emit_ask_surface_event(const AppHandle& app, VoiceSurfaceRevision revision, const ipc::DrevanEvent& event);
// Sends `event` only while `receipt` still owns surface `revision` (its gate token the
// current one), else logs its discarding.
void emit_ask_terminal_event(const AppHandle& app, VoiceSurfaceRevision revision, const DeliveryOperationReceipt& receipt,
                             const ipc::DrevanEvent& event);

// ---- the completion ----

// Commits an answered turn: the staged flash note, else the staged personalization, else
// the plain answer (trimmed); stores the assistant message and sends "ask-anything-done"
// (and for a note an uncommitted "voice-input-done") while the receipt owns the surface.
[[nodiscard]] boost::asio::awaitable<base::Status> finish_ask_anything_turn(AskAnythingContext context,
                                                                            PendingSmartAssistantTurn pending_turn,
                                                                            AppHandle app, std::string question);
// The local assistant's finishing of the turn with `text` and `presentation`, on the
// blocking pool; every failure is also published as the turn's failure.
[[nodiscard]] boost::asio::awaitable<base::Status> finalize_ask_anything_turn(
    PendingSmartAssistantTurn pending_turn, SmartAssistantResultPresentation presentation, AppHandle app,
    std::string text);

namespace testing {
// Empties both slots (tests only; nothing may hold the context lock).
void reset_ask_slots();
}  // namespace testing

}  // namespace app_lib::shortcut::ask_anything
