// The voice input manager slot, the engine status and the voice operation error.
#include "app_lib/voice_session/state.h"
#include "app_lib/app_handle.h"

#include <utility>

namespace app_lib::voice_input {

std::string_view display_name(AudioSource source) noexcept {
  return source == AudioSource::Remote ? "Remote" : "Local";
}

bool VoiceInputManager::attach_pipeline_command(std::string_view session_id, PipelineCommandSender sender) {
  ActiveVoiceSession* session = matching(session_id);
  if (session == nullptr) return false;  // `sender` is dropped on return
  session->command_sender.reset();
  session->command_sender.emplace(std::move(sender));
  return true;
}

ActiveVoiceSession* VoiceInputManager::matching(std::string_view session_id) {
  if (!active || active->session_id != session_id) return nullptr;
  return &*active;
}

FailedVoiceTurn* VoiceInputManager::failed(std::string_view session_id) {
  if (!failed_turn || failed_turn->session_id != session_id) return nullptr;
  return &*failed_turn;
}

void VoiceInputManagerSlot::install_active(ActiveVoiceSession session) {
  manager->failed_turn.reset();
  manager->active.emplace(std::move(session));
  if (on_active_changed) on_active_changed(true);
  notify_changed();
}

ActiveVoiceSession VoiceInputManagerSlot::take_active() {
  ActiveVoiceSession taken = std::move(*manager->active);
  manager->active.reset();
  if (on_active_changed) on_active_changed(false);
  notify_changed();
  return taken;
}

std::string_view VoiceEngineStatus::wire_name() const noexcept {
  switch (kind) {
    case Kind::Unknown:
      return "unknown";
    case Kind::Loading:
      return "loading";
    case Kind::Ready:
      return "ready";
    case Kind::Error:
      return "error";
  }
  return "unknown";
}

std::optional<std::string> VoiceEngineStatus::not_ready_message() const {
  switch (kind) {
    case Kind::Unknown:
      return std::string("ASR engine status is unknown. Engine is loading.");
    case Kind::Loading:
      return std::string("ASR engine is loading.");
    case Kind::Ready:
      return std::nullopt;
    case Kind::Error:
      return "ASR engine error: " + message;
  }
  return std::nullopt;
}

base::Status validate_expected_surface_revision(std::optional<VoiceSurfaceRevision> session_generation,
                                                std::optional<VoiceSurfaceRevision> expected) {
  if (!expected || session_generation == expected) return {};
  return std::unexpected(std::string("Voice surface generation does not match the active session"));
}

std::string VoiceInputOperationError::into_message() const {
  switch (kind_) {
    case Kind::Cancelled:
      return "Voice input operation cancelled";
    case Kind::Superseded:
      return "Voice input operation superseded";
    case Kind::Message:
      return message_;
  }
  return message_;
}

VoiceInputManagerSlot& manager_slot(const AppHandle& app) { return app.state<VoiceInputManagerSlot>(); }
VoiceEngineStatusState& engine_status_state(const AppHandle& app) { return app.state<VoiceEngineStatusState>(); }

}  // namespace app_lib::voice_input
