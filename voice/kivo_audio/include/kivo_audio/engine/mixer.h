// AudioMixer: the playback callback that mixes the speech and auxiliary voices with
// background music ducked under speech, soft-clips, and feeds the analysis ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kivo_audio/audio/drivers/traits.h"
#include "kivo_audio/engine/ring.h"

namespace kivo_audio::engine::processor {

// The mixer's underrun reports, logged off the render thread: the mixer publishes its
// count at each report that is due (lock-free, allocation-free); `log_due`, on another
// thread (one at a time), logs at debug level "Music ring buffer underrun samples: N
// (+d)" for the latest count published since it last logged, d counting from there.
class UnderrunReports {
 public:
  void publish(std::uint64_t count) noexcept { due_.store(count, std::memory_order_release); }
  void log_due();

 private:
  std::atomic<std::uint64_t> due_{0};
  std::uint64_t logged_ = 0;  // the logging thread's
};

// Runs on the render thread as the only consumer of the TTS, auxiliary and music rings
// and the only producer of the analysis (and reference) ring. Takes no lock, allocates
// nothing, constant work per frame, logs nothing: its underrun reports go to
// underrun_reports() for another thread to log. `interrupt_requested` is consumed by one
// exchange; `played_frames` is advanced by an atomic add of n / 2 per call.
class AudioMixer final : public audio::drivers::AudioCallback {
 public:
  AudioMixer(SampleConsumer tts, SampleConsumer aux, SampleConsumer music,
             SampleProducer analysis, std::shared_ptr<std::atomic<std::uint64_t>> played_frames,
             std::shared_ptr<std::atomic<bool>> interrupt_requested,
             std::optional<SampleProducer> reference = std::nullopt);

  // Fills `buffer` as interleaved stereo frames; a trailing odd float is left untouched
  // (its frame is still mixed and sent to the analysis ring).
  void process_output(std::span<float> buffer) override;

  // Where the due underrun reports go; shared with whoever logs them.
  [[nodiscard]] const std::shared_ptr<UnderrunReports>& underrun_reports() const { return reports_; }

  // State, for inspection.
  [[nodiscard]] std::uint64_t music_underruns() const { return music_underruns_; }
  [[nodiscard]] std::uint64_t underruns_logged() const { return underruns_logged_; }
  [[nodiscard]] float duck() const { return duck_; }
  [[nodiscard]] float voice_envelope() const { return voice_envelope_; }
  [[nodiscard]] std::uint32_t hold() const { return hold_; }
  [[nodiscard]] float music_presence() const { return music_presence_; }
  [[nodiscard]] float last_music() const { return last_music_; }

 private:
  [[nodiscard]] float mix_frame();
  void clear_on_interrupt();
  void report_underruns();

  SampleConsumer tts_;
  SampleConsumer aux_;
  SampleConsumer music_;
  SampleProducer analysis_;
  std::shared_ptr<std::atomic<std::uint64_t>> played_frames_;
  std::shared_ptr<std::atomic<bool>> interrupt_requested_;
  std::optional<SampleProducer> reference_;
  std::shared_ptr<UnderrunReports> reports_ = std::make_shared<UnderrunReports>();
  std::uint64_t music_underruns_ = 0;
  std::uint64_t underruns_logged_ = 0;
  float duck_ = 1.0f;
  float voice_envelope_ = 0.0f;
  std::uint32_t hold_ = 0;
  float music_presence_ = 0.0f;
  float last_music_ = 0.0f;
};

}  // namespace kivo_audio::engine::processor
