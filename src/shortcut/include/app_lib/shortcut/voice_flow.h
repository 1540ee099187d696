// The plain dictation turn of a shortcut action: its start (admission, engine readiness,
// the locked delivery target, the bound floater surface, the session start), the floater
// and surface events it hands down to the session's stop, the stop of a released key, the
// terminal error of a target that cannot start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/runtime/runtime.h"

namespace app_lib::shortcut::voice_flow {

using delivery::DeliveryOperationReceipt;
using targets::VoiceShortcutTarget;
using voice_surface::VoiceSurfaceRevision;

// "long_press" / "short_press" and "ConfiguredGesture" / "DoubleTap", as the flows log them.
[[nodiscard]] std::string_view activation_mode_text(VoiceShortcutActivationMode mode) noexcept;
[[nodiscard]] std::string_view start_trigger_text(ShortcutStartTrigger trigger) noexcept;

// A start still wants its recording unless it is a long press started by its own gesture
// whose keys are up now. Short-press actions and double-tap starts always pass.
[[nodiscard]] bool start_is_held(VoiceShortcutActivationMode mode, ShortcutStartTrigger trigger);

// The action still owns the shortcut process under the receipt's gate token.
[[nodiscard]] bool gate_is_current(std::string_view action_id, const DeliveryOperationReceipt& receipt);

// The floater of `surface`, through the companion window.
void show_floater(const AppHandle& app, VoiceSurfaceRevision surface);
void hide_floater(const AppHandle& app, VoiceSurfaceRevision surface);

// The floater and surface events of a dictation for `target`, as its start hands them down.
[[nodiscard]] std::shared_ptr<delivery::TurnCallbacks> dictation_callbacks(const AppHandle& app,
                                                                          VoiceShortcutTarget target);

// Runs one plain dictation start to the point where the session records (or releases what
// it took on the way out). Every await is followed by a fresh ownership check; a start
// that lost its gate ends without releasing anything. The floater and the surface events,
// here and in a stop the start carries out, go through `calls`.
[[nodiscard]] boost::asio::awaitable<void> start_voice_input_async(AppHandle app, std::string action_id,
                                                                   VoiceShortcutTarget target,
                                                                   std::shared_ptr<delivery::TurnCallbacks> calls,
                                                                   DeliveryOperationReceipt receipt,
                                                                   VoiceShortcutActivationMode activation_mode,
                                                                   ShortcutStartTrigger start_trigger,
                                                                   bool allow_frontmost);

// Stops the dictation on `surface` with this target's floater and events: with no active
// session the caller's receipt is released at once; otherwise the session's stop task is
// spawned and not awaited. Gives the task's handle for observers (none when nothing was
// spawned); dropping it leaves the task running.
boost::asio::awaitable<std::optional<base::rt::JoinHandle<void>>> stop_voice_input_async(
    AppHandle app, std::optional<VoiceSurfaceRevision> surface, VoiceShortcutTarget target, bool commit_to_target,
    std::optional<DeliveryOperationReceipt> receipt);

// Shows `message` as an error terminal on a new floater surface of the action owning the
// gate; when no terminal could be staged the turn gives its gate and lease back.
void commit_voice_target_terminal_error(const AppHandle& app, std::string_view action_id,
                                        const VoiceShortcutTarget& target, std::string message,
                                        delivery::DeliveryTurn turn);

}  // namespace app_lib::shortcut::voice_flow
