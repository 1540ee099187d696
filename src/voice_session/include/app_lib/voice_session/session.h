// Voice session admission and start: the shortcut flows' admission check against the one
// voice session slot, and the start that installs a session, spawns its pipeline with its
// audio path and hands it its command sender.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/voice_session/state.h"

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::voice_input {

// The admission's answer, numbered in this order.
enum class ShortcutVoiceStartAdmission : std::uint8_t {
  NoActiveSession = 0,         // the slot is free (or there is no manager yet): go on
  ClearedTerminalSession = 1,  // a finished local session of the same key press was removed: go on
  SameOperationActive = 2,     // the same key press still owns a live session: stop quietly
  VoiceAlreadyRecording = 3,   // another key press or client owns the session: stop
};
// "no_active_session", "cleared_terminal_session", "same_operation_active", "voice_already_recording".
[[nodiscard]] std::string_view debug_name(ShortcutVoiceStartAdmission admission) noexcept;

// Present when the session polishes its recognised text.
struct PolishRequest {
  std::string template_id;
  std::optional<std::string> target_language{};
  bool include_selected_text = false;
};

// Everything a start is given besides the application handle and the manager slot.
struct VoiceStartRequest {
  // A generation the caller already reserved and bound; absent: the start reserves one.
  std::optional<VoiceSurfaceRevision> existing_surface_generation{};
  // Shortcut starts carry their key press's gate token; client starts carry nothing.
  DeliveryOperationReceipt receipt{};
  // The local-API client owning the session; absent for shortcut (local) starts.
  std::optional<std::string> client_id{};
  std::optional<PolishRequest> polish{};
  std::string mode = "voice";      // "voice" or "polish" for shortcut starts; a client's own mode
  std::string activation = "ptt";  // keyword-activated exactly when "kws"
  std::string source_window{};
  std::optional<std::string> asr_model{};
  AudioSource audio_source = AudioSource::Local;
  bool auto_complete = false;
  std::optional<std::string> confirmation_text{};  // kept only with auto_complete
  bool commit_to_target = false;
  // Whether the connection that sent the start is still there (a page's, for a start it
  // sent through its window's client); empty when nothing but the client id tells.
  std::function<bool()> owner_connected{};
};

using VoiceStartResult = std::expected<std::string, VoiceInputOperationError>;

// Managed state (optional): a pause a start takes once its session is installed, its
// pipeline and audio path run and its latency trace began, right before it attaches the
// pipeline's command sender. Lets a test place a stop or cancel exactly in that window.
// Absent (the product), the start only looks it up and goes on.
struct VoiceStartPauseBeforeAttach {
  std::function<boost::asio::awaitable<void>(std::string session_id)> pause;
};

// The gate rule: the receipt's gate token and the current shortcut gate token are both
// absent, or both present and equal.
[[nodiscard]] bool belongs_to_current_key_press(const DeliveryOperationReceipt& receipt);

// True exactly for the three bytes "kws".
[[nodiscard]] bool is_keyword_activation(std::string_view activation) noexcept;

// True when the session's command sender exists and its queue is closed (its pump ended).
// Such a session is never joined by a start.
[[nodiscard]] bool command_queue_closed(const ActiveVoiceSession& session);

// The session error is set or its command queue is closed; a session without a sender
// and without an error is not finished.
[[nodiscard]] bool session_finished(const ActiveVoiceSession& session);

// Asked by the shortcut flows before they prepare a start. Takes the manager lock once;
// on ClearedTerminalSession the old session's delivery target lease was taken and
// released and its pipeline sent Shutdown.
[[nodiscard]] boost::asio::awaitable<ShortcutVoiceStartAdmission> admit_shortcut_voice_start(
    DeliveryOperationReceipt receipt, AppHandle app, std::string source_window);

// Starts one voice session and gives its id (or the id of the running session of the same
// client and source window, which the start joins). Errors: Cancelled when the start no
// longer belongs to the current key press or was cancelled while starting, Superseded
// when its surface generation was replaced, else a message. The manager lock is taken up
// to four times and never held across another wait.
[[nodiscard]] boost::asio::awaitable<VoiceStartResult> start_voice_input_internal(AppHandle app,
                                                                                   VoiceInputManagerSlot& manager,
                                                                                   VoiceStartRequest request);

// The named commands of session start (none today; kept for the module's wiring).
void register_voice_session_start_commands(ipc::CommandTable& table);

}  // namespace app_lib::voice_input
