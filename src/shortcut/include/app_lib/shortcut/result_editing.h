// Editing a pending floater result by voice: a hold of the same shortcut records a spoken
// instruction on a fresh floater surface, its release stops the recording and asks the
// Smart Assistant to revise the pending text, which is replaced only while the pending
// result is still the same one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib::shortcut::result_editing {

using delivery::DeliveryOperationReceipt;
using voice_surface::VoiceSurfaceRevision;

// The notices a finished revision turn may carry, and the refusal of an answer that
// staged tools changing the user's data.
inline constexpr std::string_view kPendingResultChangedNotice = "待确认结果已发生变化，未应用本次修订。";
inline constexpr std::string_view kPendingResultUnchangedNotice = "未更新待确认结果。";
inline constexpr std::string_view kMutationToolsRefused =
    "Smart Assistant result revision cannot stage mutation tools.";

// The hold of a ready, editable result's shortcut: admits the edit (the pending result
// moves to a new floater surface bound to the action's process) and starts recording the
// instruction. Every way out that does not record shows the pending result again or puts
// the process back into its editable result-ready phase. Runs as a task; never holds a
// lock across a wait.
[[nodiscard]] boost::asio::awaitable<void> start_ready_result_editing_async(DeliveryOperationReceipt receipt,
                                                                            AppHandle app, std::string action_id);

// The release: stops the instruction's recording on `expected_surface` (the active
// session's surface when none) and revises the pending result with what was said.
[[nodiscard]] boost::asio::awaitable<void> stop_ready_result_editing_async(
    std::optional<VoiceSurfaceRevision> expected_surface, AppHandle app);

// Enter or Escape while the instruction records on `surface` (the surface the process
// holds): Enter ends the recording as the release does, Escape drops what was said and
// shows the pending result again, which keeps its gate either way. False, doing nothing,
// when no instruction records on `surface`: the key is the ready result's.
[[nodiscard]] boost::asio::awaitable<bool> end_ready_result_editing_by_key(
    std::optional<VoiceSurfaceRevision> surface, AppHandle app, bool apply);

// Revises the pending result (only while it awaits confirmation) with `instruction`
// through the Smart Assistant. The pending result is tested again at the moment of the
// change, so a confirm or cancel that lands while the assistant answers wins. An error is
// the assistant's, the mutation-tool refusal or a failed turn finish; the caller logs it
// and shows the pending result again.
[[nodiscard]] boost::asio::awaitable<base::Status> revise_pending_floater_result_with_voice_instruction(
    AppHandle app, std::string instruction);

namespace testing {
// Runs `observer` (tests only; empty to remove) at each step of the edit's admission, with
// the step's name: "reserved" (the new surface is reserved), "rebound" (the pending result
// moved onto it) and "bound" (the process holds it; the reservation is not committed yet).
void set_admission_observer(std::function<void(std::string_view step)> observer);
}  // namespace testing

}  // namespace app_lib::shortcut::result_editing
