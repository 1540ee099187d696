// The voice session manager as the shortcut flows reach it: the session's interface for
// them, kept in managed state so the flows can run against a recording stand-in (the
// module manages the product's implementation when none is given), and handed down to the
// session's own steps.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/session_services.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::shortcut::flows {

using delivery::DeliveryOperationReceipt;
using voice_input::CancelledVoiceInput;
using voice_input::ShortcutVoiceStartAdmission;
using voice_input::StoppedVoiceInput;
using voice_input::StopResult;
using voice_input::VoiceInputOperationError;
using voice_input::VoiceStartRequest;
using voice_input::VoiceStartResult;
using voice_surface::VoiceSurfaceRevision;
// The session's interface and its product implementation, under the flows' names.
using voice_input::ActiveSessionView;
using voice_input::PolishCommitResult;
using voice_input::voice_session_manager_services;
using voice_input::VoiceSessionServices;

// The managed implementation of `app` (a missing one is a programming error).
[[nodiscard]] VoiceSessionServices& voice_session_services(const AppHandle& app);

}  // namespace app_lib::shortcut::flows

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::shortcut {
namespace ask_flows {
class AskAnythingFlows;
}  // namespace ask_flows
// The module: manages `services` (the session manager's implementation when empty) and
// `ask` (the ask-anything flow and screenshot quick ask when empty).
void register_shortcut_flows_module(AppOptions& options, std::shared_ptr<flows::VoiceSessionServices> services = {},
                                    std::shared_ptr<ask_flows::AskAnythingFlows> ask = {});
}  // namespace app_lib::shortcut
