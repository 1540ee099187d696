// Matched-filter lag search over the decimated render history. The 4-lane form is
// written with SSE2 intrinsics where available; other processors get a portable form
// with exactly the same lane-wise order of operations.
#include "tambrel_aec3/matched_filter.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tambrel_aec3::matched_filter {
namespace {

constexpr std::int32_t kOnsetUpdatesNeeded = 50;
constexpr float kPartialErrorSmoothing = 0.015f;
constexpr float kOnsetErrorThreshold = 0.5f;

// Four running lane sums of h[k]·x[k] and of x[k]², one rounding per operation.
#if defined(__SSE2__)
struct LaneSums {
  __m128 s = _mm_setzero_ps();
  __m128 e = _mm_setzero_ps();
  void add(const float* h, const float* x) {
    const __m128 xv = _mm_loadu_ps(x);
    s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(h), xv));
    e = _mm_add_ps(e, _mm_mul_ps(xv, xv));
  }
  // (l0 + l2) + (l1 + l3).
  [[nodiscard]] static float total(__m128 v) {
    const __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
  }
  [[nodiscard]] float dot() const { return total(s); }
  [[nodiscard]] float energy() const { return total(e); }
};
#else
struct LaneSums {
  std::array<float, 4> s{};
  std::array<float, 4> e{};
  void add(const float* h, const float* x) {
    for (std::size_t l = 0; l < 4; ++l) {
      s[l] += h[l] * x[l];
      e[l] += x[l] * x[l];
    }
  }
  [[nodiscard]] static float total(const std::array<float, 4>& v) {
    return (v[0] + v[2]) + (v[1] + v[3]);
  }
  [[nodiscard]] float dot() const { return total(s); }
  [[nodiscard]] float energy() const { return total(e); }
};
#endif

// Σ h[k]·x[k] and Σ x[k]² over a contiguous range, four lanes from the start, lanes
// combined as (l0 + l2) + (l1 + l3), then the rest one by one.
void dot_and_energy4(const float* h, const float* x, std::size_t n, float& s, float& x2) {
  LaneSums lanes;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) lanes.add(h + k, x + k);
  float rs = lanes.dot();
  float re = lanes.energy();
  for (; k < n; ++k) {
    rs += h[k] * x[k];
    re += x[k] * x[k];
  }
  s += rs;
  x2 += re;
}

// dot_and_energy4 for N filters at once (each with its own taps and render window, all
// of length n). The filters' sums are independent, so interleaving them hides the
// latency of each running sum; every filter's own order of operations is unchanged.
// With kOnset, filter 0 also adds the squared partial error y − (lanes' total) after
// each group of four taps to partial[group]; its sums are the lanes' totals alone (the
// tail beyond the last group is not part of an onset-tracking filter).
template <std::size_t N, bool kOnset>
void dot_and_energy4_many(const float* const* h, const float* const* x, std::size_t n,
                          float* s, float* x2, float y, float* partial) {
  std::array<LaneSums, N> lanes{};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
#pragma GCC unroll 6
    for (std::size_t f = 0; f < N; ++f) lanes[f].add(h[f] + k, x[f] + k);
    if constexpr (kOnset) {
      const float pe = y - lanes[0].dot();
      partial[k / 4] += pe * pe;
    }
  }
  for (std::size_t f = 0; f < N; ++f) {
    if (kOnset && f == 0) {
      s[f] = lanes[f].dot();
      x2[f] = lanes[f].energy();
      continue;
    }
    float rs = lanes[f].dot();
    float re = lanes[f].energy();
    for (std::size_t j = k; j < n; ++j) {
      rs += h[f][j] * x[f][j];
      re += x[f][j] * x[f][j];
    }
    s[f] = 0.0f;
    x2[f] = 0.0f;
    s[f] += rs;
    x2[f] += re;
  }
}

// Up to kMaxInterleaved filters per pass.
constexpr std::size_t kMaxInterleaved = 6;

template <bool kOnset>
void dot_and_energy4_pass(std::size_t c, const float* const* h, const float* const* x,
                          std::size_t n, float* s, float* x2, float y, float* partial) {
  switch (c) {
    case 1: dot_and_energy4_many<1, kOnset>(h, x, n, s, x2, y, partial); break;
    case 2: dot_and_energy4_many<2, kOnset>(h, x, n, s, x2, y, partial); break;
    case 3: dot_and_energy4_many<3, kOnset>(h, x, n, s, x2, y, partial); break;
    case 4: dot_and_energy4_many<4, kOnset>(h, x, n, s, x2, y, partial); break;
    case 5: dot_and_energy4_many<5, kOnset>(h, x, n, s, x2, y, partial); break;
    default: dot_and_energy4_many<kMaxInterleaved, kOnset>(h, x, n, s, x2, y, partial); break;
  }
}

// `count` filters in passes of up to kMaxInterleaved; with `partial`, the first filter
// tracks the onset (see dot_and_energy4_many).
void dot_and_energy4_batch(const float* const* h, const float* const* x, std::size_t count,
                           std::size_t n, float* s, float* x2, float y, float* partial) {
  bool onset = partial != nullptr;
  while (count > 0) {
    const std::size_t c = std::min(count, kMaxInterleaved);
    if (onset) {
      dot_and_energy4_pass<true>(c, h, x, n, s, x2, y, partial);
    } else {
      dot_and_energy4_pass<false>(c, h, x, n, s, x2, y, partial);
    }
    onset = false;
    h += c;
    x += c;
    s += c;
    x2 += c;
    count -= c;
  }
}

// Σ h[k]·x[k] and Σ x[k]² in order, one running sum each.
void dot_and_energy_in_order(const float* h, const float* x, std::size_t n, float& s,
                             float& x2) {
  for (std::size_t k = 0; k < n; ++k) {
    s += h[k] * x[k];
    x2 += x[k] * x[k];
  }
}

// h[k] += alpha·x[k], four taps per lane group where available.
void adapt(float* h, const float* x, std::size_t n, float alpha) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 a = _mm_set1_ps(alpha);
#pragma GCC unroll 4
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_ps(h + k, _mm_add_ps(_mm_loadu_ps(h + k), _mm_mul_ps(a, _mm_loadu_ps(x + k))));
  }
#endif
  for (; k < n; ++k) h[k] += alpha * x[k];
}

}  // namespace

std::size_t max_square_peak_index(std::span<const float> h) {
  const std::size_t n = h.size();
  if (n < 2) return 0;
  float max_even = h[0] * h[0];
  float max_odd = h[1] * h[1];
  std::size_t even = 0;
  std::size_t odd = 1;
  std::size_t k = 2;
#if defined(__SSE2__)
  // Groups of four taps in lanes 0..3 (lanes 0 and 2 hold even taps, 1 and 3 odd ones),
  // kStates groups per step in independent states. Each lane keeps its first largest
  // square; the lanes of one parity then give the first largest square of that parity,
  // as the tap-by-tap scan does.
  constexpr std::size_t kStates = 4;
  if (n >= 2 + 4 * kStates) {
    __m128 best[kStates];
    __m128i best_index[kStates];
    __m128i index[kStates];
    for (std::size_t q = 0; q < kStates; ++q) {
      best[q] = _mm_setr_ps(max_even, max_odd, max_even, max_odd);
      best_index[q] = _mm_setr_epi32(0, 1, 0, 1);
      const auto base = static_cast<std::int32_t>(2 + 4 * q);
      index[q] = _mm_setr_epi32(base, base + 1, base + 2, base + 3);
    }
    const __m128i step = _mm_set1_epi32(static_cast<std::int32_t>(4 * kStates));
    for (; k + 4 * kStates <= n; k += 4 * kStates) {
      for (std::size_t q = 0; q < kStates; ++q) {
        const __m128 v = _mm_loadu_ps(h.data() + k + 4 * q);
        const __m128 square = _mm_mul_ps(v, v);
        const __m128 larger = _mm_cmpgt_ps(square, best[q]);
        best[q] = _mm_or_ps(_mm_and_ps(larger, square), _mm_andnot_ps(larger, best[q]));
        const __m128i take = _mm_castps_si128(larger);
        best_index[q] =
            _mm_or_si128(_mm_and_si128(take, index[q]), _mm_andnot_si128(take, best_index[q]));
        index[q] = _mm_add_epi32(index[q], step);
      }
    }
    for (std::size_t q = 0; q < kStates; ++q) {
      alignas(16) std::array<float, 4> values{};
      alignas(16) std::array<std::int32_t, 4> indices{};
      _mm_store_ps(values.data(), best[q]);
      _mm_store_si128(reinterpret_cast<__m128i*>(indices.data()), best_index[q]);
      for (std::size_t l = 0; l < 4; ++l) {
        float& max = (l % 2 == 0) ? max_even : max_odd;
        std::size_t& at = (l % 2 == 0) ? even : odd;
        const auto i = static_cast<std::size_t>(indices[l]);
        if (values[l] > max || (!(max > values[l]) && i < at)) {
          max = values[l];
          at = i;
        }
      }
    }
  }
#endif
  for (; k < n - 1; k += 2) {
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
      core_results_(config.delay.num_matched_filters),
      positions_(config.delay.num_matched_filters, 0),
      sums_(config.delay.num_matched_filters, 0.0f),
      energies_(config.delay.num_matched_filters, 0.0f),
      batch_taps_(config.delay.num_matched_filters, nullptr),
      batch_windows_(config.delay.num_matched_filters, nullptr),
      batch_filters_(config.delay.num_matched_filters, 0),
      batch_sums_(config.delay.num_matched_filters, 0.0f),
      batch_energies_(config.delay.num_matched_filters, 0.0f),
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
    // A wrapped window is the ring's tail [i, size) followed by its head.
    const std::size_t first = wraps ? size - i : length;
    if (onset) {
      // Partial sums after every group of four taps.
      for (std::size_t k = 0; k < length; ++k) {
        const float x = k < first ? ring[i + k] : ring[k - first];
        s += h[k] * x;
        x2 += x * x;
        if ((k & 3) == 3) {
          const float pe = y - s;
          block_partial_error_[k / 4] += pe * pe;
        }
      }
    } else {
      dot_and_energy_in_order(h.data(), ring + i, first, s, x2);
      dot_and_energy_in_order(h.data() + first, ring, length - first, s, x2);
    }
    const float e = y - s;
    result.error_energy += e * e;
    if (y > -32000.0f && y < 32000.0f && x2 > energy_threshold) {
      const float alpha = step * e / x2;
      adapt(h.data(), ring + i, first, alpha);
      adapt(h.data() + first, ring, length - first, alpha);
      result.adapted = true;
    }
    i = i > 0 ? i - 1 : size - 1;
  }
  return result;
}

void MatchedFilter::run_cores_interleaved(const DownsampledRenderBuffer& render,
                                          std::span<const float> capture, float step,
                                          float energy_threshold, std::int32_t onset_filter) {
  const std::size_t size = render.size();
  const std::size_t length = filter_length_;
  const float* ring = render.buffer.data();
  const bool onset = onset_filter >= 0 && static_cast<std::size_t>(onset_filter) < filters_.size();
  if (onset) std::fill(block_partial_error_.begin(), block_partial_error_.end(), 0.0f);
  for (const float y : capture) {
    // The onset-tracking filter (first, its wrapped window made contiguous) and the
    // filters with a contiguous window go through the interleaved kernel; a wrapped
    // window of another filter is summed in its two pieces.
    std::size_t count = 0;
    if (onset) {
      const auto n = static_cast<std::size_t>(onset_filter);
      const std::size_t i = positions_[n];
      const float* x = ring + i;
      if (i + length > size) {
        const std::size_t first = size - i;
        std::copy(ring + i, ring + size, scratch_.begin());
        std::copy(ring, ring + (length - first),
                  scratch_.begin() + static_cast<std::ptrdiff_t>(first));
        x = scratch_.data();
      }
      batch_taps_[0] = filters_[n].data();
      batch_windows_[0] = x;
      batch_filters_[0] = n;
      count = 1;
    }
    for (std::size_t n = 0; n < filters_.size(); ++n) {
      if (onset && n == static_cast<std::size_t>(onset_filter)) continue;
      const std::size_t i = positions_[n];
      if (i + length <= size) {
        batch_taps_[count] = filters_[n].data();
        batch_windows_[count] = ring + i;
        batch_filters_[count] = n;
        ++count;
      } else {
        const std::size_t first = size - i;
        float s = 0.0f;
        float x2 = 0.0f;
        dot_and_energy4(filters_[n].data(), ring + i, first, s, x2);
        dot_and_energy4(filters_[n].data() + first, ring, length - first, s, x2);
        sums_[n] = s;
        energies_[n] = x2;
      }
    }
    dot_and_energy4_batch(batch_taps_.data(), batch_windows_.data(), count, length,
                          batch_sums_.data(), batch_energies_.data(), y,
                          onset ? block_partial_error_.data() : nullptr);
    for (std::size_t c = 0; c < count; ++c) {
      sums_[batch_filters_[c]] = batch_sums_[c];
      energies_[batch_filters_[c]] = batch_energies_[c];
    }

    for (std::size_t n = 0; n < filters_.size(); ++n) {
      const std::size_t i = positions_[n];
      const std::size_t first = i + length > size ? size - i : length;
      const float e = y - sums_[n];
      const float x2 = energies_[n];
      CoreResult& result = core_results_[n];
      result.error_energy += e * e;
      if (y > -32000.0f && y < 32000.0f && x2 > energy_threshold) {
        const float alpha = step * e / x2;
        float* h = filters_[n].data();
        adapt(h, ring + i, first, alpha);
        adapt(h + first, ring, length - first, alpha);
        result.adapted = true;
      }
      positions_[n] = i > 0 ? i - 1 : size - 1;
    }
  }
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
  const std::int32_t onset_filter = track_onset_ ? last_best_filter_ : -1;
  for (std::size_t n = 0; n < filters_.size(); ++n) {
    positions_[n] = (render.read + n * filter_spacing_ + subblock_size_ - 1) % size;
  }
  // The filters are independent: the vector form adapts them together, sample by
  // sample.
  if (backend_ == tambrel_simd::SimdBackend::vector4) {
    for (auto& r : core_results_) r = CoreResult{};
    run_cores_interleaved(render, capture, step, threshold, onset_filter);
  }
  for (std::size_t n = 0; n < filters_.size(); ++n) {
    if (backend_ != tambrel_simd::SimdBackend::vector4) {
      const bool onset = static_cast<std::int32_t>(n) == onset_filter;
      core_results_[n] =
          run_core(filters_[n], render, positions_[n], capture, step, threshold, onset);
    }
    const CoreResult& r = core_results_[n];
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
