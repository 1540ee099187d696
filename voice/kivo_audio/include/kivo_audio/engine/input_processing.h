// The capture processing path: the processing-module configuration of the engine, the
// input-processing thread that cleans 10 ms frames from the raw input ring into the
// microphone ring, the synchronous StreamingAudioInputProcessor, and the chain builder
// that wires an InputProcessor with or without that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kivo_audio/engine/capture_clock.h"
#include "kivo_audio/engine/input_processor.h"
#include "kivo_audio/engine/ring.h"
#include "tambrel/audio_processing.h"

namespace kivo_audio::engine::input_processing {

// The processing module's lowest rate with noise suppression or gain control: it refuses
// every frame below 8000 Hz.
inline constexpr std::uint32_t kMinProcessingRate = 8000;

// Refuses a rate the processing stages cannot take: with ns or lv, a rate below
// 8000 Hz ("audio input processing sample rate <r> Hz is below 8000 Hz, the lowest
// rate noise suppression and gain control take"). Without either stage every rate passes.
[[nodiscard]] base::Status check_processing_rate(std::uint32_t rate, bool ns, bool lv);

// The module configuration the engine uses for rate r, noise suppression ns (level 2)
// and gain control lv (gain controller 2, adaptive digital, fixed gain 6 dB), mono.
[[nodiscard]] tambrel::audio_processing::AudioProcessingBuilder processing_builder(
    std::uint32_t rate, bool ns, bool lv);

// The processing module built with `processing_builder`; one mono frame per call.
class TambrelInputProcessor {
 public:
  TambrelInputProcessor(std::uint32_t rate, bool ns, bool lv);

  // `in` and `out` hold one frame (rate / 100 samples, at least 1). A format error
  // leaves `out` with the module's best-effort output.
  [[nodiscard]] std::expected<void, tambrel::audio_processing::Error> process(
      std::span<const float> in, std::span<float> out);

 private:
  tambrel::audio_processing::AudioProcessing apm_;
};

// Samples per 10 ms frame: max(1, rate / 100).
[[nodiscard]] inline std::size_t frame_size_for(std::uint32_t rate) {
  return rate / 100 == 0 ? 1 : rate / 100;
}

// The thread "kivo-audio-input-processing": the only consumer of the raw ring and the
// only producer of the microphone ring while it lives. It polls the raw ring (1 ms
// sleep after each pass), processes whole frames, and drops processed samples that do
// not fit the microphone ring while it keeps draining the raw ring. A frame the module
// refuses passes through unprocessed with a warning. Frames and module are made once
// when the thread starts; a pass allocates nothing. Destroying it clears `running` and
// joins the thread.
class InputProcessingThread {
 public:
  // Errors: the low-rate refusal of check_processing_rate, or the thread spawn failure.
  // With both clocks, each processed frame is stamped on `microphone_clock` with the
  // capture time `raw_clock` gives its last input sample.
  [[nodiscard]] static base::Result<InputProcessingThread> start(
      std::uint32_t rate, bool ns, bool lv, SampleConsumer raw, SampleProducer microphone,
      std::shared_ptr<const CaptureClock> raw_clock = nullptr, std::shared_ptr<CaptureClock> microphone_clock = nullptr);

  InputProcessingThread(InputProcessingThread&& other) noexcept = default;
  InputProcessingThread& operator=(InputProcessingThread&& other) noexcept;
  ~InputProcessingThread();

  // Clears running and joins the thread (once); later calls do nothing.
  void stop();
  [[nodiscard]] bool is_running() const { return running_ && running_->load(); }

 private:
  InputProcessingThread(std::shared_ptr<std::atomic<bool>> running, std::thread handle)
      : running_(std::move(running)), handle_(std::move(handle)) {}

  std::shared_ptr<std::atomic<bool>> running_;
  std::thread handle_;
};

// The same 10 ms framing as a plain synchronous object (the keyboard microphone's
// path): mono samples in, whole processed frames out, up to frame_size - 1 samples kept
// between calls. Without ns and lv it passes samples through. One thread at a time.
class StreamingAudioInputProcessor {
 public:
  // Errors: "audio input processing sample rate must be greater than zero" for 0, and
  // the low-rate refusal of check_processing_rate.
  [[nodiscard]] static base::Result<StreamingAudioInputProcessor> create(std::uint32_t rate,
                                                                         bool ns, bool lv);

  // The processed samples of every frame completed by `samples` (a whole number of
  // frames, possibly none); a copy of `samples` without processing stages.
  [[nodiscard]] std::vector<float> process(std::span<const float> samples);
  // The same, appended to `out` (no allocation once `out` has room).
  void process_into(std::span<const float> samples, std::vector<float>& out);

  [[nodiscard]] std::size_t frame_size() const { return frame_size_; }
  [[nodiscard]] std::size_t queued() const { return filled_; }
  [[nodiscard]] bool has_processor() const { return processor_ != nullptr; }

 private:
  StreamingAudioInputProcessor(std::unique_ptr<TambrelInputProcessor> processor,
                               std::size_t frame_size);

  std::unique_ptr<TambrelInputProcessor> processor_;
  std::vector<float> frame_in_;
  std::vector<float> frame_out_;
  std::size_t filled_ = 0;
  std::size_t frame_size_;
};

}  // namespace kivo_audio::engine::input_processing

namespace kivo_audio::engine::builder {

// The capture settings the chain reads from the engine configuration.
struct InputChainConfig {
  std::uint32_t input_sample_rate = 16000;
  std::size_t input_ring_capacity = 64000;
  bool noise_suppression = false;
  bool low_voice = false;
};

struct InputChain {
  std::unique_ptr<input::InputProcessor> processor;
  std::optional<input_processing::InputProcessingThread> thread;
};

// With noise_suppression or low_voice: a raw input ring of input_ring_capacity, a
// running InputProcessingThread from it into `microphone`, and an InputProcessor
// writing the raw and level rings. Otherwise an InputProcessor writing `microphone` and
// `level` directly, no thread. With `clock`, the microphone ring's samples are stamped
// on it (through a clock of the raw ring when the thread runs). Errors are those of
// InputProcessingThread::start.
[[nodiscard]] base::Result<InputChain> input_processor_chain(const InputChainConfig& config,
                                                             SampleProducer microphone,
                                                             SampleProducer level,
                                                             std::shared_ptr<CaptureClock> clock = nullptr);

// The same for any configuration record with those four fields (AudioManagerConfig).
template <class Config>
[[nodiscard]] base::Result<InputChain> input_processor_chain(const Config& config,
                                                             SampleProducer microphone,
                                                             SampleProducer level,
                                                             std::shared_ptr<CaptureClock> clock = nullptr) {
  return input_processor_chain(
      InputChainConfig{config.input_sample_rate, config.input_ring_capacity,
                       config.noise_suppression, config.low_voice},
      std::move(microphone), std::move(level), std::move(clock));
}

}  // namespace kivo_audio::engine::builder
