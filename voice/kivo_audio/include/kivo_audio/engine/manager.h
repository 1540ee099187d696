// AudioManager: the audio engine. It captures through a stream driver into a lock-free
// microphone ring at the input rate, measures the input level, plays speech through the
// output mixer, analyses what it plays on its own thread, and reports AudioEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kivo_audio/audio/drivers/traits.h"
#include "kivo_audio/engine/capture_clock.h"
#include "kivo_audio/engine/config.h"
#include "kivo_audio/engine/events.h"
#include "kivo_audio/engine/input_processing.h"
#include "kivo_audio/engine/ring.h"
#include "platform/audio_devices.h"
#include "platform/voice_processing_unit.h"

namespace kivo_audio::engine {
namespace processor {
class UnderrunReports;
}  // namespace processor

using config::AudioBackend;
using config::AudioManagerConfig;
using events::AudioEvent;

// The platform services an engine is built on: this machine's by default.
struct AudioPlatform {
  std::shared_ptr<platform::audio::AudioHost> host;
  std::shared_ptr<platform::vpio::AudioComponents> components;
  [[nodiscard]] static AudioPlatform system();
};

namespace detail {
struct EventQueue;
struct AnalysisGate;
}  // namespace detail

// Called by one caller at a time (the owner serialises calls). No operation blocks
// except destruction, which joins the engine's threads. Device callbacks only push to
// and pop from rings. Destruction: running is cleared, the analysis thread and the
// input-processing thread are joined, then the drivers are closed and the rings freed.
class AudioManager {
 public:
  // Chooses the path: headless or Dummy -> create_headless; Platform -> build_platform;
  // Auto -> build_platform for capture-only, output-only or named devices, otherwise the
  // duplex unit, falling back once (with a warning) to build_platform;
  // VoiceProcessing -> the duplex unit, whose failure is returned.
  [[nodiscard]] static base::Result<std::unique_ptr<AudioManager>> create(
      AudioManagerConfig config, const AudioPlatform& platform = AudioPlatform::system());
  [[nodiscard]] static base::Result<std::unique_ptr<AudioManager>> create_headless(
      AudioManagerConfig config);
  [[nodiscard]] static base::Result<std::unique_ptr<AudioManager>> build_platform(
      AudioManagerConfig config, const AudioPlatform& platform = AudioPlatform::system());

  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // Starts the playing driver (its failure fails start), then the capture driver (its
  // failure is only logged, and kept for capture_failure) and sets running. A capture
  // started again after stop keeps its stream open in between and stamps its samples
  // anew from its first block.
  [[nodiscard]] base::Status start();
  void stop();
  [[nodiscard]] base::Status resume_playback();
  void interrupt_playback();
  // Discards what waits in the microphone ring and answers how many samples that was;
  // nothing while the consumer is taken.
  std::size_t flush_input();
  // Pushes in order, stopping silently at the first sample that does not fit.
  void push_tts(std::span<const float> samples);
  // Takes the microphone consumer out (nothing when it is already out).
  [[nodiscard]] std::optional<SampleConsumer> take_mic_consumer();
  void return_mic_consumer(SampleConsumer consumer);
  // Analysis events in arrival order, then one InputLevel per complete window of
  // input_sample_rate / 10 level samples. Never blocks. Also logs what the audio
  // threads left for logging: the mixer's due underrun reports and the playing
  // driver's stream errors.
  [[nodiscard]] std::vector<AudioEvent> poll_events();
  // Why the device-layer capture delivers nothing: its device could not be opened at
  // construction ("could not open the input device: ..."), its last start failed ("could
  // not start the input device: ..."), or its stream stopped on its own since that start
  // ("the input stream stopped: ..."). Nothing while capture runs as asked, and for
  // engines that build no device-layer capture (headless, output-only, duplex).
  [[nodiscard]] std::optional<std::string> capture_failure() const;

  // When the microphone ring's samples were captured: stamped by the device-layer
  // capture (nothing for engines without one, and before its first block).
  [[nodiscard]] const CaptureClock* capture_clock() const { return capture_clock_.get(); }

  // For inspection.
  [[nodiscard]] const audio::drivers::AudioStreamDriver* driver() const { return driver_.get(); }
  [[nodiscard]] const audio::drivers::AudioStreamDriver* input_driver() const {
    return input_driver_.get();
  }
  [[nodiscard]] bool running() const { return running_->load(); }
  [[nodiscard]] std::uint64_t played_frames() const { return played_frames_->load(); }
  [[nodiscard]] bool has_analysis_thread() const { return analysis_thread_.joinable(); }
  [[nodiscard]] bool has_input_processing_thread() const { return input_thread_.has_value(); }

 private:
  AudioManager() = default;
  struct Builder;

  AudioManagerConfig config_;
  std::shared_ptr<detail::EventQueue> events_;
  std::vector<float> level_window_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> speaking_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> played_frames_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> interrupt_requested_ =
      std::make_shared<std::atomic<bool>>(false);
  std::optional<SampleProducer> tts_producer_;
  std::optional<SampleProducer> aux_producer_;
  std::optional<SampleProducer> music_producer_;
  std::optional<SampleConsumer> mic_consumer_;
  std::shared_ptr<CaptureClock> capture_clock_;
  std::shared_ptr<processor::UnderrunReports> underrun_reports_;  // the mixer's, logged here
  std::optional<SampleConsumer> level_consumer_;
  std::shared_ptr<detail::AnalysisGate> gate_;
  std::thread analysis_thread_;
  std::optional<input_processing::InputProcessingThread> input_thread_;
  audio::drivers::AudioStreamDriverBox driver_;
  audio::drivers::AudioStreamDriverBox input_driver_;
  std::optional<std::string> capture_open_error_;
  std::optional<std::string> capture_start_error_;
  // The device-layer capture's callback (owned by input_driver_), and whether its stream
  // was started since the last stop.
  input::InputProcessor* capture_input_ = nullptr;
  bool capture_started_ = false;
};

}  // namespace kivo_audio::engine
