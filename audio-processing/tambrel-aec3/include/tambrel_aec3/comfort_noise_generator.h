// ComfortNoiseGenerator: tracks the stationary noise power of the capture and
// synthesises random-phase noise spectra with that power for the suppressed bins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/render_buffer.h"
#include "tambrel_aec3/config.h"
#include "tambrel_simd/simd_backend.h"

namespace tambrel_aec3::comfort_noise_generator {

// Single-threaded, on the capture thread. Every buffer is allocated at construction;
// `compute` allocates nothing. Channel counts of the arguments must be those given at
// construction (extra entries are ignored, missing ones are skipped).
class ComfortNoiseGenerator {
 public:
  ComfortNoiseGenerator(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config,
                        std::size_t num_capture_channels);

  // Updates the noise estimate from the capture power spectra (unless saturated) and
  // writes one noise spectrum per channel for band 0 and one flat one for the upper
  // bands: bins 1..63 and the real parts of bins 0 and 64 (set to 0).
  void compute(bool saturated_capture, std::span<const PowerSpectrum> capture_spectrum,
               std::span<FftData> comfort_noise, std::span<FftData> high_band_comfort_noise);

  [[nodiscard]] std::span<const PowerSpectrum> noise_spectrum() const { return noise_power_; }
  // The slowly rising start-up estimate; meaningful while `in_initial_phase`.
  [[nodiscard]] std::span<const PowerSpectrum> initial_noise_spectrum() const {
    return initial_noise_power_;
  }
  [[nodiscard]] bool in_initial_phase() const { return initial_noise_present_; }
  [[nodiscard]] std::int32_t noise_estimate_blocks() const { return noise_estimate_blocks_; }
  // Per-bin power floor for 64-sample blocks.
  [[nodiscard]] float noise_floor() const { return noise_floor_; }

 private:
  tambrel_simd::SimdBackend backend_;
  std::vector<PowerSpectrum> smoothed_capture_power_;
  std::vector<PowerSpectrum> noise_power_;
  std::vector<PowerSpectrum> initial_noise_power_;
  bool initial_noise_present_ = true;
  std::size_t num_capture_channels_;
  std::uint32_t seed_ = 42;
  float noise_floor_;
  std::int32_t noise_estimate_blocks_ = 0;
  std::array<std::uint8_t, kFftLengthBy2Plus1 - 2> phase_index_{};
  PowerSpectrum amplitude_{};
};

}  // namespace tambrel_aec3::comfort_noise_generator
