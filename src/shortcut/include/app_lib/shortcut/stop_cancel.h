// Stop and cancel of a running shortcut action, by its delivery target kind and process
// phase, the voice-turn cancel they share, and taking back the running dictation's voice
// shortcut target and activation mode under the ownership rule.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut/targets.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/voice_surface/voice_surface.h"

namespace app_lib::shortcut::stop_cancel {

using delivery::DeliveryOperationReceipt;
using voice_surface::VoiceSurfaceRevision;

// Stops `action` by its delivery target kind: the voice stop, the polish stop, the Smart
// Assistant stop, or (activate, keyflow, send_key, screenshot) a release of the receipt.
// A plain voice stop whose target is no longer owned, or that finds no voice session,
// ends silently. Never waits for a spawned stop task.
[[nodiscard]] boost::asio::awaitable<void> stop_shortcut_action_async(AppHandle app, ShortcutAction action,
                                                                      std::optional<VoiceSurfaceRevision> surface,
                                                                      std::optional<DeliveryOperationReceipt> receipt);

// Cancels `action`: while the action is still preparing, only the receipt is released
// (the start task ends at its next gate check); otherwise by delivery target kind.
[[nodiscard]] boost::asio::awaitable<void> cancel_shortcut_action_async(
    AppHandle app, ShortcutAction action, std::optional<VoiceSurfaceRevision> surface,
    std::optional<DeliveryOperationReceipt> receipt);

// Cancels the voice turn of the target's source window (`source_window` without a
// target), expecting `surface` when given. Nothing to cancel: logged at debug and the
// receipt released. Cancelled: the floater hidden (when asked and the target shows it),
// "voice-input-done" with an empty text and committedToTarget false while the surface is
// current, and the idle backlight restored.
[[nodiscard]] boost::asio::awaitable<void> cancel_active_voice_turn(
    AppHandle app, std::optional<VoiceSurfaceRevision> surface, std::optional<DeliveryOperationReceipt> receipt,
    std::optional<targets::VoiceShortcutTarget> target, std::string source_window, bool hide_floater);

// The ownership rule: with `surface`, it must be the current voice surface and the active
// shortcut process must have it bound (surface lock, then voice-process lock); without,
// the active process must hold the receipt's gate token. When it holds, the stored target
// is taken (a fresh selection when none was stored); otherwise none and nothing changes.
[[nodiscard]] std::optional<targets::VoiceShortcutTarget> take_active_voice_shortcut_target_for_surface(
    const AppHandle& app, std::optional<VoiceSurfaceRevision> surface, std::optional<DeliveryOperationReceipt> receipt);

// Under the same rule, empties the activation mode slot; true when the rule held.
bool clear_active_voice_shortcut_activation_mode_for_surface(const AppHandle& app,
                                                             std::optional<VoiceSurfaceRevision> surface,
                                                             std::optional<DeliveryOperationReceipt> receipt);

}  // namespace app_lib::shortcut::stop_cancel
