// The two near-end detectors.
#include "tambrel_aec3/nearend_detector.h"

#include <algorithm>

#include "base/check.h"

namespace tambrel_aec3 {

namespace nearend_detector {

namespace {

// Sum over bins 1..15 in bin order.
float low_band_sum(const PowerSpectrum& s) {
  float sum = 0.0f;
  for (std::size_t k = 1; k < 16; ++k) sum += s[k];
  return sum;
}

float subband_sum(const PowerSpectrum& s, const config::Subband& b) {
  float sum = 0.0f;
  for (std::size_t k = b.low; k <= b.high; ++k) sum += s[k];
  return sum;
}

float subband_scale(const config::Subband& b) {
  base::check(b.high < kFftLengthBy2Plus1 && b.high + 1 >= b.low,
              "near-end subband outside bins 0..64");
  return 1.0f / static_cast<float>(b.high - b.low + 1);
}

}  // namespace

DominantNearendDetector::DominantNearendDetector(
    const config::DominantNearendDetection& config, std::size_t num_capture_channels)
    : trigger_counters_(num_capture_channels, 0),
      hold_counters_(num_capture_channels, 0),
      num_capture_channels_(num_capture_channels),
      echo_to_nearend_threshold_(config.echo_to_nearend_threshold),
      echo_to_nearend_exit_threshold_(config.echo_to_nearend_exit_threshold),
      nearend_to_noise_threshold_(config.nearend_to_noise_threshold),
      hold_blocks_(config.hold_blocks),
      trigger_blocks_(config.trigger_blocks),
      active_in_initial_phase_(config.active_in_initial_phase) {}

void DominantNearendDetector::update(std::span<const PowerSpectrum> nearend_spectrum,
                                     std::span<const PowerSpectrum> residual_echo_spectrum,
                                     std::span<const PowerSpectrum> comfort_noise_spectrum,
                                     bool initial_state) {
  nearend_state_ = false;
  const std::size_t channels =
      std::min({num_capture_channels_, nearend_spectrum.size(), residual_echo_spectrum.size(),
                comfort_noise_spectrum.size()});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const float ne = low_band_sum(nearend_spectrum[ch]);
    const float echo = low_band_sum(residual_echo_spectrum[ch]);
    const float noise = low_band_sum(comfort_noise_spectrum[ch]);
    if ((!initial_state || active_in_initial_phase_) && echo < echo_to_nearend_threshold_ * ne &&
        ne > nearend_to_noise_threshold_ * noise) {
      if (++trigger_counters_[ch] >= trigger_blocks_) {
        hold_counters_[ch] = hold_blocks_;
        trigger_counters_[ch] = trigger_blocks_;
      }
    } else {
      trigger_counters_[ch] = std::max(trigger_counters_[ch] - 1, 0);
    }
    if (echo > echo_to_nearend_exit_threshold_ * ne && echo > nearend_to_noise_threshold_ * noise) {
      hold_counters_[ch] = 0;
    }
    hold_counters_[ch] = std::max(hold_counters_[ch] - 1, 0);
    nearend_state_ = nearend_state_ || hold_counters_[ch] > 0;
  }
}

SubbandNearendDetector::SubbandNearendDetector(
    const config::SubbandNearendDetection& config, std::size_t num_capture_channels)
    : subband1_(config.subband1),
      subband2_(config.subband2),
      num_capture_channels_(num_capture_channels),
      nearend_ratio_threshold_(config.nearend_ratio_threshold),
      nearend_to_noise_threshold_(config.nearend_to_noise_threshold),
      subband1_scale_(subband_scale(config.subband1)),
      subband2_scale_(subband_scale(config.subband2)) {
  base::check(config.smoothing_blocks >= 1, "near-end smoothing needs at least one block");
  nearend_smoothers_.reserve(num_capture_channels);
  for (std::size_t ch = 0; ch < num_capture_channels; ++ch) {
    nearend_smoothers_.emplace_back(kFftLengthBy2Plus1, config.smoothing_blocks);
  }
}

void SubbandNearendDetector::update(std::span<const PowerSpectrum> nearend_spectrum,
                                    std::span<const PowerSpectrum> /*residual_echo_spectrum*/,
                                    std::span<const PowerSpectrum> comfort_noise_spectrum,
                                    bool /*initial_state*/) {
  nearend_state_ = false;
  const std::size_t channels =
      std::min({num_capture_channels_, nearend_spectrum.size(), comfort_noise_spectrum.size()});
  for (std::size_t ch = 0; ch < channels; ++ch) {
    nearend_smoothers_[ch].average(nearend_spectrum[ch], averaged_);
    const float noise1 = subband1_scale_ * subband_sum(comfort_noise_spectrum[ch], subband1_);
    const float ne1 = subband1_scale_ * subband_sum(averaged_, subband1_);
    const float ne2 = subband2_scale_ * subband_sum(averaged_, subband2_);
    if (ne1 < nearend_ratio_threshold_ * ne2 && ne1 > nearend_to_noise_threshold_ * noise1) {
      nearend_state_ = true;
    }
  }
}

namespace {
std::variant<DominantNearendDetector, SubbandNearendDetector> make_detector(
    const config::Suppressor& config, std::size_t num_capture_channels) {
  if (config.use_subband_nearend_detection) {
    return SubbandNearendDetector(config.subband_nearend, num_capture_channels);
  }
  return DominantNearendDetector(config.dominant_nearend, num_capture_channels);
}
}  // namespace

NearendDetector::NearendDetector(const config::Suppressor& config,
                                 std::size_t num_capture_channels)
    : detector_(make_detector(config, num_capture_channels)) {}

void NearendDetector::update(std::span<const PowerSpectrum> nearend_spectrum,
                             std::span<const PowerSpectrum> residual_echo_spectrum,
                             std::span<const PowerSpectrum> comfort_noise_spectrum,
                             bool initial_state) {
  std::visit(
      [&](auto& d) {
        d.update(nearend_spectrum, residual_echo_spectrum, comfort_noise_spectrum, initial_state);
      },
      detector_);
}

bool NearendDetector::is_nearend_state() const {
  return std::visit([](const auto& d) { return d.is_nearend_state(); }, detector_);
}

}  // namespace nearend_detector
}  // namespace tambrel_aec3
