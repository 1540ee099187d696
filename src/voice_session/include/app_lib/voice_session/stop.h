// Ending a voice session: stop commits the turn, waits for its final text or error, removes the session and hands back the deliverable text with the delivery target
// lease; cancel removes the session at once and tells the pipeline to cancel and shut
// down; the shortcut polish flow's commit; and the page commands "stop_voice_input" and
// "cancel_voice_input".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/voice_session/state.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"

namespace app_lib::ipc {
class CommandTable;
struct CommandContext;
}  // namespace app_lib::ipc

namespace app_lib::voice_input {

// Why a caller stops; used only in the latency mark and log lines. Wire forms
// "ptt_release", "vad_silence", "cancel", "interrupt"; names "PttRelease" ...
enum class VoiceStopReason : std::uint8_t { PttRelease, VadSilence, Cancel, Interrupt };
[[nodiscard]] std::string_view debug_name(VoiceStopReason reason) noexcept;
constexpr auto json_enum(base::json::Tag<VoiceStopReason>) {
  using R = VoiceStopReason;
  using base::json::enumerator;
  return base::json::enumeration<R>("VoiceStopReason", enumerator(R::PttRelease, "ptt_release"),
                                    enumerator(R::VadSilence, "vad_silence"), enumerator(R::Cancel, "cancel"),
                                    enumerator(R::Interrupt, "interrupt"));
}

// The committed turn. Move-only (it may hold a pipeline command handle).
struct StoppedVoiceInput {
  // As the lease take answered it (its lease revision advanced when a lease was taken),
  // with the session's surface generation.
  DeliveryOperationReceipt receipt{};
  std::optional<VoiceSurfaceRevision> surface_revision{};
  std::string text{};      // the deliverable final text, sanitized
  std::string asr_text{};  // the recognition text before polish, sanitized
  std::optional<delivery::DeliveryProfileContext> delivery_profile{};
  std::optional<delivery::FocusedAppProfileContext> focused_app{};
  std::optional<delivery::DeliveryTargetLease> delivery_target_lease{};
  // Keeps the pipeline's command queue open until the caller drops the outcome.
  std::optional<PipelineCommandSender> pipeline_handle{};
};

struct CancelledVoiceInput {
  std::string text;  // the session's final text, else its segment final, else empty
  VoiceSurfaceRevision surface_revision{};
  std::string session_id{};  // the cancelled session's
};

using StopResult = std::expected<StoppedVoiceInput, VoiceInputOperationError>;

// The longest the stop waits before it looks at its session again; the slot's change
// reports wake it sooner. The manager lock is free during the wait.
inline constexpr std::chrono::milliseconds kStopPollPause{50};

// Managed state (optional): the stop wait settings; absent means the defaults.
struct VoiceStopOptions {
  // The clock of the poll pause; null means the voice session clock.
  std::shared_ptr<base::rt::Clock> clock{};
};

// Commits the selected session's turn, waits for its final text or error (woken by the
// slot's change reports, and looking again at least every 50 ms on the voice session
// clock), removes the session and answers the deliverable
// text. The wait has no time limit of its own: it ends on a recorded final text or error,
// the end of the session or the closing of the pipeline's command queue (a stalled polish
// stream ends through the chat client's stall error, which the pipeline records). `app`
// is used for latency marks, the clock and the options; without it the machine's clock
// applies. Errors: Cancelled when no session is active and an expected generation was
// given, or when the session vanished before removal; Superseded when the expected
// generation differs; otherwise a message ("Voice engine not initialized", "Not
// recording", "No active voice session for client", "No active voice session for
// source_window: <w>", "Failed to stop voice turn: channel closed", a recorded error or a
// diagnostic). A failed commit leaves the session registered, commit-requested and
// cancelled, with its gate and lease slot; a cancel removes it.
// Ends a session whose turn a client interrupted, taken from its slot: its lease and gate
// released, its pipeline shut down, its trace ended.
boost::asio::awaitable<void> end_interrupted_session(const std::optional<AppHandle>& app, ActiveVoiceSession session);

[[nodiscard]] boost::asio::awaitable<StopResult> stop_voice_input_core_with_metadata(
    VoiceInputManagerSlot& manager, std::optional<AppHandle> app, std::optional<std::string> client_id,
    std::string source_window, std::optional<VoiceSurfaceRevision> expected_surface_generation,
    VoiceStopReason reason);

// Removes the selected session at once, finishes its delivery operation and sends its
// pipeline Cancel(0) then Shutdown. Errors as the stop's selection (a missing session is
// always "Not recording"; an expected generation that differs gives "Voice surface
// generation does not match the active session") and "Voice input session is missing
// surface ownership" (the session is removed all the same).
[[nodiscard]] boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel_voice_input_core_with_metadata(
    VoiceInputManagerSlot& manager, std::optional<std::string> client_id, std::string source_window,
    std::optional<VoiceSurfaceRevision> expected_surface_generation);
// Ends the latency trace of a cancelled session with the finishing mark "voice_cancelled";
// every caller of the cancel that has the application calls it.
void finish_cancelled_trace(const AppHandle& app, const CancelledVoiceInput& cancelled);

// The shortcut polish flow's commit: under the manager lock checks the manager ("Voice
// engine not initialized"), the session (Cancelled), its window ("No active voice session
// for source_window: <w>") and its generation (Superseded). A session with a polish
// pipeline is marked commit-requested and sent Commit ("Failed to stop voice turn: <cause>")
// and its id is answered after the mark "commit_requested" {"reason": "PttRelease"}; any
// other session answers nothing and the caller stops the turn itself.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, VoiceInputOperationError>>
commit_auto_polish_input_internal(AppHandle app, VoiceInputManagerSlot& manager, std::string source_window,
                                  std::optional<VoiceSurfaceRevision> expected_surface_generation);

// How the page command delivers a stopped text (result delivery's voice session delivery
// with the text affixes). Managed state (optional) so another delivery can stand in.
using VoiceSessionTextDeliverer = std::function<boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>>(
    AppHandle app, DeliveryOperationReceipt receipt, VoiceSurfaceRevision surface, std::string text,
    std::string source_window, std::optional<delivery::DeliveryProfileContext> profile,
    std::optional<delivery::FocusedAppProfileContext> focused_app,
    std::optional<delivery::DeliveryTargetLease> lease)>;
struct VoiceSessionTextDelivery {
  VoiceSessionTextDeliverer deliver;
};

// The page commands' arguments.
struct StopVoiceInputArgs {
  std::optional<std::string> expected_surface_generation{};
  std::optional<bool> should_type{};  // default true
};
struct CancelVoiceInputArgs {
  std::optional<std::string> expected_surface_generation{};
};
constexpr auto json_record(base::json::Tag<StopVoiceInputArgs>) {
  using namespace base::json;
  using A = StopVoiceInputArgs;
  return record<A>("StopVoiceInputArgs",
                   field("expectedSurfaceGeneration", &A::expected_surface_generation),
                   field("shouldType", &A::should_type));
}
constexpr auto json_record(base::json::Tag<CancelVoiceInputArgs>) {
  using namespace base::json;
  using A = CancelVoiceInputArgs;
  return record<A>("CancelVoiceInputArgs",
                   field("expectedSurfaceGeneration", &A::expected_surface_generation));
}

// "stop_voice_input" for the window `source_window`: stops (reason PttRelease), sends
// "voice.processing", delivers the text when asked to and it is not blank (then "voice.done"
// from the delivery's completion step), else releases gate and lease and sends "voice.done"
// uncommitted; answers the text.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string>> stop_voice_input_page(AppHandle app,
                                                                                     std::string source_window,
                                                                                     StopVoiceInputArgs args);
// "cancel_voice_input": cancels and sends "voice.done" with empty text, uncommitted.
[[nodiscard]] boost::asio::awaitable<base::Status> cancel_voice_input_page(AppHandle app, std::string source_window,
                                                                           CancelVoiceInputArgs args);

// Registers "stop_voice_input" and "cancel_voice_input".
void register_voice_session_stop_commands(ipc::CommandTable& table);

}  // namespace app_lib::voice_input
