// LocalAudioPipelineHost: feeds one running pipeline from the system microphone
// through the audio engine, decides from the passing commands and events when the
// microphone is captured, plays speech the pipeline emits, reports input levels and
// hands every pipeline event to its owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "kivo_audio/engine/manager.h"
#include "kivo_voice_pipeline/hosts/host_events.h"
#include "kivo_voice_pipeline/runner.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::local_audio {

// Host settings; the defaults are the plain host's (the session host turns playback off).
struct LocalAudioPipelineHostConfig {
  std::string label = "local";  // source of every microphone frame
  std::optional<std::string> input_device;   // none: the system default
  std::optional<std::string> output_device;  // none: the system default
  std::optional<std::filesystem::path> input_wav_path;
  std::size_t mic_chunk_samples = 512;  // above 0
  std::uint32_t input_sample_rate = 16000;
  std::uint32_t output_sample_rate = 24000;
  bool enable_mic = true;
  bool open_mic = false;
  bool barge_in = false;  // with open_mic, also capture while the pipeline is busy
  bool enable_playback = true;
  bool enable_level = true;
  bool noise_suppression = false;
  bool agc = false;
  bool headless = false;
  // The device layer the engine is built on; none: this machine's.
  std::optional<kivo_audio::engine::AudioPlatform> platform;
};

// The engine settings the host builds for `config`.
[[nodiscard]] kivo_audio::engine::AudioManagerConfig engine_config_for(const LocalAudioPipelineHostConfig& config);

// The system microphone kept ready for a turn that may start: the host's engine, built
// with its stream open but stopped (no audio enters the process), that captures into
// memory only from `hold_from` until `drop` or until a host takes it, whose turn then
// begins at the instant `hold_from` was given (the key-down) instead of at its StartTurn.
// Nothing of it is written anywhere or sent; `drop` stops the stream and discards what
// it held. Not thread-safe: one owner at a time; the calls that start and stop the
// stream block for as long as the device layer takes.
class HeldCapture {
 public:
  // The engine for `config` (the microphone enabled, playback as configured), open and
  // stopped: Message "create audio manager: <cause>", or the engine's capture failure as
  // "start audio manager: <cause>".
  [[nodiscard]] static PipelineResult<HeldCapture> open(LocalAudioPipelineHostConfig config);

  // Starts capturing into the engine's ring, which holds 20 s; its turn's audio will begin
  // at `from`. Again while holding: only `from` moves. Error: "start audio manager:
  // <the capture's failure>" (the stream stays stopped).
  [[nodiscard]] PipelineResult<void> hold_from(std::chrono::steady_clock::time_point from);
  // Stops the stream and discards what was held; ready for the next hold_from.
  void drop();
  [[nodiscard]] bool holding() const noexcept { return from_.has_value(); }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> from() const noexcept { return from_; }
  [[nodiscard]] const LocalAudioPipelineHostConfig& config() const noexcept { return config_; }
  [[nodiscard]] kivo_audio::engine::AudioManager* manager() const noexcept { return manager_.get(); }

 private:
  friend class SharedAudio;
  HeldCapture(LocalAudioPipelineHostConfig config, std::unique_ptr<kivo_audio::engine::AudioManager> manager)
      : config_(std::move(config)), manager_(std::move(manager)) {}
  LocalAudioPipelineHostConfig config_;
  std::unique_ptr<kivo_audio::engine::AudioManager> manager_;
  std::optional<std::chrono::steady_clock::time_point> from_;
};

// The record the host's three tasks share under one async mutex. Every member
// function expects that mutex held; none blocks or sleeps.
class SharedAudio {
 public:
  // Builds and starts the engine when the microphone, playback or level is enabled:
  // Message "create audio manager: <cause>" or "start audio manager: <cause>"; with the
  // microphone enabled, an engine whose capture did not start is also refused with
  // "start audio manager: <the engine's capture_failure>".
  [[nodiscard]] static PipelineResult<SharedAudio> create(LocalAudioPipelineHostConfig config);
  // Over a held capture's running engine (the host's microphone settings are its own):
  // the first StartTurn keeps what it captured from its `from` on.
  [[nodiscard]] static PipelineResult<SharedAudio> create(LocalAudioPipelineHostConfig config, HeldCapture held);

  // Up to mic_chunk_samples samples waiting in the microphone ring, while capturing;
  // with `end`, none from that position of the ring's stream on.
  [[nodiscard]] std::optional<AudioFrame> read_mic_chunk(std::optional<std::uint64_t> end = std::nullopt);
  // Where the microphone ring's stream passes `instant`: the position of its first
  // sample captured from then on (`end`), and whether the capture has got that far
  // (`reached`; until then `end` is all it has captured). Nothing when the engine does
  // not tell when it captured.
  struct CaptureCut {
    std::uint64_t end = 0;
    bool reached = false;
  };
  [[nodiscard]] std::optional<CaptureCut> capture_cut(std::chrono::steady_clock::time_point instant) const;
  // Plays a frame converted to mono at the output rate; dropped while playback is off.
  [[nodiscard]] PipelineResult<void> push_tts(const AudioFrame& frame);

  // Engine calls; nothing without an engine, failures ignored. `reason` names the
  // caller in the debug line a flush that dropped samples writes.
  void flush_input(std::string_view reason);
  // Drops what waits in the microphone ring that was captured before `instant` (all of
  // it when the engine does not tell when it captured).
  void flush_input_before(std::chrono::steady_clock::time_point instant);
  void interrupt_playback();
  void resume_playback();
  void stop_engine();
  // The engine, stopped, for its owner to close (its device's stream closes with it);
  // the record has none from then on.
  [[nodiscard]] std::unique_ptr<kivo_audio::engine::AudioManager> take_engine();
  // Applies the capture rule to open_mic and pipeline_state.
  void apply_capture_rule();
  // With the microphone enabled, why the engine's capture delivers nothing.
  [[nodiscard]] std::optional<std::string> capture_failure() const;

  [[nodiscard]] kivo_audio::engine::AudioManager* manager() const noexcept { return manager_.get(); }
  [[nodiscard]] const LocalAudioPipelineHostConfig& config() const noexcept { return config_; }

  bool capturing = false;
  bool playback_active = false;
  bool stopped = false;
  bool open_mic = false;
  std::uint8_t pipeline_state = 0;
  // When the owner sent the Commit the pipeline task has not finished yet: from then on
  // the microphone task reads nothing, and the pipeline task hands on what was captured
  // before that instant ahead of the Commit.
  std::optional<std::chrono::steady_clock::time_point> commit_sent_at;
  // A frame the microphone task read but found no room for in the command queue: it
  // goes before anything else it reads.
  std::optional<AudioFrame> unsent;
  // When the engine had started, and whether the first microphone chunk was read since.
  std::chrono::steady_clock::time_point engine_started{};
  bool first_chunk_read = false;
  // From a held capture: where its first turn begins (the key-down), until that
  // StartTurn is sent.
  std::optional<std::chrono::steady_clock::time_point> turn_from;

 private:
  SharedAudio(LocalAudioPipelineHostConfig config, std::unique_ptr<kivo_audio::engine::AudioManager> manager);
  LocalAudioPipelineHostConfig config_;
  std::unique_ptr<kivo_audio::engine::AudioManager> manager_;
};

// The shared record with its mutex; owned jointly by the host's tasks.
struct SharedAudioCell {
  explicit SharedAudioCell(SharedAudio a) : audio(std::move(a)) {}
  base::rt::AsyncMutex mutex;
  SharedAudio audio;
};

// Capture and playback off, the engine stopped, the microphone and level tasks told
// to end at their next pass.
[[nodiscard]] boost::asio::awaitable<void> stop_all(std::shared_ptr<SharedAudioCell> shared);

// The owner's end of a running host: its command sender and event receiver.
// Destruction queues Cancel(2) and Shutdown without waiting (dropped when the queue
// is full or closed) and lets the event receiver go. One owner; not shared.
class LocalAudioPipelineHostHandle {
 public:
  LocalAudioPipelineHostHandle(base::rt::Sender<PipelineCommand> commands,
                               base::rt::Receiver<LocalAudioPipelineEvent> events,
                               std::shared_ptr<SharedAudioCell> shared);
  LocalAudioPipelineHostHandle(LocalAudioPipelineHostHandle&& other) noexcept;
  LocalAudioPipelineHostHandle& operator=(LocalAudioPipelineHostHandle&&) noexcept;
  ~LocalAudioPipelineHostHandle();

  // Waits for room (128); CommandChannelClosed once the host ended (command lost).
  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(PipelineCommand command) const;
  [[nodiscard]] PipelineResult<void> blocking_send(PipelineCommand command) const;
  // The host's events; nothing once its tasks ended and the queue is drained.
  [[nodiscard]] base::rt::Receiver<LocalAudioPipelineEvent>& events() { return *events_; }
  // The shared record, for inspection (engine, switches).
  [[nodiscard]] const std::shared_ptr<SharedAudioCell>& shared() const { return shared_; }

 private:
  void release() noexcept;
  std::optional<base::rt::Sender<PipelineCommand>> commands_;
  std::optional<base::rt::Receiver<LocalAudioPipelineEvent>> events_;
  std::shared_ptr<SharedAudioCell> shared_;
};

struct LocalAudioPipelineHost {
  // Takes the pipeline, builds and starts the engine, and starts the pipeline task and
  // (as enabled) the microphone and level tasks on `runtime`. Errors: InvalidAudioFormat
  // "local audio sample rates must be greater than zero", Message "local audio
  // mic_chunk_samples must be greater than zero", and the engine's.
  [[nodiscard]] static PipelineResult<LocalAudioPipelineHostHandle> spawn(base::rt::Runtime& runtime,
                                                                          PipelineHandle pipeline,
                                                                          LocalAudioPipelineHostConfig config);
  // The same over a held capture's engine (holding: see HeldCapture), which the host
  // then owns; its turn begins where the capture's hold did. A capture that no longer
  // holds is refused with Message "the held microphone capture is not holding".
  [[nodiscard]] static PipelineResult<LocalAudioPipelineHostHandle> spawn(base::rt::Runtime& runtime,
                                                                          PipelineHandle pipeline,
                                                                          LocalAudioPipelineHostConfig config,
                                                                          HeldCapture held);
};

}  // namespace kivo_voice_pipeline::local_audio
