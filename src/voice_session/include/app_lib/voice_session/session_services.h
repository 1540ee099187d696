// What the shortcut voice and polish flows, and the dictation's stop below them, ask of the
// voice session manager: a look at the active session, start admission, engine readiness,
// start, stop, cancel, the polish commit and latency marks. One small interface the flows
// keep in managed state and hand down, so they can run against a recording stand-in; the
// product's implementation calls the session manager.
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
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::voice_input {

// The active voice session as a flow may see it: only whether there is one and which
// surface it holds.
struct ActiveSessionView {
  std::optional<voice_surface::VoiceSurfaceRevision> surface{};
  friend bool operator==(const ActiveSessionView&, const ActiveSessionView&) = default;
};

using PolishCommitResult = std::expected<std::optional<std::string>, VoiceInputOperationError>;

// The voice session manager as the shortcut flows use it. Implementations are thread-safe;
// each call holds the manager's lock only for its own short checks and never across
// another wait.
class VoiceSessionServices {
 public:
  virtual ~VoiceSessionServices() = default;
  // None when there is no manager or no active session.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<ActiveSessionView>> active_session(AppHandle app) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<ShortcutVoiceStartAdmission> admit(
      delivery::DeliveryOperationReceipt receipt, AppHandle app, std::string source_window) = 0;
  // Nothing when ready; else the engine's not-ready message.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle app) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<VoiceStartResult> start(AppHandle app, VoiceStartRequest request) = 0;
  // Commits the turn of `source_window` (reason: the key was released) and waits for it.
  [[nodiscard]] virtual boost::asio::awaitable<StopResult> stop(
      AppHandle app, std::string source_window, std::optional<voice_surface::VoiceSurfaceRevision> expected) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<CancelledVoiceInput>> cancel(
      AppHandle app, std::string source_window, std::optional<voice_surface::VoiceSurfaceRevision> expected) = 0;
  // The polish pipeline's commit: the session id when a pipeline took it, none when the
  // caller has to stop the turn itself.
  [[nodiscard]] virtual boost::asio::awaitable<PolishCommitResult> commit_auto_polish(
      AppHandle app, std::string source_window, std::optional<voice_surface::VoiceSurfaceRevision> expected) = 0;
  virtual void emit_mark(const AppHandle& app, std::string_view session_id, std::string_view stage,
                         std::optional<base::json::Value> detail) = 0;
};

// The product's implementation over the session manager's own operations.
[[nodiscard]] std::shared_ptr<VoiceSessionServices> voice_session_manager_services();

}  // namespace app_lib::voice_input
