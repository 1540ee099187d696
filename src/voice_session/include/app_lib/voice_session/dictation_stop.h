// The stop of a plain dictation: a spawned task that commits the session, then types the
// text, hands the turn over or drops it; and the end of a session a failed stop left behind.
// The flow that started the dictation hands in the session services and its floater and
// surface events; nothing here reaches back up for them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/voice_session/session_services.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input {

// What a dictation's stop knows of the shortcut target it runs for: its id and source
// window for the log lines and the session, and whether its text is typed.
struct DictationStopTarget {
  std::string id;
  std::string source_window;
  bool should_type = false;
};

// A start or stop overtaken by a newer press or a cancel (not a failure to show).
[[nodiscard]] bool overtaken(const VoiceInputOperationError& error);

// Stops the dictation on `surface`: with no active session the caller's receipt is
// released at once; otherwise the stop task is spawned and not awaited. Gives the task's
// handle for observers (none when nothing was spawned); dropping it leaves the task running.
// `services` is the app's managed one and outlives the task.
[[nodiscard]] boost::asio::awaitable<std::optional<base::rt::JoinHandle<void>>> stop_dictation(
    AppHandle app, VoiceSessionServices& services, std::shared_ptr<delivery::TurnCallbacks> calls,
    std::optional<voice_surface::VoiceSurfaceRevision> surface, DictationStopTarget target, bool commit_to_target,
    std::optional<delivery::DeliveryOperationReceipt> receipt);

// After a stop or commit that failed with a message (its commit could not be sent): the
// session the flow started on `surface` would stay registered and hold the shortcut, so
// it is cancelled here, and the text it had recognised, if any, is staged on the floater
// as a result kept for copying.
[[nodiscard]] boost::asio::awaitable<void> end_session_left_by_failed_stop(AppHandle app,
                                                                           VoiceSessionServices& services,
                                                                           std::string source_window,
                                                                           voice_surface::VoiceSurfaceRevision surface);

// The cancel of the session a failed stop left on `surface`: nothing when that session is
// no longer the active one, else what the cancel answered (its recognised text, or why it
// failed). The caller decides what becomes of the text.
[[nodiscard]] boost::asio::awaitable<std::optional<base::Result<CancelledVoiceInput>>>
cancel_session_left_by_failed_stop(AppHandle app, VoiceSessionServices& services, std::string source_window,
                                   voice_surface::VoiceSurfaceRevision surface);

}  // namespace app_lib::voice_input
