// A voice session's audio host of either kind and the event pumps that connect a session
// to it: the session's commands go to the host, the host's events to the session manager.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/pipeline_events.h"
#include "base/error.h"
#include "base/runtime/mpsc.h"
#include "kivo_voice_pipeline/hosts/external.h"
#include "kivo_voice_pipeline/hosts/local_audio.h"
#include "kivo_voice_pipeline/runner.h"

namespace app_lib::voice_input::pipeline_host {

using kivo_voice_pipeline::PipelineCommand;
using kivo_voice_pipeline::PipelineError;
using kivo_voice_pipeline::PipelineEvent;
using kivo_voice_pipeline::PipelineHandle;
using kivo_voice_pipeline::PipelineResult;
using kivo_voice_pipeline::local_audio::LocalAudioPipelineEvent;

// Where the pumps deliver a session's events: the session manager's event handling and
// its level emission. Thread-safe; called from the pump task, one event at a time.
class PipelineEventSink {
 public:
  virtual ~PipelineEventSink() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void> handle_pipeline_event(PipelineEventContext context,
                                                                           PipelineEvent event) = 0;
  virtual void emit_voice_level(const AppHandle& app, VoiceSurfaceRevision generation,
                                const std::optional<std::string>& client_id, const std::string& source_window,
                                float level) = 0;
};
// The session manager's own handling.
[[nodiscard]] std::shared_ptr<PipelineEventSink> session_manager_event_sink();
// Managed state: the sink the pumps use; absent means the session manager's own.
struct PipelineEventSinkState {
  std::shared_ptr<PipelineEventSink> sink;
};

// The session's audio host. Owned by its pump once the pump runs. Dropping it drops the
// host handle (Cancel(2) and Shutdown queued when there is room; the external host's
// worker stops) and then, for the keyboard, the microphone session (released).
class ActiveAudioPipelineHost {
 public:
  struct System {
    kivo_voice_pipeline::local_audio::LocalAudioPipelineHostHandle handle;
  };
  struct External {
    // Declared first so it is destroyed last: the microphone is released after the host.
    std::unique_ptr<keyboard_audio::KeyboardMicrophoneSession> session;
    kivo_voice_pipeline::local_audio::ExternalAudioPipelineHostHandle handle;
  };

  explicit ActiveAudioPipelineHost(System system) : host_(std::move(system)) {}
  explicit ActiveAudioPipelineHost(External external) : host_(std::move(external)) {}
  ActiveAudioPipelineHost(ActiveAudioPipelineHost&&) noexcept = default;
  ActiveAudioPipelineHost& operator=(ActiveAudioPipelineHost&&) noexcept = default;
  ~ActiveAudioPipelineHost();

  // Waits for room in the host's command queue; CommandChannelClosed once it ended.
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(PipelineCommand command) const;
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> shutdown() const;
  // The host's events; nothing once every host task is gone.
  [[nodiscard]] base::rt::Receiver<LocalAudioPipelineEvent>& events();

  [[nodiscard]] bool is_system() const noexcept { return std::holds_alternative<System>(host_); }
  [[nodiscard]] bool is_external() const noexcept { return std::holds_alternative<External>(host_); }

 private:
  std::variant<System, External> host_;
};

// The system-microphone host with the session settings: label "local", 16000 Hz in,
// 24000 Hz out, microphone and level on, playback, open mic, barge-in, noise suppression,
// AGC and headless off, 512-sample chunks. Error "start local audio pipeline host: <cause>".
[[nodiscard]] base::Result<ActiveAudioPipelineHost> create_system_audio_host(
    const AppHandle& app, PipelineHandle pipeline, std::optional<std::string> input_device,
    std::optional<std::filesystem::path> input_wav_path);
// The same over the capture held from the session's key-down (see pre_roll.h).
[[nodiscard]] base::Result<ActiveAudioPipelineHost> create_system_audio_host(
    const AppHandle& app, PipelineHandle pipeline, kivo_voice_pipeline::local_audio::HeldCapture held,
    std::optional<std::filesystem::path> input_wav_path);
// The settings create_system_audio_host uses (platform from AudioPlatformState when managed).
[[nodiscard]] kivo_voice_pipeline::local_audio::LocalAudioPipelineHostConfig system_host_config(
    const AppHandle& app, std::optional<std::string> input_device, std::optional<std::filesystem::path> input_wav_path);

// Managed state for tests and other machines: the device layer the system host's engine
// is built on; absent means this machine's.
struct AudioPlatformState {
  kivo_audio::engine::AudioPlatform platform;
};

// What a pump hands to the session manager with each event.
struct SessionPumpContext {
  AppHandle app;
  std::string session_id;
  std::optional<std::string> client_id;
  std::string source_window;
  std::string mode;
  bool keyword_activation = false;
  bool remote_audio = false;
  VoiceSurfaceRevision surface_generation{};
  std::optional<PreparedPolishContext> polish{};
  // The cloud account's token the recognition connects with, when it does.
  std::optional<std::string> account_token{};
};

// The host pump task itself (what spawn_local_audio_event_loop spawns): ends on a forwarded
// Shutdown, a failed forward, a host Error, the end of the host's events, or the session's
// command queue closing (after sending Shutdown). Ends by dropping the command receiver,
// then the host, then the context.
[[nodiscard]] boost::asio::awaitable<void> run_local_audio_event_loop(
    SessionPumpContext context, ActiveAudioPipelineHost host, base::rt::Receiver<PipelineCommand> commands);
// Spawns the host pump detached on the application's runtime.
void spawn_local_audio_event_loop(SessionPumpContext context, ActiveAudioPipelineHost host,
                                  base::rt::Receiver<PipelineCommand> commands);

// The pump of a session whose audio does not come from a local host: it talks to the
// pipeline directly; a failed forward is reported and the loop goes on.
[[nodiscard]] boost::asio::awaitable<void> run_dictation_pipeline_host(SessionPumpContext context,
                                                                       PipelineHandle pipeline,
                                                                       base::rt::Receiver<PipelineCommand> commands);
void spawn_dictation_pipeline_host(SessionPumpContext context, PipelineHandle pipeline,
                                   base::rt::Receiver<PipelineCommand> commands);

}  // namespace app_lib::voice_input::pipeline_host
