// The keyboard's own microphone as a voice session's audio source: what the app needs of
// the keyboard driver and device management (prepared subscription, capture handle, repair
// lock, routing), the PCM input the external audio host polls, the session that releases
// the microphone, and opening it within a fixed budget with recovery and proactive repair.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "base/error.h"
#include "base/runtime/clock.h"
#include "base/runtime/mutex.h"
#include "kivo_voice_pipeline/audio_io.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/qv71640/audio/input.h"

namespace murmex_keyboard::qv71640::audio {
class Qv71640SubscriptionRegistry;
}  // namespace murmex_keyboard::qv71640::audio

namespace app_lib::app_settings {
struct AudioInputRoutingState;
}  // namespace app_lib::app_settings

namespace app_lib::voice_input::keyboard_audio {

// The keyboard microphone's session-facing types live in the keyboard driver library.
using murmex_keyboard::qv71640::audio::KeyboardAudioIdentity;
using murmex_keyboard::qv71640::audio::matches_media_source;
using murmex_keyboard::qv71640::audio::StartCancelFlag;

// Either UUID differs (ignoring ASCII case).
[[nodiscard]] bool uuids_differ(const KeyboardAudioIdentity& a, const KeyboardAudioIdentity& b);

// The keyboard-audio errors of the keyboard driver library, under the names this module uses.
using murmex_keyboard::qv71640::audio::failure_kind_name;
using murmex_keyboard::qv71640::audio::failure_kind_text;
using murmex_keyboard::qv71640::audio::Qv71640Error;
using murmex_keyboard::qv71640::audio::Qv71640FailureKind;
using murmex_keyboard::qv71640::audio::Qv71640RecoveryAction;
using murmex_keyboard::qv71640::audio::recovery_action_name;

using murmex_keyboard::qv71640::audio::KeyboardAudioInputError;
using murmex_keyboard::qv71640::audio::Qv71640PcmInput;

// The user's preferred microphone as audio routing reads it.
namespace preferred_input {
struct Automatic {};
struct System {
  std::string device_id;
  std::string label;
};
struct Keyboard {
  std::string device_id;
  std::string display_name;
  std::string peripheral_uuid;
  std::string service_uuid;
};
}  // namespace preferred_input
using PreferredAudioInput = std::variant<preferred_input::Automatic, preferred_input::System, preferred_input::Keyboard>;
[[nodiscard]] std::string preferred_input_log_form(const PreferredAudioInput& input);
// The identity of a keyboard preference, nothing for the other variants.
[[nodiscard]] std::optional<KeyboardAudioIdentity> keyboard_identity(const PreferredAudioInput& input);
// The effective preferred input of the settings store (the stored choice bent by the
// routing state), in the form routing reads. Never fails.
[[nodiscard]] PreferredAudioInput get_preferred_audio_input(const AppHandle& app);
// Whether keyboard audio routing has been initialised since start (the settings store's
// routing state). Never fails.
[[nodiscard]] bool keyboard_audio_routing_initialized(const AppHandle& app);

using StartedCapture = std::expected<std::unique_ptr<Qv71640PcmInput>, KeyboardAudioInputError>;

// Keyboard device management as the keyboard microphone path uses it; the preferred
// input and the routing flag it commits live in the settings store (above).
// Thread-safe; every operation may be called from any task.
class KeyboardDeviceManagement {
 public:
  virtual ~KeyboardDeviceManagement() = default;
  // Starts capture on the prepared subscription of `identity`: the capture handle, not
  // ready, the recorded preparation failure, cancelled, or failed.
  [[nodiscard]] virtual boost::asio::awaitable<StartedCapture> start_prepared_input(KeyboardAudioIdentity identity,
                                                                                    StartCancelFlag cancel) = 0;
  // The prepared subscription targets `identity` and is healthy.
  [[nodiscard]] virtual boost::asio::awaitable<bool> keyboard_audio_subscription_ready(
      KeyboardAudioIdentity identity) = 0;
  // Tears down an unhealthy prepared subscription of `identity`: true when one was
  // released, false when there was none, or the teardown's error.
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<bool>> release_unhealthy_input(
      KeyboardAudioIdentity identity) = 0;
  // Reruns discovery after a prepared-source invalidation.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> resynchronize_keyboard_audio_routing_for_voice() = 0;
  // Runs discovery, which commits the routing state of the settings store; the caller
  // runs it when routing was never initialised.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> initialize_keyboard_audio_routing_for_voice() = 0;
};

// Managed state: the device side of the keyboard microphone, its prepared subscription
// and the two locks of its repairs. Lock order: the repair lock (whoever holds it is the
// only one repairing or preparing the prepared source), then the discovery lock (held by
// a discovery run until its routing has finished), then the registry's own slot lock.
struct KeyboardAudioSubscriptionState {
  std::shared_ptr<KeyboardDeviceManagement> devices;
  std::shared_ptr<base::rt::AsyncMutex> repair_lock = std::make_shared<base::rt::AsyncMutex>();
  // The prepared subscription; null where `devices` stands for a scripted keyboard side.
  std::shared_ptr<murmex_keyboard::qv71640::audio::Qv71640SubscriptionRegistry> registry;
  std::shared_ptr<base::rt::AsyncMutex> discovery_lock = std::make_shared<base::rt::AsyncMutex>();
};

// The managed state, which keyboard device management (app_lib::murmex_devices) manages
// when its module starts, before the voice session's; a missing one stops the program.
[[nodiscard]] KeyboardAudioSubscriptionState& subscription_state(const AppHandle& app);
[[nodiscard]] KeyboardDeviceManagement& keyboard_devices(const AppHandle& app);
// The owned guard of the repair lock; releasing it ends the repair.
[[nodiscard]] boost::asio::awaitable<base::rt::AsyncMutexGuard> lock_repair(AppHandle app);

// ---- PCM input and session ----

// Signal statistics of one keyboard input. Non-finite samples count as 0; counters
// saturate. Not thread-safe (owned by the input).
struct KeyboardPcmDiagnostics {
  static constexpr double kSignalThreshold = 0.001;
  static constexpr double kSamplesPerSecond = 16000.0;

  base::rt::Clock::TimePoint started_at{};
  base::rt::Clock::TimePoint window_started_at{};
  std::uint64_t frames_total = 0;
  std::uint64_t samples_total = 0;
  std::uint64_t window_samples = 0;
  std::uint64_t window_nonzero_samples = 0;
  double window_sum_squares = 0.0;
  std::uint64_t signal_windows_total = 0;
  float window_peak = 0.0F;
  float peak = 0.0F;
  bool signal_detected = false;

  struct FrameFigures {
    double rms = 0.0;
    float peak = 0.0F;
    bool signal = false;
  };
  struct WindowFigures {
    std::uint64_t samples = 0;
    std::uint64_t nonzero_samples = 0;
    double rms = 0.0;
    float peak = 0.0F;
  };
  // Adds one frame; returns its own figures.
  FrameFigures observe(std::span<const float> samples);
  // When a whole second has passed since the window started: closes the window (counting
  // a signal window when its RMS reaches the threshold), starts a new one at `now` and
  // returns the closed window's figures.
  std::optional<WindowFigures> roll_window(base::rt::Clock::TimePoint now);
};

// 20·log10(x) for x > 0, never below -120, and -120 for 0.
[[nodiscard]] double level_dbfs(double x);

// Shared by a session and its PCM input.
struct KeyboardPcmSessionState {
  std::mutex mutex;
  std::unique_ptr<Qv71640PcmInput> input;
  bool source_invalidated = false;
  bool poisoned = false;  // a holder failed while holding the lock
};

// The AudioInput the external host polls: 16 kHz mono frames labelled "keyboard", passed
// on exactly as captured. next_frame runs on the host's worker; dropping it finishes the
// capture (the session releases it).
class KeyboardPcmInput final : public kivo_voice_pipeline::audio_io::AudioInput {
 public:
  KeyboardPcmInput(base::rt::Clock& clock, KeyboardAudioIdentity identity,
                   std::shared_ptr<KeyboardPcmSessionState> state);
  ~KeyboardPcmInput() override;
  KeyboardPcmInput(const KeyboardPcmInput&) = delete;
  KeyboardPcmInput& operator=(const KeyboardPcmInput&) = delete;

  [[nodiscard]] kivo_voice_pipeline::PipelineResult<std::optional<kivo_voice_pipeline::AudioFrame>> next_frame()
      override;
  // The capture's end at the key's release: the keyboard tells by its packets' place
  // on its recording line what it recorded before the instant (see StreamFlags::end_at).
  [[nodiscard]] CaptureEnd capture_end() override;
  [[nodiscard]] bool drained() const override { return drained_; }
  [[nodiscard]] const KeyboardPcmDiagnostics& diagnostics() const noexcept { return diagnostics_; }

 private:
  base::rt::Clock* clock_;
  KeyboardAudioIdentity identity_;
  std::shared_ptr<KeyboardPcmSessionState> state_;
  KeyboardPcmDiagnostics diagnostics_;
  bool drained_ = false;  // the capture's end came
};

// One opened keyboard microphone. Dropping it never blocks: a job on the blocking pool
// takes the capture out, releases it and then schedules a proactive source repair.
// Movable; a moved-from session does nothing on drop.
class KeyboardMicrophoneSession {
 public:
  KeyboardMicrophoneSession(AppHandle app, KeyboardAudioIdentity identity,
                            std::shared_ptr<KeyboardPcmSessionState> state);
  ~KeyboardMicrophoneSession();
  KeyboardMicrophoneSession(KeyboardMicrophoneSession&&) noexcept = default;
  KeyboardMicrophoneSession& operator=(KeyboardMicrophoneSession&&) = delete;
  KeyboardMicrophoneSession(const KeyboardMicrophoneSession&) = delete;
  KeyboardMicrophoneSession& operator=(const KeyboardMicrophoneSession&) = delete;

  [[nodiscard]] const KeyboardAudioIdentity& identity() const noexcept { return identity_; }

 private:
  AppHandle app_;
  KeyboardAudioIdentity identity_;
  std::shared_ptr<KeyboardPcmSessionState> state_;
};

struct OpenedKeyboardMicrophone {
  std::unique_ptr<KeyboardMicrophoneSession> session;
  std::unique_ptr<KeyboardPcmInput> input;
};

[[nodiscard]] OpenedKeyboardMicrophone wrap_opened_input(const AppHandle& app, KeyboardAudioIdentity identity,
                                                         std::unique_ptr<Qv71640PcmInput> capture);
// One attempt on the prepared subscription; a cancelled start schedules a repair with
// trigger "cancelled_startup_cleanup".
[[nodiscard]] boost::asio::awaitable<std::expected<OpenedKeyboardMicrophone, KeyboardAudioInputError>> open_once(
    KeyboardAudioIdentity identity, AppHandle app, StartCancelFlag cancel);

// ---- opening with recovery ----

struct RecoveryTimings {
  static constexpr auto kOpenBudget = std::chrono::seconds(12);
  static constexpr auto kPreparedWait = std::chrono::milliseconds(500);
  static constexpr auto kPreparedPollStep = std::chrono::milliseconds(50);
  static constexpr auto kDiscoverySpacing = std::chrono::milliseconds(500);
  static constexpr auto kDiscoveryWaitStep = std::chrono::milliseconds(20);
  static constexpr auto kMinBudgetForRetry = std::chrono::seconds(2);
  static constexpr std::uint32_t kMaxAttemptsForRetry = 2;
  static constexpr auto kRepairBudget = std::chrono::seconds(9);
};

inline constexpr std::string_view kActivationCancelled = "keyboard microphone activation cancelled";

// Opens the selected keyboard microphone within 12 s, repairing the prepared source when
// the first attempt fails; never another microphone. Timed on the voice session clock.
[[nodiscard]] boost::asio::awaitable<base::Result<OpenedKeyboardMicrophone>> open(AppHandle app,
                                                                                  KeyboardAudioIdentity identity,
                                                                                  StartCancelFlag cancel);
[[nodiscard]] boost::asio::awaitable<base::Result<OpenedKeyboardMicrophone>> recover_and_retry(
    base::rt::Clock::TimePoint deadline, AppHandle app, KeyboardAudioIdentity identity,
    KeyboardAudioInputError error, StartCancelFlag cancel, std::uint32_t attempts_used, bool media_unavailable);

namespace reconnect {
[[nodiscard]] boost::asio::awaitable<base::Result<std::optional<KeyboardAudioIdentity>>> await_prepared_source(
    AppHandle app, KeyboardAudioIdentity identity, StartCancelFlag cancel);
[[nodiscard]] boost::asio::awaitable<base::Result<KeyboardAudioIdentity>> await_revalidated_identity(
    base::rt::Clock::TimePoint deadline, AppHandle app, KeyboardAudioIdentity identity, StartCancelFlag cancel);
[[nodiscard]] boost::asio::awaitable<std::optional<KeyboardAudioIdentity>> ready_prepared_identity(
    AppHandle app, KeyboardAudioIdentity identity);
[[nodiscard]] base::Result<KeyboardAudioIdentity> recovered_identity(const KeyboardAudioIdentity& previous,
                                                                     std::optional<KeyboardAudioIdentity> candidate);
// Spawns a detached repair on the application's runtime and returns at once.
void schedule_source_health_repair(const AppHandle& app, KeyboardAudioIdentity identity, std::string trigger);
// The repair task itself (what the schedule spawns): silent when already ready.
[[nodiscard]] boost::asio::awaitable<void> source_health_repair(AppHandle app, KeyboardAudioIdentity identity,
                                                                std::string trigger);
}  // namespace reconnect

}  // namespace app_lib::voice_input::keyboard_audio
