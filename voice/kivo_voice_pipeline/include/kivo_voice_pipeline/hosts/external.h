// ExternalAudioPipelineHost: feeds one pipeline from an external audio source (the
// keyboard's microphone) through a blocking worker with noise suppression and gain,
// for one turn, reporting levels and pipeline events like the system host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_audio/dsp/pcm_gain.h"
#include "kivo_audio/engine/input_processing.h"
#include "kivo_voice_pipeline/audio_io.h"
#include "kivo_voice_pipeline/hosts/host_events.h"
#include "kivo_voice_pipeline/runner.h"
#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::local_audio {

inline constexpr std::size_t kExternalInputCapacity = 16;

struct ExternalAudioPipelineHostConfig {
  std::optional<std::filesystem::path> input_wav_path;
  std::chrono::nanoseconds idle_poll_interval{std::chrono::milliseconds(2)};  // above zero
  float input_gain_db = 0.0F;
  bool capture_enabled = false;
  bool emit_input_level = true;
  bool noise_suppression = true;
};

// Noise suppression (mono, 10 ms blocks, created on the first frame) and gain, owned
// by the input worker. One thread at a time.
class ExternalInputProcessor {
 public:
  // "external audio input gain: <gain error>".
  [[nodiscard]] static PipelineResult<ExternalInputProcessor> create(float input_gain_db, bool noise_suppression);
  // The frame with its samples processed; may come back empty while the suppressor
  // fills its first block. Errors: more than one channel, processor creation, a rate
  // change under noise suppression.
  [[nodiscard]] PipelineResult<AudioFrame> process(AudioFrame frame);
  // What the suppressor still holds of the input: the samples short of a whole block and
  // the suppressor's lag behind its input (suppressor_lag_samples), brought out with
  // silence after them, gain applied; nothing without noise suppression. The capture's last.
  [[nodiscard]] std::vector<float> flush();

 private:
  ExternalInputProcessor(kivo_audio::dsp::gain::PcmGain gain, bool noise_suppression)
      : gain_(gain), noise_suppression_(noise_suppression) {}
  kivo_audio::dsp::gain::PcmGain gain_;
  bool noise_suppression_;
  std::optional<kivo_audio::engine::input_processing::StreamingAudioInputProcessor> processor_;
  std::uint32_t sample_rate_ = 0;
  std::vector<float> scratch_;
};

// How far the noise suppressor's output lags its input at `sample_rate`: 6 ms (96
// samples at 16 kHz, the keyboard microphone's rate).
[[nodiscard]] std::size_t suppressor_lag_samples(std::uint32_t sample_rate) noexcept;

// The root-mean-square level of a frame's samples, summed in order; 0 when empty.
[[nodiscard]] float frame_level(const AudioFrame& frame) noexcept;

// The two switches shared by the handle, the worker and the pipeline task; written
// with release, read with acquire ordering.
struct ExternalSwitches {
  std::atomic<bool> capture_enabled{false};
  std::atomic<bool> stop_requested{false};
  // When the owner sent the Commit (steady-clock ticks; 0: none yet), and whether the
  // source was told its capture ends then (the worker reads on until it is drained).
  std::atomic<std::chrono::steady_clock::rep> commit_sent_at{0};
  std::atomic<bool> ending{false};
  void stop() noexcept {
    capture_enabled.store(false, std::memory_order_release);
    stop_requested.store(true, std::memory_order_release);
  }
};

// The owner's end of a running external host. Destruction stops the worker and queues
// Cancel(2) and Shutdown without waiting. One owner; not shared.
class ExternalAudioPipelineHostHandle {
 public:
  ExternalAudioPipelineHostHandle(base::rt::Sender<PipelineCommand> commands,
                                  base::rt::Receiver<LocalAudioPipelineEvent> events,
                                  std::shared_ptr<ExternalSwitches> switches);
  ExternalAudioPipelineHostHandle(ExternalAudioPipelineHostHandle&& other) noexcept;
  ExternalAudioPipelineHostHandle& operator=(ExternalAudioPipelineHostHandle&&) noexcept;
  ~ExternalAudioPipelineHostHandle();

  [[nodiscard]] boost::asio::awaitable<PipelineResult<void>> send(PipelineCommand command) const;
  [[nodiscard]] PipelineResult<void> blocking_send(PipelineCommand command) const;
  [[nodiscard]] base::rt::Receiver<LocalAudioPipelineEvent>& events() { return *events_; }
  [[nodiscard]] const std::shared_ptr<ExternalSwitches>& switches() const { return switches_; }

 private:
  void release() noexcept;
  std::optional<base::rt::Sender<PipelineCommand>> commands_;
  std::optional<base::rt::Receiver<LocalAudioPipelineEvent>> events_;
  std::shared_ptr<ExternalSwitches> switches_;
};

struct ExternalAudioPipelineHost {
  // Takes the pipeline and the source (dropped on failure), starts the input worker on
  // the runtime's blocking pool and the pipeline task. Errors: Message "external audio
  // idle poll interval must be greater than zero", "external audio input gain: ...".
  [[nodiscard]] static PipelineResult<ExternalAudioPipelineHostHandle> spawn(
      base::rt::Runtime& runtime, PipelineHandle pipeline, std::unique_ptr<audio_io::AudioInput> input,
      ExternalAudioPipelineHostConfig config);
};

}  // namespace kivo_voice_pipeline::local_audio
