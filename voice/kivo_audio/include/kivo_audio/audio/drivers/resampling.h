// The drivers' resamplers: capture (interleaved to mono, then a windowed-sinc low-pass
// resampler to the target rate, so nothing above the target's Nyquist frequency folds
// into the band) and playback (stereo frames pulled from the mixer at the engine rate,
// linearly interpolated to the device rate). States carry over between blocks; storage
// grows only while blocks grow past what was reserved, so steady blocks allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel_common_audio/push_sinc_resampler.h"

#include "kivo_audio/audio/drivers/traits.h"

namespace kivo_audio::audio::drivers {

// Linear interpolation over `pending` from `position` in steps of `step`, appending to
// `out`; then drops the consumed whole samples so that 0 <= position < 1. The last
// sample is output as is when it has no right neighbour.
void linear_resample(std::vector<float>& pending, double& position, double step,
                     std::vector<float>& out);

// Capture side of the device-layer recorder. Downsampling first low-passes the mono
// samples at the native rate (a Kaiser-windowed FIR: flat to 7/16 of the target rate,
// at least 60 dB down from 19/32 of it, so a 10 kHz tone never reaches 16 kHz), keeping
// every `decimation()`-th output when the native rate is at least four times the target
// (96 kHz: every third, to 32 kHz; nothing it drops lies below the filter's stop band),
// then resamples them through a sinc resampler in whole blocks of `source_block()`
// samples, each giving exactly `target_block()` outputs (the two in the ratio of the
// rates, a block at least 10 ms long). The output lags the input by half the filter
// plus about 16 samples of the sinc resampler's input (under 1.5 ms). Upsampling skips
// the low-pass; equal rates pass the mono samples straight through.
class CaptureResampler {
 public:
  CaptureResampler(std::uint32_t native_rate, std::uint32_t target_rate, std::uint16_t channels);

  // Mixes `interleaved` to mono (a trailing partial group is summed and divided by the
  // channel count), resamples every whole block, and returns the new output samples
  // (valid until the next call; possibly empty).
  [[nodiscard]] std::span<const float> process(std::span<const float> interleaved);

  // Sizes its storage for blocks of up to `frames` frames, so that no such block
  // allocates, the first one included.
  void reserve(std::size_t frames);

  // Filtered samples waiting for a whole block.
  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  // Native samples per filtered sample (1 without decimation).
  [[nodiscard]] std::size_t decimation() const { return decimation_; }
  [[nodiscard]] std::size_t source_block() const { return source_block_; }
  [[nodiscard]] std::size_t target_block() const { return target_block_; }
  // The low-pass taps (empty when the rates do not call for one).
  [[nodiscard]] std::span<const float> low_pass() const { return taps_; }

 private:
  void push_mono(float x);

  std::vector<float> taps_;     // symmetric, odd length
  std::vector<float> history_;  // the last taps_.size() - 1 inputs of the low-pass, then new ones
  std::vector<float> pending_;
  std::vector<float> out_;
  std::size_t source_block_ = 1;
  std::size_t target_block_ = 1;
  std::size_t decimation_ = 1;
  std::size_t phase_ = 0;  // native samples since the last filtered one was kept
  std::optional<tambrel_common_audio::PushSincResampler> sinc_;  // absent at equal rates
  std::uint16_t channels_;
};

// Playback side of the device-layer player: fills device buffers of interleaved stereo
// from a callback at `source_rate`. With equal rates (or an empty buffer) the callback
// fills the device buffer directly.
class StereoOutputResampler {
 public:
  StereoOutputResampler(std::uint32_t source_rate, std::uint32_t destination_rate);

  void render(AudioCallback& callback, std::span<float> device_buffer);
  // Sizes its storage for device buffers of up to `frames` frames, so that no such
  // buffer allocates, the first one included.
  void reserve(std::size_t frames);

  [[nodiscard]] double position() const { return position_; }
  [[nodiscard]] std::size_t pending_frames() const { return pending_.size() / 2; }

 private:
  std::vector<float> pending_;
  std::vector<float> pull_;
  double position_ = 0.0;
  std::uint32_t source_rate_;
  std::uint32_t destination_rate_;
};

}  // namespace kivo_audio::audio::drivers
