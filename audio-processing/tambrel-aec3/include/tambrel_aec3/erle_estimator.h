// ERLE estimation: the full-band, per-bin (subband) and signal-dependent estimators of
// the echo return loss enhancement, and ErleEstimator that runs them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/render_buffer.h"

namespace tambrel_aec3::erle_estimator {

// The render power over the spectrum above which a block counts for the full-band
// estimates (65 × 44015068, as f32).
inline constexpr float kX2FullbandThreshold = 2860979456.0f;
// The render power below which a bin counts as weakly excited.
inline constexpr float kX2BandEnergyThreshold = 44015068.0f;

// Full-band ERLE (log2) per capture channel with a quality of the instantaneous value.
class FullBandErleEstimator {
 public:
  FullBandErleEstimator(const EchoCanceller3Config& config,
                        std::size_t num_capture_channels);
  void reset();
  void update(std::span<const float, kFftLengthBy2Plus1> x2, std::span<const PowerSpectrum> y2,
              std::span<const PowerSpectrum> e2, std::span<const bool> converged_filters);

  [[nodiscard]] float erle_log2(std::size_t ch) const { return channels_[ch].erle_log2; }
  // The smallest channel estimate, or the floor without channels.
  [[nodiscard]] float fullband_erle_log2() const;
  [[nodiscard]] float min_erle_log2() const { return min_erle_log2_; }
  [[nodiscard]] std::span<const std::optional<float>> qualities() const { return qualities_; }

 private:
  struct Instantaneous {
    std::optional<float> erle_log2;
    float quality = 0.0f;
    float max_erle_log2 = -10.0f;
    float min_erle_log2 = 33.0f;
    float y2_sum = 0.0f;
    float e2_sum = 0.0f;
    std::int32_t num_points = 0;
  };
  struct Channel {
    std::int32_t hold_counter = 0;
    float erle_log2 = 0.0f;
    Instantaneous instantaneous;
  };

  float min_erle_log2_;
  bool clamp_to_zero_;
  bool clamp_to_one_;
  std::vector<Channel> channels_;
  std::vector<std::optional<float>> qualities_;
};

// Per-bin ERLE from spectra accumulated over six blocks of a converged filter, with an
// onset-compensated variant and an unbounded one.
class SubbandErleEstimator {
 public:
  SubbandErleEstimator(const EchoCanceller3Config& config,
                       std::size_t num_capture_channels);
  void reset();
  void update(std::span<const float, kFftLengthBy2Plus1> x2, std::span<const PowerSpectrum> y2,
              std::span<const PowerSpectrum> e2, std::span<const bool> converged_filters);

  [[nodiscard]] std::span<const PowerSpectrum> erle() const { return erle_; }
  [[nodiscard]] std::span<const PowerSpectrum> erle_onset_compensated() const {
    return erle_onset_compensated_;
  }
  [[nodiscard]] std::span<const PowerSpectrum> erle_unbounded() const { return erle_unbounded_; }

 private:
  struct Accumulated {
    PowerSpectrum y2{};
    PowerSpectrum e2{};
    std::array<bool, kFftLengthBy2Plus1> low_render_energy{};
    std::int32_t num_points = 0;
  };

  float min_erle_;
  PowerSpectrum max_erle_{};
  bool use_onset_detection_;
  std::vector<Accumulated> accumulated_;
  std::vector<PowerSpectrum> erle_;
  std::vector<PowerSpectrum> erle_onset_compensated_;
  std::vector<PowerSpectrum> erle_unbounded_;
  std::vector<std::array<bool, kFftLengthBy2Plus1>> coming_onset_;
  std::vector<std::array<std::int32_t, kFftLengthBy2Plus1>> hold_counters_;
};

// Corrects the per-bin ERLE by how much of the echo comes from the later filter sections.
class SignalDependentErleEstimator {
 public:
  static constexpr std::size_t kSubbands = 6;

  SignalDependentErleEstimator(const EchoCanceller3Config& config,
                               std::size_t num_capture_channels);
  void reset();
  void update(const RenderBuffer& render_buffer,
              std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
              std::span<const float, kFftLengthBy2Plus1> x2, std::span<const PowerSpectrum> y2,
              std::span<const PowerSpectrum> e2, std::span<const PowerSpectrum> average_erle,
              std::span<const PowerSpectrum> average_erle_onset_compensated,
              std::span<const bool> converged_filters);

  [[nodiscard]] std::span<const PowerSpectrum> erle() const { return erle_; }
  [[nodiscard]] std::span<const PowerSpectrum> erle_onset_compensated() const {
    return erle_onset_compensated_;
  }
  [[nodiscard]] std::span<const std::size_t> section_boundaries_blocks() const {
    return section_boundaries_blocks_;
  }

 private:
  using SubbandValues = std::array<float, kSubbands>;

  std::array<std::size_t, kFftLengthBy2Plus1> band_to_subband_{};
  SubbandValues max_erle_{};
  float min_erle_;
  bool use_onset_detection_;
  std::size_t num_sections_;
  std::vector<std::size_t> section_boundaries_blocks_;
  std::vector<PowerSpectrum> erle_;
  std::vector<PowerSpectrum> erle_onset_compensated_;
  std::vector<std::vector<PowerSpectrum>> section_echo_power_;
  std::vector<std::vector<SubbandValues>> section_erle_;
  std::vector<SubbandValues> reference_erle_;
  std::vector<std::vector<SubbandValues>> correction_factors_;
  std::vector<std::array<std::int32_t, kSubbands>> update_counts_;
  std::vector<std::array<std::size_t, kFftLengthBy2Plus1>> active_sections_;
};

// The three estimators with a common start-up phase. Single-threaded, owned by the echo
// path state; storage is allocated at construction and nothing per block.
class ErleEstimator {
 public:
  ErleEstimator(std::uint64_t startup_phase_length_blocks, const EchoCanceller3Config& config,
                std::size_t num_capture_channels);

  void update(const RenderBuffer& render_buffer,
              std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
              std::span<const float, kFftLengthBy2Plus1> x2_reverb,
              std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
              std::span<const bool> converged_filters);
  // Resets the estimates; the start-up phase restarts only on a delay change.
  void reset(bool delay_change);

  // The signal-dependent estimate when it runs, else the subband one.
  [[nodiscard]] std::span<const PowerSpectrum> erle(bool onset_compensated) const;
  [[nodiscard]] std::span<const PowerSpectrum> erle_unbounded() const;
  [[nodiscard]] float fullband_erle_log2() const { return fullband_.fullband_erle_log2(); }
  [[nodiscard]] std::span<const std::optional<float>> linear_filter_qualities() const {
    return fullband_.qualities();
  }

  [[nodiscard]] const FullBandErleEstimator& fullband() const { return fullband_; }
  [[nodiscard]] const SubbandErleEstimator& subband() const { return subband_; }
  [[nodiscard]] const std::optional<SignalDependentErleEstimator>& signal_dependent() const {
    return signal_dependent_;
  }
  [[nodiscard]] std::uint64_t blocks_since_reset() const { return blocks_since_reset_; }

 private:
  bool onset_detection_;
  FullBandErleEstimator fullband_;
  SubbandErleEstimator subband_;
  std::optional<SignalDependentErleEstimator> signal_dependent_;
  std::uint64_t startup_phase_length_blocks_;
  std::uint64_t blocks_since_reset_ = 0;
};

}  // namespace tambrel_aec3::erle_estimator
