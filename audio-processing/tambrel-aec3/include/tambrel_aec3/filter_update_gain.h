// RefinedFilterUpdateGain and CoarseFilterUpdateGain: the adaptation gains of the two
// adaptive filters, with gradual settings transitions and narrow-band masking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tambrel_aec3/block.h"
#include "tambrel_aec3/config.h"
#include "tambrel_aec3/delay_estimate.h"
#include "tambrel_aec3/fft_data.h"
#include "tambrel_aec3/render_signal_analyzer.h"
#include "tambrel_aec3/subtractor_output.h"

namespace tambrel_aec3::filter_update_gain {

// Zeroes the step of the bins around render content that the analyzer found narrow.
void apply_narrow_band_masking(
    const std::array<std::uint64_t, kFftLengthBy2Plus1 - 2>& counters,
    std::span<float, kFftLengthBy2Plus1> mu);

// Inputs of one refined gain computation.
struct RefinedGainInputs {
  std::size_t partitions = 0;
  std::span<const float, kFftLengthBy2Plus1> x2;
  const render_signal_analyzer::RenderSignalAnalyzer* analyzer = nullptr;
  const SubtractorOutput* output = nullptr;
  std::span<const float, kFftLengthBy2Plus1> erl;
  bool saturated = false;
  bool disallow_leakage_diverged = false;
};

// Normalised step driven by a per-bin estimate of the filter's own error. A plain
// single-threaded value; no allocation.
class RefinedFilterUpdateGain {
 public:
  RefinedFilterUpdateGain(const config::RefinedFilterSettings& initial,
                          std::size_t config_change_duration_blocks);

  void compute(const RefinedGainInputs& in, FftData& G);
  // Echo path change with a delay change: restores the error estimate and, unless the
  // capture gain changed too, restarts the excitation counters.
  void handle_echo_path_change(const EchoPathChange& change);
  void set_config(const config::RefinedFilterSettings& settings, bool immediate_effect);

  [[nodiscard]] const std::array<float, kFftLengthBy2Plus1>& filter_error() const {
    return filter_error_;
  }
  [[nodiscard]] const config::RefinedFilterSettings& current_settings() const { return current_; }
  [[nodiscard]] std::uint64_t excited_blocks() const { return excited_blocks_; }
  [[nodiscard]] std::uint64_t calls() const { return calls_; }

 private:
  void update_settings();

  config::RefinedFilterSettings current_;
  config::RefinedFilterSettings target_;
  config::RefinedFilterSettings previous_target_;
  std::uint64_t excited_blocks_ = 1000;
  std::uint64_t calls_ = 0;
  std::int32_t transition_blocks_;
  float transition_scale_;
  std::int32_t transition_left_ = 0;
  // Eight-lane loops (the processor's vector width when built); same results.
  bool wide_;
  std::array<float, kFftLengthBy2Plus1> filter_error_{};
};

// Fixed normalised step for fast convergence. A plain single-threaded value.
class CoarseFilterUpdateGain {
 public:
  CoarseFilterUpdateGain(const config::CoarseFilterSettings& initial,
                         std::size_t config_change_duration_blocks);

  void compute(std::span<const float, kFftLengthBy2Plus1> x2,
               const render_signal_analyzer::RenderSignalAnalyzer& analyzer, const FftData& E,
               std::size_t partitions, bool saturated, FftData& G);
  // Restarts the excitation counters.
  void handle_echo_path_change();
  void set_config(const config::CoarseFilterSettings& settings, bool immediate_effect);

  [[nodiscard]] const config::CoarseFilterSettings& current_settings() const { return current_; }
  [[nodiscard]] std::uint64_t calls() const { return calls_; }

 private:
  void update_settings();

  config::CoarseFilterSettings current_;
  config::CoarseFilterSettings target_;
  config::CoarseFilterSettings previous_target_;
  std::uint64_t excited_blocks_ = 0;
  std::uint64_t calls_ = 0;
  std::int32_t transition_blocks_;
  float transition_scale_;
  std::int32_t transition_left_ = 0;
  // Eight-lane loops (the processor's vector width when built); same results.
  bool wide_;
};

}  // namespace tambrel_aec3::filter_update_gain
