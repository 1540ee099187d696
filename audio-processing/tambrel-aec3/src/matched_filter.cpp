// Matched-filter lag search over the decimated render history.
#include "tambrel_aec3/matched_filter.h"

#include <algorithm>
#include <array>

namespace tambrel_aec3::matched_filter {
namespace {

constexpr std::int32_t kOnsetUpdatesNeeded = 50;
constexpr float kPartialErrorSmoothing = 0.015f;
constexpr float kOnsetErrorThreshold = 0.5f;

// Σ h[k]·x[k] and Σ x[k]² over a contiguous range, four lanes from the start, lanes
// combined as (l0 + l2) + (l1 + l3), then the rest one by one.
void dot_and_energy4(const float* h, const float* x, std::size_t n, float& s, float& x2) {
  std::array<float, 4> ls{};
  std::array<float, 4> le{};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      ls[l] += h[k + l] * x[k + l];
      le[l] += x[k + l] * x[k + l];
    }
  }
  float rs = (ls[0] + ls[2]) + (ls[1] + ls[3]);
  float re = (le[0] + le[2]) + (le[1] + le[3]);
  for (; k < n; ++k) {
    rs += h[k] * x[k];
    re += x[k] * x[k];
  }
  s += rs;
  x2 += re;
}

}  // namespace

std::size_t max_square_peak_index(std::span<const float> h) {
  const std::size_t n = h.size();
  if (n < 2) return 0;
  float max_even = h[0] * h[0];
  float max_odd = h[1] * h[1];
  std::size_t even = 0;
  std::size_t odd = 1;
  for (std::size_t k = 2; k < n - 1; k += 2) {
    const float e = h[k] * h[k];
    const float o = h[k + 1] * h[k + 1];
    if (e > max_even) {
      max_even = e;
      even = k;
    }
    if (o > max_odd) {
      max_odd = o;
      odd = k + 1;
    }
  }
  std::size_t best = max_odd > max_even ? odd : even;
  float best_square = h[best] * h[best];
  if (h[n - 1] * h[n - 1] > best_square) best = n - 1;
  return best;
}

MatchedFilter::MatchedFilter(tambrel_simd::SimdBackend backend, const EchoCanceller3Config& config)
    : backend_(backend),
      subblock_size_(kBlockSize / config.delay.decimation_factor),
      filter_length_(32 * subblock_size_),
      filter_spacing_(24 * subblock_size_),
      filters_(config.delay.num_matched_filters, std::vector<float>(filter_length_, 0.0f)),
      track_onset_(config.delay.track_echo_onset),
      partial_error_(track_onset_ ? config.delay.num_matched_filters : 0,
                     std::vector<float>(filter_length_ / 4, 1.0f)),
      block_partial_error_(filter_length_ / 4, 0.0f),
      scratch_(filter_length_, 0.0f),
      excitation_level_(config.delay.decimation_factor == 8
                            ? config.render_levels.poor_excitation_level_ds8
                            : config.render_levels.poor_excitation_level),
      step_initial_(config.delay.matched_filter_step_initial),
      step_converged_(config.delay.matched_filter_step_converged),
      lag_error_ratio_(config.delay.lag_error_ratio) {}

void MatchedFilter::reset(bool full) {
  for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.0f);
  best_lag_.reset();
  lag_estimate_.reset();
  if (full) {
    for (auto& p : partial_error_) std::fill(p.begin(), p.end(), 1.0f);
    onset_update_count_ = 0;
  }
}

MatchedFilter::CoreResult MatchedFilter::run_core(std::span<float> h,
                                                  const DownsampledRenderBuffer& render,
                                                  std::size_t start, std::span<const float> capture,
                                                  float step, float energy_threshold, bool onset) {
  CoreResult result;
  const std::size_t size = render.size();
  const std::size_t length = h.size();
  const float* ring = render.buffer.data();
  if (onset) std::fill(block_partial_error_.begin(), block_partial_error_.end(), 0.0f);
  std::size_t i = start;
  for (const float y : capture) {
    float s = 0.0f;
    float x2 = 0.0f;
    const bool wraps = i + length > size;
    if (onset && backend_ == tambrel_simd::SimdBackend::vector4) {
      // Four lanes; the partial sum after each group of four taps is the lanes' total.
      const float* x = ring + i;
      if (wraps) {
        const std::size_t first = size - i;
        std::copy(ring + i, ring + size, scratch_.begin());
        std::copy(ring, ring + (length - first),
                  scratch_.begin() + static_cast<std::ptrdiff_t>(first));
        x = scratch_.data();
      }
      std::array<float, 4> ls{};
      std::array<float, 4> le{};
      for (std::size_t k = 0; k + 4 <= length; k += 4) {
        for (std::size_t l = 0; l < 4; ++l) {
          ls[l] += h[k + l] * x[k + l];
          le[l] += x[k + l] * x[k + l];
        }
        const float pe = y - ((ls[0] + ls[2]) + (ls[1] + ls[3]));
        block_partial_error_[k / 4] += pe * pe;
      }
      s = (ls[0] + ls[2]) + (ls[1] + ls[3]);
      x2 = (le[0] + le[2]) + (le[1] + le[3]);
    } else if (onset) {
      // Partial sums after every group of four taps.
      for (std::size_t k = 0; k < length; ++k) {
        const float x = ring[(i + k) % size];
        s += h[k] * x;
        x2 += x * x;
        if ((k & 3) == 3) {
          const float pe = y - s;
          block_partial_error_[k / 4] += pe * pe;
        }
      }
    } else if (backend_ == tambrel_simd::SimdBackend::scalar) {
      for (std::size_t k = 0; k < length; ++k) {
        const float x = ring[(i + k) % size];
        s += h[k] * x;
        x2 += x * x;
      }
    } else if (!wraps) {
      dot_and_energy4(h.data(), ring + i, length, s, x2);
    } else {
      const std::size_t first = size - i;
      dot_and_energy4(h.data(), ring + i, first, s, x2);
      dot_and_energy4(h.data() + first, ring, length - first, s, x2);
    }
    const float e = y - s;
    result.error_energy += e * e;
    if (y > -32000.0f && y < 32000.0f && x2 > energy_threshold) {
      const float alpha = step * e / x2;
      if (!wraps) {
        for (std::size_t k = 0; k < length; ++k) h[k] += alpha * ring[i + k];
      } else {
        for (std::size_t k = 0; k < length; ++k) h[k] += alpha * ring[(i + k) % size];
      }
      result.adapted = true;
    }
    i = i > 0 ? i - 1 : size - 1;
  }
  return result;
}

void MatchedFilter::update(const DownsampledRenderBuffer& render, std::span<const float> capture,
                           bool converged) {
  float capture_energy = 0.0f;
  for (const float y : capture) capture_energy += y * y;
  const float step = converged ? step_converged_ : step_initial_;
  const float threshold =
      static_cast<float>(filter_length_) * excitation_level_ * excitation_level_;

  float best_error = capture_energy;
  best_lag_.reset();
  lag_estimate_.reset();
  std::int32_t best_filter = -1;
  std::optional<std::uint64_t> previous_lag;
  std::size_t shift = 0;
  const std::size_t size = render.size();
  for (std::size_t n = 0; n < filters_.size(); ++n) {
    const std::size_t start = (render.read + shift + subblock_size_ - 1) % size;
    const bool onset = track_onset_ && static_cast<std::int32_t>(n) == last_best_filter_;
    const CoreResult r = run_core(filters_[n], render, start, capture, step, threshold, onset);
    const std::size_t peak = max_square_peak_index(filters_[n]);
    const bool reliable = peak > 2 && peak + 10 < filter_length_ &&
                          r.error_energy < lag_error_ratio_ * capture_energy;
    const std::uint64_t lag = peak + shift;
    if (r.adapted && reliable && r.error_energy < best_error) {
      best_error = r.error_energy;
      if (previous_lag == lag) {
        best_lag_ = lag;
        best_filter = static_cast<std::int32_t>(n) - 1;
      } else {
        best_lag_ = lag;
        best_filter = static_cast<std::int32_t>(n);
      }
    }
    previous_lag = lag;
    shift += filter_spacing_;
  }

  if (best_filter != -1) {
    lag_estimate_ = LagEstimate{*best_lag_, *best_lag_};
    if (track_onset_ && last_best_filter_ == best_filter) {
      auto& pe = partial_error_[static_cast<std::size_t>(best_filter)];
      if (capture_energy > 1.0f) {
        for (std::size_t k = 0; k < pe.size(); ++k) {
          const float e = block_partial_error_[k] / capture_energy;
          if (e < pe[k]) {
            pe[k] = e;
          } else {
            pe[k] += kPartialErrorSmoothing * (e - pe[k]);
          }
        }
        ++onset_update_count_;
      }
      if (onset_update_count_ >= kOnsetUpdatesNeeded) {
        const std::uint64_t base = static_cast<std::uint64_t>(best_filter) * filter_spacing_;
        std::uint64_t p = *best_lag_ - base;
        const std::size_t top = std::min<std::size_t>(filter_length_ / 4, p / 4);
        for (std::size_t k = top; k-- > 0;) {
          if (pe[k] > kOnsetErrorThreshold) break;
          p = (k + 1) * 4 - 1;
        }
        lag_estimate_->onset_lag = p + base;
      }
    }
    last_best_filter_ = best_filter;
  }
}

}  // namespace tambrel_aec3::matched_filter
