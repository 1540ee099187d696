// The user's actions on the pending floater result (confirm, copy, cancel, dismiss the
// floater's lifecycle) and their four IPC commands.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "base/error.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::delivery {

// True when the text was delivered. Holds no lock across the delivery.
[[nodiscard]] boost::asio::awaitable<bool> confirm_pending_floater_result(
    std::optional<VoiceSurfaceRevision> expected_surface, AppHandle app);
// True when the text was written to the clipboard; the result stays.
[[nodiscard]] bool copy_pending_floater_result(const AppHandle& app,
                                               std::optional<VoiceSurfaceRevision> expected_surface);
// True when something was cancelled; errors come from the layer or gate release.
[[nodiscard]] base::Result<bool> cancel_pending_floater_result(const AppHandle& app,
                                                               std::optional<VoiceSurfaceRevision> expected_surface);
// True when `surface` was current and was dismissed.
[[nodiscard]] base::Result<bool> dismiss_voice_floater_lifecycle(const AppHandle& app, VoiceSurfaceRevision surface,
                                                                 CompanionSurfaceDismissReason reason);

// Missing: "Voice Floater dismissal requires expectedSurfaceGeneration"; else from_wire.
[[nodiscard]] base::Result<VoiceSurfaceRevision> parse_required_voice_floater_surface_generation(
    const std::optional<std::string>& value);

// confirm_pending_floater_result, copy_pending_floater_result,
// cancel_pending_floater_result {expectedSurfaceGeneration?} and
// dismiss_voice_floater_lifecycle {expectedSurfaceGeneration, reason?}.
void register_delivery_commands(ipc::CommandTable& table);

}  // namespace app_lib::delivery
