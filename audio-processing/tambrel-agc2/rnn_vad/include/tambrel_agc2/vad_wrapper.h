// The speech-probability estimator of gain controller 2: a single-channel detector
// interface, the RNN detector behind it, and the wrapper that feeds it 10 ms frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tambrel_common_audio/push_resampler.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_agc2::vad_wrapper {

// A single-channel voice activity detector working on 10 ms frames at its own rate.
class MonoVad {
 public:
  virtual ~MonoVad() = default;
  // The rate the detector expects its frames at.
  [[nodiscard]] virtual std::int32_t sample_rate_hz() const = 0;
  // Clears the detector's short-term state.
  virtual void reset() = 0;
  // Speech probability in [0, 1] of one 10 ms frame (sample_rate_hz() / 100 samples,
  // 16-bit sample scale).
  [[nodiscard]] virtual float analyze(std::span<const float> frame) = 0;
};

// The RNN detector at 24 kHz: feature extraction followed by a small recurrent network
// (42 inputs, 24 dense units, 24 gated recurrent units, 1 output). A silent frame gives
// exactly 0 and clears the recurrent state. Allocates only at construction; a plain
// single-threaded value. A frame of other than 240 samples stops the program.
class RnnMonoVad final : public MonoVad {
 public:
  explicit RnnMonoVad(tambrel_simd::SimdBackend backend);
  ~RnnMonoVad() override;
  RnnMonoVad(RnnMonoVad&&) noexcept;
  RnnMonoVad& operator=(RnnMonoVad&&) noexcept;

  [[nodiscard]] std::int32_t sample_rate_hz() const override { return 24000; }
  void reset() override;
  [[nodiscard]] float analyze(std::span<const float> frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Takes channel 0 of each 10 ms capture frame at the processing rate, resamples it to
// the detector's rate, resets the detector every reset period and returns its speech
// probability. Owns its detector; allocates only at construction; single-threaded.
class VoiceActivityDetectorWrapper {
 public:
  // Wrapper around a new RnnMonoVad built with `backend`.
  [[nodiscard]] static VoiceActivityDetectorWrapper with_reset_period(
      std::int32_t vad_reset_period_ms, tambrel_simd::SimdBackend backend,
      std::int32_t sample_rate_hz);
  // Wrapper around `vad`; resets it. A rate whose rate / 100 is 0 or above 3840 (for
  // either side) stops the program.
  [[nodiscard]] static VoiceActivityDetectorWrapper with_vad(std::int32_t vad_reset_period_ms,
                                                             std::unique_ptr<MonoVad> vad,
                                                             std::int32_t sample_rate_hz);

  // Speech probability of the first frame_size() samples of `channel`; a shorter
  // channel stops the program.
  [[nodiscard]] float analyze(std::span<const float> channel);

  // Input samples per 10 ms frame (sample rate / 100).
  [[nodiscard]] std::size_t frame_size() const { return frame_size_; }

 private:
  VoiceActivityDetectorWrapper(std::int32_t vad_reset_period_ms, std::unique_ptr<MonoVad> vad,
                               std::int32_t sample_rate_hz);

  std::vector<float> resampled_buffer_;
  tambrel_common_audio::PushResampler<float> resampler_;
  std::unique_ptr<MonoVad> vad_;
  std::size_t frame_size_;
  std::int32_t vad_reset_period_frames_;
  std::int32_t time_to_vad_reset_;
};

}  // namespace tambrel_agc2::vad_wrapper
