// The drivers' linear resamplers: capture (interleaved to mono, then linear
// interpolation to the target rate) and playback (stereo frames pulled from the mixer
// at the engine rate, interpolated to the device rate). States carry over between
// blocks; storage grows only while blocks grow, so steady blocks allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo_audio/audio/drivers/traits.h"

namespace kivo_audio::audio::drivers {

// Linear interpolation over `pending` from `position` in steps of `step`, appending to
// `out`; then drops the consumed whole samples so that 0 <= position < 1. The last
// sample is output as is when it has no right neighbour.
void linear_resample(std::vector<float>& pending, double& position, double step,
                     std::vector<float>& out);

// Capture side of the device-layer recorder.
class CaptureResampler {
 public:
  CaptureResampler(std::uint32_t native_rate, std::uint32_t target_rate, std::uint16_t channels);

  // Mixes `interleaved` to mono (a trailing partial group is summed and divided by the
  // channel count), resamples, and returns the new output samples (valid until the next
  // call; possibly empty).
  [[nodiscard]] std::span<const float> process(std::span<const float> interleaved);

  [[nodiscard]] double step() const { return step_; }
  [[nodiscard]] double position() const { return position_; }
  [[nodiscard]] std::size_t pending() const { return pending_.size(); }

 private:
  std::vector<float> pending_;
  std::vector<float> out_;
  double position_ = 0.0;
  double step_;
  std::uint16_t channels_;
};

// Playback side of the device-layer player: fills device buffers of interleaved stereo
// from a callback at `source_rate`. With equal rates (or an empty buffer) the callback
// fills the device buffer directly.
class StereoOutputResampler {
 public:
  StereoOutputResampler(std::uint32_t source_rate, std::uint32_t destination_rate);

  void render(AudioCallback& callback, std::span<float> device_buffer);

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
