// The keyboard microphone's vocabulary, the managed keyboard state, the preferred input
// as the settings store answers it, the PCM input with its statistics, the session
// release and open_once.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/keyboard_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/app_settings.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input::keyboard_audio {
namespace {

constexpr base::log::Target kKeyboardAudioLog{"app_lib::voice_input::keyboard_audio"};
constexpr base::log::Target kSessionLog{"app_lib::voice_input::keyboard_audio::session"};

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return (std::numeric_limits<std::uint64_t>::max() - a < b) ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

PreferredAudioInput from_settings(app_settings::PreferredAudioInput input) {
  if (auto* system = std::get_if<app_settings::SystemAudioInput>(&input)) {
    return preferred_input::System{std::move(system->device_id), std::move(system->label)};
  }
  if (auto* keyboard = std::get_if<app_settings::KeyboardAudioInput>(&input)) {
    return preferred_input::Keyboard{std::move(keyboard->device_id), std::move(keyboard->display_name),
                                     std::move(keyboard->peripheral_uuid), std::move(keyboard->service_uuid)};
  }
  return preferred_input::Automatic{};
}

}  // namespace

bool uuids_differ(const KeyboardAudioIdentity& a, const KeyboardAudioIdentity& b) {
  return !iequal(a.peripheral_uuid, b.peripheral_uuid) || !iequal(a.service_uuid, b.service_uuid);
}

std::string preferred_input_log_form(const PreferredAudioInput& input) {
  if (std::holds_alternative<preferred_input::Automatic>(input)) return "Automatic";
  if (const auto* s = std::get_if<preferred_input::System>(&input)) {
    return fmt::format("System {{ device_id: {}, label: {} }}", s->device_id, s->label);
  }
  const auto& k = std::get<preferred_input::Keyboard>(input);
  return fmt::format("Keyboard {{ device_id: {}, display_name: {}, peripheral_uuid: {}, service_uuid: {} }}",
                     k.device_id, k.display_name, k.peripheral_uuid, k.service_uuid);
}

std::optional<KeyboardAudioIdentity> keyboard_identity(const PreferredAudioInput& input) {
  const auto* k = std::get_if<preferred_input::Keyboard>(&input);
  if (k == nullptr) return std::nullopt;
  return KeyboardAudioIdentity{k->device_id, k->peripheral_uuid, k->service_uuid};
}

PreferredAudioInput get_preferred_audio_input(const AppHandle& app) {
  return from_settings(app_settings::get_preferred_audio_input(app));
}

bool keyboard_audio_routing_initialized(const AppHandle& app) {
  return app_settings::keyboard_audio_routing_initialized(app);
}

KeyboardAudioSubscriptionState& subscription_state(const AppHandle& app) {
  return app.state<KeyboardAudioSubscriptionState>();
}
KeyboardDeviceManagement& keyboard_devices(const AppHandle& app) { return *subscription_state(app).devices; }

boost::asio::awaitable<base::rt::AsyncMutexGuard> lock_repair(AppHandle app) {
  std::shared_ptr<base::rt::AsyncMutex> mutex = subscription_state(app).repair_lock;
  co_return co_await mutex->lock();
}

// ---- statistics ----

double level_dbfs(double x) {
  if (!(x > 0.0)) return -120.0;
  return std::max(-120.0, 20.0 * std::log10(x));
}

KeyboardPcmDiagnostics::FrameFigures KeyboardPcmDiagnostics::observe(std::span<const float> samples) {
  double sum = 0.0;
  float largest = 0.0F;
  std::uint64_t nonzero = 0;
  for (float s : samples) {
    const float v = std::isfinite(s) ? s : 0.0F;
    sum += static_cast<double>(v) * static_cast<double>(v);
    largest = std::max(largest, std::fabs(v));
    if (v != 0.0F) ++nonzero;
  }
  const std::uint64_t n = samples.size();
  const double rms = n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
  frames_total = add_sat(frames_total, 1);
  samples_total = add_sat(samples_total, n);
  window_samples = add_sat(window_samples, n);
  window_nonzero_samples = add_sat(window_nonzero_samples, nonzero);
  window_sum_squares += sum;
  window_peak = std::max(window_peak, largest);
  peak = std::max(peak, largest);
  const bool signal = rms >= kSignalThreshold;
  if (signal) signal_detected = true;
  return FrameFigures{rms, largest, signal};
}

std::optional<KeyboardPcmDiagnostics::WindowFigures> KeyboardPcmDiagnostics::roll_window(
    base::rt::Clock::TimePoint now) {
  if (now - window_started_at < std::chrono::seconds(1)) return std::nullopt;
  WindowFigures figures;
  figures.samples = window_samples;
  figures.nonzero_samples = window_nonzero_samples;
  figures.rms = window_samples == 0 ? 0.0 : std::sqrt(window_sum_squares / static_cast<double>(window_samples));
  figures.peak = window_peak;
  if (figures.rms >= kSignalThreshold) {
    signal_windows_total = add_sat(signal_windows_total, 1);
    signal_detected = true;
  }
  window_started_at = now;
  window_peak = 0.0F;
  window_samples = 0;
  window_nonzero_samples = 0;
  window_sum_squares = 0.0;
  return figures;
}

// ---- PCM input ----

KeyboardPcmInput::KeyboardPcmInput(base::rt::Clock& clock, KeyboardAudioIdentity identity,
                                   std::shared_ptr<KeyboardPcmSessionState> state)
    : clock_(&clock), identity_(std::move(identity)), state_(std::move(state)) {
  diagnostics_.started_at = clock_->now();
  diagnostics_.window_started_at = diagnostics_.started_at;
}

kivo_voice_pipeline::PipelineResult<std::optional<kivo_voice_pipeline::AudioFrame>> KeyboardPcmInput::next_frame() {
  using kivo_voice_pipeline::PipelineError;
  std::expected<std::optional<std::vector<float>>, Qv71640Error> captured;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->poisoned) return std::unexpected(PipelineError::message("keyboard PCM session lock poisoned"));
    if (!state_->input) return std::optional<kivo_voice_pipeline::AudioFrame>{};
    try {
      captured = state_->input->next_frame();
    } catch (...) {
      state_->poisoned = true;
      return std::unexpected(PipelineError::message("keyboard PCM session lock poisoned"));
    }
    if (!captured && captured.error().recovery() != Qv71640RecoveryAction::None && !state_->source_invalidated) {
      state_->source_invalidated = true;
      kSessionLog.warn(
          "[VoiceInput] QV71640 active input invalidated its prepared source; repair will start after flow-terminal "
          "microphone release device_id={} peripheral_uuid={} failure_kind={} recovery_action={}",
          identity_.device_id, identity_.peripheral_uuid, failure_kind_name(captured.error().kind()),
          recovery_action_name(captured.error().recovery()));
    }
  }
  if (!captured) return std::unexpected(PipelineError::message(captured.error().display()));
  if (!*captured) return std::optional<kivo_voice_pipeline::AudioFrame>{};
  if ((*captured)->empty()) {  // the capture's end
    drained_ = true;
    return std::optional<kivo_voice_pipeline::AudioFrame>{};
  }

  kivo_voice_pipeline::AudioFrame frame{"keyboard", std::move(**captured), 16000, 1};
  const auto figures = diagnostics_.observe(frame.samples);
  if (diagnostics_.frames_total == 1) {
    kSessionLog.info(
        "[VoiceInput] QV71640 PCM received device_id={} peripheral_uuid={} input_received=true samples={} "
        "rms_dbfs={:.1f} peak_dbfs={:.1f} signal_detected={}",
        identity_.device_id, identity_.peripheral_uuid, frame.samples.size(), level_dbfs(figures.rms),
        level_dbfs(figures.peak), figures.signal);
  }
  const auto now = clock_->now();
  const std::uint64_t window_samples = diagnostics_.window_samples;
  if (auto window = diagnostics_.roll_window(now)) {
    const double wall = std::chrono::duration<double>(now - diagnostics_.started_at).count();
    kSessionLog.debug(
        "[VoiceInput] QV71640 PCM input stats device_id={} peripheral_uuid={} input_received=true stream_active=true "
        "frames_total={} window_samples={} window_nonzero_samples={} rms={:.4f} rms_dbfs={:.1f} peak={:.4f} "
        "peak_dbfs={:.1f} signal_detected={} signal_threshold_dbfs=-60.0 signal_windows_total={} "
        "audio_duration={:.3f}s total_audio_duration={:.3f}s wall_elapsed={:.3f}s",
        identity_.device_id, identity_.peripheral_uuid, diagnostics_.frames_total, window->samples,
        window->nonzero_samples, window->rms, level_dbfs(window->rms), window->peak, level_dbfs(window->peak),
        diagnostics_.signal_detected, diagnostics_.signal_windows_total,
        static_cast<double>(window_samples) / KeyboardPcmDiagnostics::kSamplesPerSecond,
        static_cast<double>(diagnostics_.samples_total) / KeyboardPcmDiagnostics::kSamplesPerSecond, wall);
  }
  return std::optional<kivo_voice_pipeline::AudioFrame>(std::move(frame));
}

kivo_voice_pipeline::audio_io::AudioInput::CaptureEnd KeyboardPcmInput::capture_end() {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned || !state_->input) return {};
  return state_->input->capture_end();
}

KeyboardPcmInput::~KeyboardPcmInput() {
  kSessionLog.info(
      "[VoiceInput] QV71640 PCM closed device_id={} stream_received={} frames={} signal_detected={} peak_dbfs={:.1f} "
      "audio_duration={:.3f}s",
      identity_.device_id, diagnostics_.frames_total != 0, diagnostics_.frames_total, diagnostics_.signal_detected,
      level_dbfs(diagnostics_.peak),
      static_cast<double>(diagnostics_.samples_total) / KeyboardPcmDiagnostics::kSamplesPerSecond);
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned) {
    kSessionLog.warn("[VoiceInput] QV71640 capture release could not lock session device_id={} peripheral_uuid={}",
                     identity_.device_id, identity_.peripheral_uuid);
    return;
  }
  if (state_->input) state_->input->finish_capture();
}

// ---- session ----

KeyboardMicrophoneSession::KeyboardMicrophoneSession(AppHandle app, KeyboardAudioIdentity identity,
                                                     std::shared_ptr<KeyboardPcmSessionState> state)
    : app_(std::move(app)), identity_(std::move(identity)), state_(std::move(state)) {}

namespace {
void release_session(const AppHandle& app, const KeyboardAudioIdentity& identity,
                     const std::shared_ptr<KeyboardPcmSessionState>& state) {
  std::unique_ptr<Qv71640PcmInput> taken;
  std::string trigger;
  {
    std::lock_guard lock(state->mutex);
    if (state->poisoned) {
      kSessionLog.warn("[VoiceInput] QV71640 flow-terminal release could not lock session device_id={} peripheral_uuid={}",
                       identity.device_id, identity.peripheral_uuid);
      trigger = "poisoned_session_release";
    } else {
      taken = std::move(state->input);
      trigger = state->source_invalidated ? "active_stream_error" : "flow_terminal_release";
    }
  }
  taken.reset();
  reconnect::schedule_source_health_repair(app, identity, std::move(trigger));
}
}  // namespace

KeyboardMicrophoneSession::~KeyboardMicrophoneSession() {
  if (!state_) return;
  kSessionLog.debug("[VoiceInput] QV71640 flow-terminal microphone release scheduled device_id={} peripheral_uuid={}",
                    identity_.device_id, identity_.peripheral_uuid);
  (void)app_.runtime().spawn_blocking_handle(
      [app = app_, identity = identity_, state = state_] { release_session(app, identity, state); });
}

OpenedKeyboardMicrophone wrap_opened_input(const AppHandle& app, KeyboardAudioIdentity identity,
                                           std::unique_ptr<Qv71640PcmInput> capture) {
  auto state = std::make_shared<KeyboardPcmSessionState>();
  state->input = std::move(capture);
  auto input = std::make_unique<KeyboardPcmInput>(voice_clock(app), identity, state);
  auto session = std::make_unique<KeyboardMicrophoneSession>(app, std::move(identity), std::move(state));
  return OpenedKeyboardMicrophone{std::move(session), std::move(input)};
}

boost::asio::awaitable<std::expected<OpenedKeyboardMicrophone, KeyboardAudioInputError>> open_once(
    KeyboardAudioIdentity identity, AppHandle app, StartCancelFlag cancel) {
  kKeyboardAudioLog.debug("[VoiceInput] QV71640 microphone open stage=requested device_id={} peripheral_uuid={} service_uuid={}",
             identity.device_id, identity.peripheral_uuid, identity.service_uuid);
  base::rt::Clock& clock = voice_clock(app);
  const auto started = clock.now();
  std::shared_ptr<KeyboardDeviceManagement> devices = subscription_state(app).devices;
  StartedCapture started_capture = co_await devices->start_prepared_input(identity, cancel);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  if (!started_capture) {
    const KeyboardAudioInputError error = started_capture.error();
    if (error.kind() == KeyboardAudioInputError::Kind::Cancelled) {
      kKeyboardAudioLog.debug("[VoiceInput] QV71640 microphone open cancelled device_id={} peripheral_uuid={} elapsed_ms={}",
                 identity.device_id, identity.peripheral_uuid, elapsed_ms);
      reconnect::schedule_source_health_repair(app, identity, "cancelled_startup_cleanup");
    } else {
      kKeyboardAudioLog.warn(
          "[VoiceInput] QV71640 microphone open failed device_id={} peripheral_uuid={} open_succeeded=false "
          "microphone_ready=false elapsed_ms={} error={}",
          identity.device_id, identity.peripheral_uuid, elapsed_ms, error.display());
    }
    co_return std::unexpected(error);
  }
  kKeyboardAudioLog.info(
      "[VoiceInput] QV71640 microphone ready device_id={} peripheral_uuid={} open_succeeded=true "
      "microphone_ready=true first_valid_fff1=true elapsed_ms={}",
      identity.device_id, identity.peripheral_uuid, elapsed_ms);
  co_return wrap_opened_input(app, std::move(identity), std::move(*started_capture));
}

}  // namespace app_lib::voice_input::keyboard_audio
