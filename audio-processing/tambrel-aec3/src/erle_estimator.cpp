// Full-band, subband and signal-dependent ERLE estimation.
#include "tambrel_aec3/erle_estimator.h"

#include <algorithm>
#include <numeric>

#include "tambrel_aec3/fast_log2.h"

namespace tambrel_aec3::erle_estimator {
namespace {

constexpr std::int32_t kPointsToAccumulate = 6;
constexpr float kMaxUnboundedErle = 100000.0f;
constexpr std::array<std::size_t, SignalDependentErleEstimator::kSubbands + 1>
    kSubbandBoundaries{1, 8, 16, 24, 32, 48, kFftLengthBy2Plus1};

float sum_of(std::span<const float> v) { return std::accumulate(v.begin(), v.end(), 0.0f); }

// The smoothing step toward `target`: faster upward than downward, and not at all
// downward when `no_decrease`.
float smoothed(float current, float target, bool no_decrease, float lo, float hi) {
  const float alpha = target >= current ? 0.05f : (no_decrease ? 0.0f : 0.1f);
  return std::clamp(current + alpha * (target - current), lo, hi);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Full band.

FullBandErleEstimator::FullBandErleEstimator(const EchoCanceller3Config& config,
                                             std::size_t num_capture_channels)
    : min_erle_log2_(fast_log2(config.erle.min + 0.001f)),
      clamp_to_zero_(config.erle.clamp_quality_to_zero),
      clamp_to_one_(config.erle.clamp_quality_to_one),
      channels_(num_capture_channels),
      qualities_(num_capture_channels) {
  reset();
}

void FullBandErleEstimator::reset() {
  for (auto& c : channels_) {
    c.instantaneous = Instantaneous{};
    c.erle_log2 = min_erle_log2_;
    c.hold_counter = 0;
  }
  std::fill(qualities_.begin(), qualities_.end(), std::nullopt);
}

float FullBandErleEstimator::fullband_erle_log2() const {
  if (channels_.empty()) return min_erle_log2_;
  float m = channels_[0].erle_log2;
  for (const auto& c : channels_) m = std::min(m, c.erle_log2);
  return m;
}

void FullBandErleEstimator::update(std::span<const float, kFftLengthBy2Plus1> x2,
                                   std::span<const PowerSpectrum> y2,
                                   std::span<const PowerSpectrum> e2,
                                   std::span<const bool> converged_filters) {
  if (sum_of(x2) > kX2FullbandThreshold) {
    for (std::size_t ch = 0; ch < channels_.size(); ++ch) {
      if (!converged_filters[ch]) continue;
      auto& c = channels_[ch];
      auto& inst = c.instantaneous;
      inst.y2_sum += sum_of(y2[ch]);
      inst.e2_sum += sum_of(e2[ch]);
      if (++inst.num_points < kPointsToAccumulate) continue;
      if (inst.e2_sum > 0.0f) {
        const float erle = fast_log2(inst.y2_sum / inst.e2_sum + 0.001f);
        inst.erle_log2 = erle;
        inst.max_erle_log2 = std::max(inst.max_erle_log2 - 0.0004f, erle);
        inst.min_erle_log2 = std::min(inst.min_erle_log2 + 0.0004f, erle);
        const float q = inst.max_erle_log2 > inst.min_erle_log2
                            ? (erle - inst.min_erle_log2) /
                                  (inst.max_erle_log2 - inst.min_erle_log2)
                            : 0.0f;
        inst.quality = q > inst.quality ? q : inst.quality + 0.07f * (q - inst.quality);
        c.hold_counter = 100;
        c.erle_log2 += 0.05f * (erle - c.erle_log2);
        c.erle_log2 = std::max(c.erle_log2, min_erle_log2_);
      }
      inst.y2_sum = 0.0f;
      inst.e2_sum = 0.0f;
      inst.num_points = 0;
    }
  }
  for (std::size_t ch = 0; ch < channels_.size(); ++ch) {
    auto& c = channels_[ch];
    if (--c.hold_counter == 0) {
      c.instantaneous.erle_log2.reset();
      c.instantaneous.quality = 0.0f;
      c.instantaneous.y2_sum = 0.0f;
      c.instantaneous.e2_sum = 0.0f;
      c.instantaneous.num_points = 0;
    }
    if (!c.instantaneous.erle_log2) {
      qualities_[ch].reset();
    } else {
      float q = c.instantaneous.quality;
      if (clamp_to_zero_) q = std::max(q, 0.0f);
      if (clamp_to_one_) q = std::min(q, 1.0f);
      qualities_[ch] = q;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Subband.

SubbandErleEstimator::SubbandErleEstimator(const EchoCanceller3Config& config,
                                           std::size_t num_capture_channels)
    : min_erle_(config.erle.min),
      use_onset_detection_(config.erle.onset_detection),
      accumulated_(num_capture_channels),
      erle_(num_capture_channels),
      erle_onset_compensated_(num_capture_channels),
      erle_unbounded_(num_capture_channels),
      coming_onset_(num_capture_channels),
      hold_counters_(num_capture_channels) {
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    max_erle_[k] = k < 32 ? config.erle.max_low : config.erle.max_high;
  }
  reset();
}

void SubbandErleEstimator::reset() {
  for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
    erle_[ch].fill(min_erle_);
    erle_onset_compensated_[ch].fill(min_erle_);
    erle_unbounded_[ch].fill(min_erle_);
    coming_onset_[ch].fill(true);
    hold_counters_[ch].fill(0);
    accumulated_[ch] = Accumulated{};
  }
}

void SubbandErleEstimator::update(std::span<const float, kFftLengthBy2Plus1> x2,
                                  std::span<const PowerSpectrum> y2,
                                  std::span<const PowerSpectrum> e2,
                                  std::span<const bool> converged_filters) {
  const std::size_t channels = erle_.size();
  for (std::size_t ch = 0; ch < channels; ++ch) {
    if (!converged_filters[ch]) continue;
    auto& acc = accumulated_[ch];
    if (acc.num_points == kPointsToAccumulate) acc = Accumulated{};
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      acc.y2[k] += y2[ch][k];
      acc.e2[k] += e2[ch][k];
      acc.low_render_energy[k] = acc.low_render_energy[k] || x2[k] < kX2BandEnergyThreshold;
    }
    ++acc.num_points;
  }

  for (std::size_t ch = 0; ch < channels; ++ch) {
    const auto& acc = accumulated_[ch];
    if (!converged_filters[ch] || acc.num_points != kPointsToAccumulate) continue;
    for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
      if (acc.e2[k] <= 0.0f) continue;
      const float new_erle = acc.y2[k] / acc.e2[k];
      const bool low = acc.low_render_energy[k];
      if (use_onset_detection_ && !low) {
        coming_onset_[ch][k] = false;
        hold_counters_[ch][k] = 250;
      }
      erle_[ch][k] = smoothed(erle_[ch][k], new_erle, low, min_erle_, max_erle_[k]);
      if (use_onset_detection_) {
        erle_onset_compensated_[ch][k] =
            smoothed(erle_onset_compensated_[ch][k], new_erle, low, min_erle_, max_erle_[k]);
      }
      erle_unbounded_[ch][k] =
          smoothed(erle_unbounded_[ch][k], new_erle, low, min_erle_, kMaxUnboundedErle);
    }
  }

  if (use_onset_detection_) {
    for (std::size_t ch = 0; ch < channels; ++ch) {
      for (std::size_t k = 1; k < kFftLengthBy2Plus1 - 1; ++k) {
        auto& hold = hold_counters_[ch][k];
        --hold;
        if (hold <= 150) {
          auto& e = erle_onset_compensated_[ch][k];
          if (e > min_erle_) e = std::max(min_erle_, 0.97f * e);
          if (hold <= 0) {
            coming_onset_[ch][k] = true;
            hold = 0;
          }
        }
      }
    }
  }

  for (std::size_t ch = 0; ch < channels; ++ch) {
    for (auto* e : {&erle_[ch], &erle_onset_compensated_[ch], &erle_unbounded_[ch]}) {
      (*e)[0] = (*e)[1];
      (*e)[kFftLengthBy2Plus1 - 1] = (*e)[kFftLengthBy2Plus1 - 2];
    }
  }
}

// ---------------------------------------------------------------------------------------
// Signal dependent.

SignalDependentErleEstimator::SignalDependentErleEstimator(const EchoCanceller3Config& config,
                                                           std::size_t num_capture_channels)
    : min_erle_(config.erle.min),
      use_onset_detection_(config.erle.onset_detection),
      num_sections_(static_cast<std::size_t>(config.erle.num_sections)),
      section_boundaries_blocks_(num_sections_ + 1, 0),
      erle_(num_capture_channels),
      erle_onset_compensated_(num_capture_channels),
      section_echo_power_(num_capture_channels,
                          std::vector<PowerSpectrum>(num_sections_, PowerSpectrum{})),
      section_erle_(num_capture_channels, std::vector<SubbandValues>(num_sections_)),
      reference_erle_(num_capture_channels),
      correction_factors_(num_capture_channels, std::vector<SubbandValues>(num_sections_)),
      update_counts_(num_capture_channels),
      active_sections_(num_capture_channels) {
  for (std::size_t sb = 0; sb < kSubbands; ++sb) {
    for (std::size_t k = kSubbandBoundaries[sb]; k < kSubbandBoundaries[sb + 1]; ++k) {
      band_to_subband_[k] = sb;
    }
    max_erle_[sb] = kSubbandBoundaries[sb] < 32 ? config.erle.max_low : config.erle.max_high;
  }
  band_to_subband_[0] = 0;

  // Section sizes double from 2 blocks while the remaining sections stay larger; the
  // rest share what is left.
  const std::size_t num_blocks = config.filter.refined.length_blocks;
  const std::size_t headroom = config.delay.headroom_samples / kBlockSize;
  std::vector<std::size_t> sizes(num_sections_, 0);
  std::size_t remaining = num_blocks > headroom ? num_blocks - headroom : 0;
  std::size_t remaining_sections = num_sections_;
  std::size_t size = 2;
  std::size_t index = 0;
  while (remaining_sections >= 2 && remaining > size * remaining_sections) {
    sizes[index] = size;
    remaining -= size;
    --remaining_sections;
    size *= 2;
    ++index;
  }
  if (remaining_sections > 0) {
    for (std::size_t i = index; i < num_sections_; ++i) {
      sizes[i] = remaining / remaining_sections;
    }
    sizes[num_sections_ - 1] += remaining % remaining_sections;
  }
  section_boundaries_blocks_[0] = headroom;
  std::size_t section = 0;
  std::size_t count = 0;
  for (std::size_t b = headroom; b < num_blocks && section < num_sections_; ++b) {
    if (++count == sizes[section]) {
      ++section;
      if (section != num_sections_) {
        section_boundaries_blocks_[section] = b + 1;
        count = 0;
      }
    }
  }
  section_boundaries_blocks_[num_sections_] = num_blocks;
  reset();
}

void SignalDependentErleEstimator::reset() {
  for (std::size_t ch = 0; ch < erle_.size(); ++ch) {
    erle_[ch].fill(min_erle_);
    erle_onset_compensated_[ch].fill(min_erle_);
    for (auto& s : section_erle_[ch]) s.fill(min_erle_);
    reference_erle_[ch].fill(min_erle_);
    for (auto& c : correction_factors_[ch]) c.fill(1.0f);
    update_counts_[ch].fill(0);
    active_sections_[ch].fill(0);
  }
}

void SignalDependentErleEstimator::update(
    const RenderBuffer& render_buffer,
    std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
    std::span<const float, kFftLengthBy2Plus1> x2, std::span<const PowerSpectrum> y2,
    std::span<const PowerSpectrum> e2, std::span<const PowerSpectrum> average_erle,
    std::span<const PowerSpectrum> average_erle_onset_compensated,
    std::span<const bool> converged_filters) {
  const std::size_t channels = erle_.size();
  if (num_sections_ == 0) return;

  // Echo power per section, made cumulative over the sections.
  const std::size_t with_responses = std::min(channels, filter_frequency_responses.size());
  for (std::size_t ch = 0; ch < with_responses; ++ch) {
    const auto& H2 = filter_frequency_responses[ch];
    for (std::size_t s = 0; s < num_sections_; ++s) {
      PowerSpectrum x2_section{};
      PowerSpectrum h2_section{};
      const std::size_t end = std::min(section_boundaries_blocks_[s + 1], H2.size());
      for (std::size_t b = section_boundaries_blocks_[s]; b < end; ++b) {
        const auto& spectra = render_buffer.spectrum(static_cast<std::ptrdiff_t>(b));
        const float scale = 1.0f / static_cast<float>(spectra.size());
        for (const auto& x : spectra) {
          for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) x2_section[k] += x[k] * scale;
        }
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) h2_section[k] += H2[b][k];
      }
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        section_echo_power_[ch][s][k] = x2_section[k] * h2_section[k];
      }
    }
    for (std::size_t s = 1; s < num_sections_; ++s) {
      for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        section_echo_power_[ch][s][k] += section_echo_power_[ch][s - 1][k];
      }
    }
  }

  // The first section from which the cumulative echo power reaches 90 % of the total.
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const auto& sep = section_echo_power_[ch];
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      auto& active = active_sections_[ch][k];
      active = 0;
      const float target = 0.9f * sep[num_sections_ - 1][k];
      for (std::size_t s = num_sections_; s-- > 0;) {
        if (sep[s][k] < target) break;
        active = s;
      }
    }
  }

  // Correction factors per section and subband.
  for (std::size_t ch = 0; ch < channels; ++ch) {
    if (!converged_filters[ch]) continue;
    for (std::size_t sb = 0; sb < kSubbands; ++sb) {
      float x2_sum = 0.0f;
      float y2_sum = 0.0f;
      float e2_sum = 0.0f;
      std::size_t section = num_sections_ - 1;
      for (std::size_t k = kSubbandBoundaries[sb]; k < kSubbandBoundaries[sb + 1]; ++k) {
        x2_sum += x2[k];
        y2_sum += y2[ch][k];
        e2_sum += e2[ch][k];
        section = std::min(section, active_sections_[ch][k]);
      }
      if (!(x2_sum > kX2BandEnergyThreshold && e2_sum > 0.0f)) continue;
      const float new_erle = y2_sum / e2_sum;
      ++update_counts_[ch][sb];
      auto& se = section_erle_[ch][section][sb];
      se = std::clamp(se + (new_erle > se ? 0.05f : 0.1f) * (new_erle - se), min_erle_,
                      max_erle_[sb]);
      auto& re = reference_erle_[ch][sb];
      re = std::clamp(re + (new_erle > re ? 0.05f : 0.1f) * (new_erle - re), min_erle_,
                      max_erle_[sb]);
      if (update_counts_[ch][sb] > 50) {
        auto& c = correction_factors_[ch][section][sb];
        c += 0.1f * (se / re - c);
      }
    }
  }

  for (std::size_t ch = 0; ch < channels; ++ch) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1 - 1; ++k) {
      const std::size_t sb = band_to_subband_[k];
      const float c = correction_factors_[ch][active_sections_[ch][k]][sb];
      erle_[ch][k] = std::clamp(average_erle[ch][k] * c, min_erle_, max_erle_[sb]);
      if (use_onset_detection_) {
        erle_onset_compensated_[ch][k] =
            std::clamp(average_erle_onset_compensated[ch][k] * c, min_erle_, max_erle_[sb]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Together.

ErleEstimator::ErleEstimator(std::uint64_t startup_phase_length_blocks,
                             const EchoCanceller3Config& config,
                             std::size_t num_capture_channels)
    : onset_detection_(config.erle.onset_detection),
      fullband_(config, num_capture_channels),
      subband_(config, num_capture_channels),
      startup_phase_length_blocks_(startup_phase_length_blocks) {
  if (config.erle.num_sections >= 2) signal_dependent_.emplace(config, num_capture_channels);
}

void ErleEstimator::reset(bool delay_change) {
  fullband_.reset();
  subband_.reset();
  if (signal_dependent_) signal_dependent_->reset();
  if (delay_change) blocks_since_reset_ = 0;
}

void ErleEstimator::update(const RenderBuffer& render_buffer,
                           std::span<const std::vector<PowerSpectrum>> filter_frequency_responses,
                           std::span<const float, kFftLengthBy2Plus1> x2_reverb,
                           std::span<const PowerSpectrum> y2, std::span<const PowerSpectrum> e2,
                           std::span<const bool> converged_filters) {
  if (++blocks_since_reset_ < startup_phase_length_blocks_) return;
  subband_.update(x2_reverb, y2, e2, converged_filters);
  if (signal_dependent_) {
    signal_dependent_->update(render_buffer, filter_frequency_responses, x2_reverb, y2, e2,
                              subband_.erle(),
                              onset_detection_ ? subband_.erle_onset_compensated()
                                               : subband_.erle(),
                              converged_filters);
  }
  fullband_.update(x2_reverb, y2, e2, converged_filters);
}

std::span<const PowerSpectrum> ErleEstimator::erle(bool onset_compensated) const {
  const bool onset = onset_compensated && onset_detection_;
  if (signal_dependent_) {
    return onset ? signal_dependent_->erle_onset_compensated() : signal_dependent_->erle();
  }
  return onset ? subband_.erle_onset_compensated() : subband_.erle();
}

std::span<const PowerSpectrum> ErleEstimator::erle_unbounded() const {
  return signal_dependent_ ? signal_dependent_->erle() : subband_.erle_unbounded();
}

}  // namespace tambrel_aec3::erle_estimator
