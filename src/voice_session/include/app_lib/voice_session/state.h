// The voice session manager's shared records: the one voice input manager slot with its
// active session, the voice engine status, and the error every voice operation returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/delivery/runtime.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "base/runtime/watch.h"
#include "kivo_voice_pipeline/types.h"

namespace app_lib::voice_input {

using delivery::DeliveryOperationReceipt;
using polish_context::PreparedPolishContext;
using voice_surface::VoiceSurfaceRevision;
using PipelineCommandSender = base::rt::Sender<kivo_voice_pipeline::PipelineCommand>;

// Where the audio of a session comes from; display names "Local" and "Remote".
enum class AudioSource : std::uint8_t { Local, Remote };
[[nodiscard]] std::string_view display_name(AudioSource source) noexcept;

// The abort handle of a spawned task. Dropping it leaves the task running; `abort`
// stops it. Move-only.
class TaskAbortHandle {
 public:
  explicit TaskAbortHandle(base::rt::JoinHandle<void> handle) : handle_(std::move(handle)) {}
  void abort() const noexcept { handle_.abort(); }
  [[nodiscard]] bool is_finished() const noexcept { return handle_.is_finished(); }

 private:
  base::rt::JoinHandle<void> handle_;
};

// The record of the running voice turn. Move-only; dropping it drops its command sender
// (the pipeline's queue closes with its last sender) and its timer handle (the timer runs on).
struct ActiveVoiceSession {
  DeliveryOperationReceipt receipt{};
  std::optional<VoiceSurfaceRevision> surface_generation{};
  std::string session_id{};
  std::string source_window{};
  std::optional<std::string> client_id{};
  std::optional<std::string> latest_partial{};
  std::optional<std::string> provider_segment_final{};
  std::optional<std::string> asr_turn_final{};
  std::optional<std::string> final_text{};
  std::optional<std::string> error{};
  std::optional<std::string> confirmation_text{};
  std::optional<PreparedPolishContext> polish_context{};
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<PipelineCommandSender> command_sender{};
  std::optional<TaskAbortHandle> auto_commit_task{};
  AudioSource audio_source = AudioSource::Local;
  bool auto_complete = false;
  bool commit_requested = false;
  bool commit_to_target = false;
  // A client interrupted the turn: its pipeline was told to cancel it, so a stop commits
  // nothing (it ends the session and answers "Not recording") and a further interrupt
  // sends nothing.
  bool interrupted = false;

  ActiveVoiceSession() = default;
  ActiveVoiceSession(ActiveVoiceSession&&) noexcept = default;
  ActiveVoiceSession& operator=(ActiveVoiceSession&&) noexcept = default;
  ActiveVoiceSession(const ActiveVoiceSession&) = delete;
  ActiveVoiceSession& operator=(const ActiveVoiceSession&) = delete;
};

// The last session a pipeline failure ended: taken out of the manager together with the
// recording of its error, so a stop waiting on it answers that error rather than
// "cancelled". `settled` turns true once the failure's own handling (the kept text, the
// gate and lease, the notifications) is done.
struct FailedVoiceTurn {
  std::string session_id{};
  std::string error{};
  bool settled = false;
};

// At most one voice session in the whole application.
struct VoiceInputManager {
  // Installed and ended through the slot's `install_active` and `take_active`, which tell
  // the slot's listener.
  std::optional<ActiveVoiceSession> active{};
  std::optional<FailedVoiceTurn> failed_turn{};

  // Gives the active session `sender` when it has `session_id` (byte for byte); otherwise
  // drops the sender and answers false. A previous sender of the session is dropped.
  bool attach_pipeline_command(std::string_view session_id, PipelineCommandSender sender);
  // The active session when it has `session_id`, else null.
  [[nodiscard]] ActiveVoiceSession* matching(std::string_view session_id);
  // The failure record of `session_id`, else null.
  [[nodiscard]] FailedVoiceTurn* failed(std::string_view session_id);
};

// Managed state: the manager slot, absent until the engine initialisation creates an
// empty manager. The async mutex serves waiters in arrival order; hold it only for
// short reads and moves, never across another wait.
struct VoiceInputManagerSlot {
  base::rt::AsyncMutex mutex;
  std::optional<VoiceInputManager> manager;
  // Told true when a session becomes the active one and false when the active one ends,
  // whoever ended it; called with `mutex` held, so it must not wait. Set before the first
  // session and left alone after.
  std::function<void(bool active)> on_active_changed{};

  // Makes `session` the active one. The caller holds `mutex`; the manager exists and has
  // no active session.
  void install_active(ActiveVoiceSession session);
  // Ends the active session and hands it over. The caller holds `mutex`; the manager
  // exists and has an active session.
  ActiveVoiceSession take_active();

  // Tells whoever waits on the slot that what they wait for may have come: a session
  // installed or taken out (both tell it themselves), a final text or an error recorded,
  // a turn interrupted, a failure's handling settled, a pipeline's pump ended. Called
  // after the change, with or without `mutex` held; never waits.
  void notify_changed() const {
    changes_.send_modify([](std::uint64_t& count) { ++count; });
  }
  // A receiver that has seen every change told so far: take it before looking at the
  // slot, and its changed() wakes for anything told after the look.
  [[nodiscard]] base::rt::WatchReceiver<std::uint64_t> watch_changes() const { return changes_.subscribe(); }

 private:
  base::rt::WatchSender<std::uint64_t> changes_ = base::rt::watch<std::uint64_t>(0).first;
};

struct VoiceEngineStatus {
  enum class Kind : std::uint8_t { Unknown, Loading, Ready, Error };
  Kind kind = Kind::Unknown;
  std::string message{};  // Error only

  [[nodiscard]] static VoiceEngineStatus unknown() { return {}; }
  [[nodiscard]] static VoiceEngineStatus loading() { return {Kind::Loading, {}}; }
  [[nodiscard]] static VoiceEngineStatus ready() { return {Kind::Ready, {}}; }
  [[nodiscard]] static VoiceEngineStatus error(std::string message) { return {Kind::Error, std::move(message)}; }

  // "unknown", "loading", "ready", "error".
  [[nodiscard]] std::string_view wire_name() const noexcept;
  // Why the engine cannot start a session; none when ready.
  [[nodiscard]] std::optional<std::string> not_ready_message() const;
  friend bool operator==(const VoiceEngineStatus&, const VoiceEngineStatus&) = default;
};

// Managed state: the engine status behind its async mutex.
struct VoiceEngineStatusState {
  base::rt::AsyncMutex mutex;
  VoiceEngineStatus status;
};

// Nothing, or "Voice surface generation does not match the active session" when an
// expected generation is given and the session's differs (or is missing).
[[nodiscard]] base::Status validate_expected_surface_revision(std::optional<VoiceSurfaceRevision> session_generation,
                                                              std::optional<VoiceSurfaceRevision> expected);

class VoiceInputOperationError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Superseded, Message };
  [[nodiscard]] static VoiceInputOperationError cancelled() { return VoiceInputOperationError(Kind::Cancelled, {}); }
  [[nodiscard]] static VoiceInputOperationError superseded() { return VoiceInputOperationError(Kind::Superseded, {}); }
  // A plain text converts into Message.
  VoiceInputOperationError(std::string message)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Message), message_(std::move(message)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "Voice input operation cancelled", "Voice input operation superseded", or the text.
  [[nodiscard]] std::string into_message() const;
  [[nodiscard]] std::string display() const { return into_message(); }
  friend bool operator==(const VoiceInputOperationError&, const VoiceInputOperationError&) = default;

 private:
  VoiceInputOperationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The managed slot and status of `app`; a missing registration stops the program.
[[nodiscard]] VoiceInputManagerSlot& manager_slot(const AppHandle& app);
[[nodiscard]] VoiceEngineStatusState& engine_status_state(const AppHandle& app);

}  // namespace app_lib::voice_input
