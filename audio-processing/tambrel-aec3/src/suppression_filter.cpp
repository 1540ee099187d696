// Gain, comfort noise fill, inverse transform and square-root Hann overlap-add.
#include "tambrel_aec3/suppression_filter.h"

#include <algorithm>
#include <cmath>

#include "tambrel_aec3/aec3_fft.h"

namespace tambrel_aec3::suppression_filter {

namespace {

// The inverse transform is unnormalised: forward then inverse scales by 64.
constexpr float kIfftScale = 1.0f / 64.0f;

}  // namespace

SuppressionFilter::SuppressionFilter(tambrel_simd::SimdBackend backend, std::size_t sample_rate,
                                     std::size_t num_capture_channels)
    : fft_(backend),
      num_bands_(std::max<std::size_t>(sample_rate / 16000, 1)),
      num_capture_channels_(num_capture_channels),
      previous_synthesis_(num_bands_, std::vector<std::array<float, kBlockSize>>(
                                          num_capture_channels, std::array<float, kBlockSize>{})) {}

void SuppressionFilter::apply_gain(std::span<const FftData> comfort_noise,
                                   std::span<const FftData> high_band_comfort_noise,
                                   std::span<const float, kFftLengthBy2Plus1> low_band_gain,
                                   float high_bands_gain, std::span<const FftData> spectrum,
                                   Block& capture) {
  // The synthesis window is the analysis window: together a Hann window, whose
  // half-overlapped copies sum to one.
  const auto& w = aec3_fft::sqrt_hanning_128();
  for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
    noise_gain_[k] = std::sqrt(std::max(0.0f, 1.0f - low_band_gain[k] * low_band_gain[k]));
  }
  const std::size_t bands = std::min(num_bands_, capture.num_bands());
  const std::size_t channels = std::min(
      {num_capture_channels_, capture.num_channels(), spectrum.size(), comfort_noise.size()});
  const float high_noise_gain =
      0.4f * std::sqrt(std::max(0.0f, 1.0f - high_bands_gain * high_bands_gain)) * kIfftScale;

  for (std::size_t ch = 0; ch < channels; ++ch) {
    FftData s = spectrum[ch];
    s.im[0] = 0.0f;
    s.im[kFftLengthBy2Plus1 - 1] = 0.0f;
    const FftData& noise = comfort_noise[ch];
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
      s.re[k] = low_band_gain[k] * s.re[k] + noise_gain_[k] * noise.re[k];
      s.im[k] = low_band_gain[k] * s.im[k] + noise_gain_[k] * noise.im[k];
    }
    fft_.ifft(s, time_);

    auto out = capture.view(0, ch);
    auto& previous = previous_synthesis_[0][ch];
    for (std::size_t n = 0; n < kBlockSize; ++n) {
      out[n] = (previous[n] * w[kBlockSize + n] + time_[n] * w[n]) * kIfftScale;
    }
    std::copy(time_.begin() + kBlockSize, time_.end(), previous.begin());

    if (bands > 1) {
      for (std::size_t b = 1; b < bands; ++b) {
        for (float& v : capture.view(b, ch)) v *= high_bands_gain;
      }
      if (ch < high_band_comfort_noise.size()) {
        fft_.ifft(high_band_comfort_noise[ch], time_);
        auto band1 = capture.view(1, ch);
        for (std::size_t n = 0; n < kBlockSize; ++n) band1[n] += time_[n] * high_noise_gain;
      }
      for (std::size_t b = 1; b < bands; ++b) {
        auto v = capture.view(b, ch);
        std::swap_ranges(v.begin(), v.end(), previous_synthesis_[b][ch].begin());
      }
    }

    for (std::size_t b = 0; b < bands; ++b) {
      for (float& v : capture.view(b, ch)) v = std::clamp(v, -32768.0f, 32767.0f);
    }
  }
}

}  // namespace tambrel_aec3::suppression_filter
